#include "app/custom_benchmarks/definitions.hpp"

#include <cmath>
#include <algorithm>

#include <openssl/rand.h>

#include "app/compat/numbers.hpp"
#include "app/compat/text.hpp"
#include "app/custom_benchmarks/builtin.hpp"
#include "app/store/settings.hpp"

namespace app::custom_benchmarks {

namespace {

namespace text = compat::text;

const char* const OPEN_Q = "\u201c";
const char* const CLOSE_Q = "\u201d";
const char* const DASH = "\u2014";

bool empty_like(const Json& v) {
  return v.is_null() || (v.is_boolean() && !v.get<bool>()) || (v.is_number() && v.get<double>() == 0.0) ||
         (v.is_string() && v.get_ref<const std::string&>().empty()) || (v.is_array() && v.empty()) ||
         (v.is_object() && v.empty());
}

std::string as_text(const Json* v) {
  if (v == nullptr || empty_like(*v)) return "";
  if (v->is_string()) return v->get<std::string>();
  if (v->is_number_integer() || v->is_number_unsigned()) return v->dump();
  return v->dump();
}

const Json* field(const Json& o, const char* k) {
  auto it = o.find(k);
  return it == o.end() ? nullptr : &*it;
}

bool is_hex8(std::string_view s) {
  return s.size() == 8 && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string new_id() {
  unsigned char b[4];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no random bytes");
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// A weight as a double: a number, or a decimal text ("inf"/"nan" in any case read as such).
std::optional<double> weight_of(const Json* v) {
  if (v == nullptr || v->is_null() || v->is_array() || v->is_object()) return std::nullopt;
  if (v->is_boolean()) return v->get<bool>() ? 1.0 : 0.0;
  if (v->is_number()) return v->get<double>();
  std::string s(text::strip(v->get<std::string>()));
  const std::string low = text::lower(s);
  for (const char* inf : {"inf", "+inf", "infinity", "+infinity"})
    if (low == inf) return INFINITY;
  if (low == "-inf" || low == "-infinity") return -INFINITY;
  if (low == "nan" || low == "+nan" || low == "-nan") return NAN;
  if (s.empty()) return std::nullopt;
  std::string_view body = s;
  if (body.front() == '+') body.remove_prefix(1);
  if (body.empty() || body.front() == '+') return std::nullopt;
  for (char c : body)
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '-' || c == '+')) return std::nullopt;
  try {
    std::size_t used = 0;
    const double d = std::stod(std::string(body), &used);
    if (used != body.size()) return std::nullopt;
    return d;
  } catch (const std::out_of_range&) {
    return body.front() == '-' ? -INFINITY : INFINITY;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string joined_rules() {
  std::string out;
  for (auto r : REBALANCE) out += (out.empty() ? "" : ", ") + std::string(r);
  return out;
}

Json clean_components(const Json* raw) {
  if (raw == nullptr || !raw->is_array() || raw->empty()) throw InvalidBenchmark("Add at least one component.");
  if (raw->size() > MAX_COMPONENTS)
    throw InvalidBenchmark("At most " + std::to_string(MAX_COMPONENTS) + " components.");
  Json out = Json::array();
  std::vector<std::string> seen;
  double total = 0.0;
  for (const Json& el : *raw) {
    if (!el.is_object()) throw InvalidBenchmark("Each component needs a symbol and a weight.");
    const std::string ticker = text::upper(text::strip(as_text(field(el, "symbol"))));
    if (!valid_ticker(ticker))
      throw InvalidBenchmark(std::string(OPEN_Q) + (ticker.empty() ? "?" : ticker) + CLOSE_Q +
                             " is not a ticker the app can price.");
    if (std::find(seen.begin(), seen.end(), ticker) != seen.end())
      throw InvalidBenchmark(ticker + " is listed twice " + DASH + " use each component once.");
    seen.push_back(ticker);
    auto w = weight_of(field(el, "weight"));
    if (!w) throw InvalidBenchmark(ticker + " needs a weight in %.");
    double weight = *w;
    if (std::isfinite(weight)) weight = compat::numbers::round(weight, 4) + 0.0;
    if (!std::isfinite(weight) || weight <= 0 || weight > 100)
      throw InvalidBenchmark(ticker + "'s weight must be at least " + format_g6(WEIGHT_MIN) + " % and at most 100 %.");
    out.push_back(Json{{"symbol", ticker}, {"weight", weight}});
    total += weight;
  }
  if (std::fabs(total - 100.0) > WEIGHT_SUM_TOLERANCE)
    throw InvalidBenchmark("The weights add up to " + format_g6(total) + " % " + DASH +
                           " they must add up to 100 % (Normalise scales them for you).");
  return out;
}

}  // namespace

Json clean(const Json& body, const Json& others, const std::optional<std::string>& keep_id) {
  if (!body.is_object()) throw InvalidBenchmark("Send a name, components and a rebalancing rule.");
  std::string name;
  for (const auto& piece : text::split(as_text(field(body, "name")))) name += (name.empty() ? "" : " ") + piece;
  name = text::slice(name, 0, static_cast<std::ptrdiff_t>(NAME_MAX_CHARS));
  if (name.empty()) throw InvalidBenchmark("Give the benchmark a name.");
  const std::string folded = text::casefold(name);
  bool taken = false;
  if (others.is_array())
    for (const Json& o : others)
      if (o.is_object() && o.contains("name") && o["name"].is_string() && text::casefold(o["name"].get<std::string>()) == folded)
        taken = true;
  for (const auto& b : BENCHMARKS)
    if (text::casefold(b.label) == folded || b.key == folded) taken = true;
  if (taken) throw InvalidBenchmark(std::string("A benchmark called ") + OPEN_Q + name + CLOSE_Q + " already exists.");
  if (folded == "all" || (folded.size() == 11 && folded.starts_with(KEY_PREFIX) && is_hex8(std::string_view(folded).substr(3))))
    throw InvalidBenchmark(std::string(OPEN_Q) + name + CLOSE_Q + " is reserved " + DASH + " choose another name.");
  const Json* rule_v = field(body, "rebalance");
  std::string rule = "none";
  if (rule_v != nullptr && !empty_like(*rule_v)) {
    rule = rule_v->is_string() ? rule_v->get<std::string>() : std::string("\x01");
    if (std::find(REBALANCE.begin(), REBALANCE.end(), rule) == REBALANCE.end())
      throw InvalidBenchmark("Rebalancing must be one of " + joined_rules() + ".");
  }
  const std::string id = keep_id && !keep_id->empty() ? *keep_id : new_id();
  Json comps = clean_components(field(body, "components"));
  return Json{{"id", id}, {"name", name}, {"components", std::move(comps)}, {"rebalance", rule}};
}

Json coerce(const Json& stored) {
  Json out = Json::array();
  if (!stored.is_array()) return out;
  for (const Json& el : stored) {
    if (!el.is_object()) continue;
    const Json* idv = field(el, "id");
    if (idv == nullptr) continue;
    std::string id;
    if (idv->is_string()) id = idv->get<std::string>();
    else if (idv->is_number_integer() || idv->is_number_unsigned()) id = idv->dump();
    else continue;
    if (!is_hex8(id)) continue;
    bool dup = false;
    for (const Json& o : out) dup = dup || o["id"] == id;
    if (dup) continue;
    try {
      out.push_back(clean(el, out, id));
    } catch (const InvalidBenchmark&) {
    }
  }
  if (out.size() > MAX_BENCHMARKS) out.erase(out.begin() + MAX_BENCHMARKS, out.end());
  return out;
}

std::string key_of(const Json& bench) { return std::string(KEY_PREFIX) + bench.at("id").get<std::string>(); }

std::string describe(const Json& bench) {
  std::string out;
  for (const Json& c : bench.at("components")) {
    if (!out.empty()) out += " + ";
    out += format_g6(c.at("weight").get<double>()) + "% " + c.at("symbol").get<std::string>();
  }
  const std::string rule = bench.at("rebalance").get<std::string>();
  if (rule != "none") out += ", " + rule;
  return out;
}

Json public_form(const Json& bench) {
  Json out = bench;
  out["key"] = key_of(bench);
  out["label"] = bench.at("name");
  out["symbol"] = blend_symbol(bench);
  out["describe"] = describe(bench);
  return out;
}

Json load() {
  const Json doc = store::load_settings();
  const auto it = doc.find(std::string(SETTINGS_FIELD));
  return coerce(it == doc.end() ? Json() : *it);
}

Json change(const std::function<void(Json&)>& edit) {
  Json stored;
  store::update_settings([&](Json& doc) {
    const auto it = doc.find(std::string(SETTINGS_FIELD));
    Json benches = coerce(it == doc.end() ? Json() : *it);
    edit(benches);
    stored = coerce(benches);
    doc[std::string(SETTINGS_FIELD)] = stored;
  });
  return stored;
}

void save(const Json& benches) {
  change([&](Json& b) { b = benches; });
}

Json add(const Json& body) {
  Json made;
  change([&](Json& benches) {
    if (benches.size() >= MAX_BENCHMARKS)
      throw InvalidBenchmark("At most " + std::to_string(MAX_BENCHMARKS) + " custom benchmarks " + DASH +
                             " delete one before adding another.");
    made = clean(body, benches);
    benches.push_back(made);
  });
  return made;
}

std::optional<Json> replace(const std::string& id, const Json& body) {
  std::optional<Json> made;
  change([&](Json& benches) {
    Json others = Json::array();
    std::optional<std::size_t> at;
    for (std::size_t i = 0; i < benches.size(); ++i) {
      if (benches[i]["id"] == id) at = i;
      else others.push_back(benches[i]);
    }
    if (!at) return;
    made = clean(body, others, id);
    benches[*at] = *made;
  });
  return made;
}

bool remove(const std::string& id) {
  bool found = false;
  change([&](Json& benches) {
    Json kept = Json::array();
    for (const Json& b : benches) {
      if (b["id"] == id) found = true;
      else kept.push_back(b);
    }
    benches = std::move(kept);
  });
  return found;
}

}  // namespace app::custom_benchmarks
