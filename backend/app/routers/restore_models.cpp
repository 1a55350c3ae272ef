#include "app/routers/restore_models.hpp"

#include <cmath>
#include <cstdint>
#include <ctime>
#include <set>
#include <stdexcept>

#include "app/instruments/asset_classes.hpp"
#include "app/compat/dates.hpp"
#include "app/compat/text.hpp"
#include "app/series/clock.hpp"
#include "app/store/foundation.hpp"
#include "app/web/app.hpp"
#include "app/web/schema.hpp"

namespace app::routers::guest_restore {

namespace {

using web::validation_issue;

Json loc_of(const Json& base, const std::string& field) {
  Json l = base;
  l.push_back(field);
  return l;
}

// Issues of one record, gathered field by field so a body is refused with all of them at once.
class Checker {
 public:
  Checker(const Json& body, Json loc) : body_(body), loc_(std::move(loc)) {}

  // Unknown fields, then the record must be an object at all.
  bool object(const std::set<std::string>& fields) {
    if (!body_.is_object()) {
      add("model_type", loc_, "Input should be a valid dictionary or instance of the model", body_);
      return false;
    }
    for (auto it = body_.begin(); it != body_.end(); ++it)
      if (!fields.count(it.key())) add("extra_forbidden", loc_of(loc_, it.key()), "Extra inputs are not permitted", it.value());
    return true;
  }

  const Json* field(const std::string& name, bool required) {
    if (body_.contains(name)) return &body_[name];
    if (required) add("missing", loc_of(loc_, name), "Field required", body_);
    return nullptr;
  }

  std::optional<std::string> text(const std::string& name, bool required, std::size_t min_len, std::size_t max_len,
                                  bool nullable = false) {
    const Json* v = field(name, required);
    if (!v) return std::nullopt;
    if (nullable && v->is_null()) return std::nullopt;
    if (!v->is_string()) {
      add("string_type", loc_of(loc_, name), "Input should be a valid string", *v);
      return std::nullopt;
    }
    const auto& s = v->get_ref<const std::string&>();
    const auto n = compat::text::length(s);
    if (n < min_len) {
      add("string_too_short", loc_of(loc_, name),
          "String should have at least " + std::to_string(min_len) + (min_len == 1 ? " character" : " characters"), *v,
          Json{{"min_length", min_len}});
      return std::nullopt;
    }
    if (n > max_len) {
      add("string_too_long", loc_of(loc_, name),
          "String should have at most " + std::to_string(max_len) + (max_len == 1 ? " character" : " characters"), *v,
          Json{{"max_length", max_len}});
      return std::nullopt;
    }
    return s;
  }

  std::optional<std::string> patterned(const std::string& name, std::size_t min_len, std::size_t max_len,
                                       bool (*ok)(unsigned char), const char* pattern) {
    auto s = text(name, true, min_len, max_len);
    if (!s) return std::nullopt;
    for (unsigned char c : *s)
      if (!ok(c)) {
        add("string_pattern_mismatch", loc_of(loc_, name), std::string("String should match pattern '") + pattern + "'",
            *s, Json{{"pattern", pattern}});
        return std::nullopt;
      }
    return s;
  }

  std::optional<double> number(const std::string& name, bool required) {
    const Json* v = field(name, required);
    if (!v) return std::nullopt;
    if (!v->is_number()) {
      add("float_type", loc_of(loc_, name), "Input should be a valid number", *v);
      return std::nullopt;
    }
    const double d = v->get<double>();
    if (!std::isfinite(d)) {
      add("finite_number", loc_of(loc_, name), "Input should be a finite number", *v);
      return std::nullopt;
    }
    return d;
  }

  std::optional<bool> boolean(const std::string& name, bool required, bool nullable = false) {
    const Json* v = field(name, required);
    if (!v) return std::nullopt;
    if (nullable && v->is_null()) return std::nullopt;
    if (!v->is_boolean()) {
      add("bool_type", loc_of(loc_, name), "Input should be a valid boolean", *v);
      return std::nullopt;
    }
    return v->get<bool>();
  }

  void add(const char* type, Json loc, std::string msg, const Json& input, Json ctx = nullptr) {
    Json issue = validation_issue(type, std::move(loc), std::move(msg), input);
    if (!ctx.is_null()) issue["ctx"] = std::move(ctx);
    issues_.push_back(std::move(issue));
  }

  bool ok() const { return issues_.empty(); }
  const Json& issues() const { return issues_; }
  void raise() const {
    if (!issues_.empty()) throw web::ValidationError(issues_);
  }

 private:
  const Json& body_;
  Json loc_;
  Json issues_ = Json::array();
};

bool id_char(unsigned char c) { return (c < 128 && std::isalnum(c)) || c == '_' || c == '-'; }
bool hex_char(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
constexpr const char* REQUEST_ID_PATTERN = "^[A-Za-z0-9_-]+$";

// Every number anywhere in the value must be finite. The path is one list pushed and popped on the
// way down (copied only for an issue), so deep nesting costs no more than its size.
void finite_everywhere(const Json& v, Json& loc, Checker& c) {
  if (v.is_number_float() && !std::isfinite(v.get<double>())) {
    c.add("finite_number", loc, "Input should be a finite number", v);
  } else if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      loc.push_back(it.key());
      finite_everywhere(it.value(), loc, c);
      loc.erase(loc.size() - 1);
    }
  } else if (v.is_array()) {
    for (std::size_t i = 0; i < v.size(); ++i) {
      loc.push_back(i);
      finite_everywhere(v[i], loc, c);
      loc.erase(loc.size() - 1);
    }
  }
}

// One snapshot record type: its issues, or the serialised record.
struct Tried {
  Json issues = Json::array();
  Json record;
};

Tried try_record(const Json& v, const Json& loc, bool market) {
  Checker c(v, loc);
  static const std::set<std::string> MANUAL{"group_name", "category", "asset_id", "name",    "date",
                                            "price",      "currency", "apy",      "asset_class", "enabled"};
  static const std::set<std::string> MARKET{"group_name", "category", "name",     "asset_id", "symbol", "date",
                                            "quantity",   "price",    "currency", "enabled",  "price_auto"};
  Tried t;
  if (!c.object(market ? MARKET : MANUAL)) {
    t.issues = c.issues();
    return t;
  }
  auto group_name = c.text("group_name", false, 0, 200, true);
  auto category = c.text("category", false, 0, 48, true);
  auto asset_id = c.text("asset_id", true, 1, 100);
  auto name = c.text("name", true, 0, 500);
  std::optional<std::string> symbol;
  std::optional<double> quantity;
  if (market) symbol = c.text("symbol", true, 0, 100);
  auto date = c.text("date", true, 0, 32);
  if (market) quantity = c.number("quantity", true);
  c.number("price", true);
  auto currency = c.text("currency", true, 0, 16);
  std::optional<double> apy;
  std::optional<std::string> asset_class;
  if (!market) {
    apy = c.number("apy", false);
    asset_class = c.text("asset_class", false, 0, SIZE_MAX, true);
  }
  auto enabled = c.boolean("enabled", false);
  std::optional<bool> price_auto;
  if (market) price_auto = c.boolean("price_auto", false, true);
  if (!c.ok()) {
    t.issues = c.issues();
    return t;
  }
  Json r = Json::object();
  if (group_name) r["group_name"] = *group_name;
  if (category) r["category"] = *category;
  r["asset_id"] = *asset_id;
  r["name"] = *name;
  if (market) r["symbol"] = *symbol;
  r["date"] = *date;
  if (market) r["quantity"] = v["quantity"];
  r["price"] = v["price"];
  r["currency"] = *currency;
  if (!market) {
    r["apy"] = v.contains("apy") ? v["apy"] : Json(0);
    r["asset_class"] = asset_class ? Json(*asset_class) : Json();
  }
  r["enabled"] = enabled.value_or(true);
  if (market) r["price_auto"] = price_auto ? Json(*price_auto) : Json();
  t.record = std::move(r);
  return t;
}

std::string today_local() { return compat::dates::isoformat(series::system_clock().today()); }

// The text of a Python repr of a string, as the date reader quotes what it could not read.
std::string quoted(const std::string& s) {
  const bool dq = s.find('\'') != std::string::npos && s.find('"') == std::string::npos;
  const char q = dq ? '"' : '\'';
  std::string out(1, q);
  for (char ch : s) {
    if (ch == '\\' || ch == q) out += '\\';
    out += ch;
  }
  return out + q;
}

}  // namespace

RestoreSettings parse_restore_settings(const Json& body) {
  Checker c(body, Json::array({"body"}));
  RestoreSettings out;
  if (c.object({"request_id", "values"})) {
    if (auto id = c.patterned("request_id", 16, 100, id_char, REQUEST_ID_PATTERN)) out.request_id = *id;
    if (const Json* v = c.field("values", true)) {
      if (!v->is_object()) {
        c.add("dict_type", Json::array({"body", "values"}), "Input should be a valid dictionary", *v);
      } else if (v->size() > RESTORE_SETTINGS_MAX_VALUES) {
        c.add("too_long", Json::array({"body", "values"}),
              "Dictionary should have at most 100 items after validation, not " + std::to_string(v->size()), *v,
              Json{{"field_type", "Dictionary"}, {"max_length", 100}, {"actual_length", v->size()}});
      } else {
        Json loc = Json::array({"body", "values"});
        finite_everywhere(*v, loc, c);
        out.values = *v;
      }
    }
  }
  c.raise();
  return out;
}

RestoreSource parse_restore_source(const Json& body) {
  Checker c(body, Json::array({"body"}));
  RestoreSource out;
  if (c.object({"identity", "request_id", "label", "enabled", "currency"})) {
    if (auto v = c.patterned("identity", 64, 64, hex_char, "^[a-f0-9]+$")) out.identity = *v;
    if (auto v = c.patterned("request_id", 16, 100, id_char, REQUEST_ID_PATTERN)) out.request_id = *v;
    if (auto v = c.text("label", true, 1, 500)) out.label = *v;
    if (auto v = c.boolean("enabled", true)) out.enabled = *v;
    out.currency = c.text("currency", false, 0, 16, true);
  }
  c.raise();
  return out;
}

RestoreAsset parse_restore_asset(const Json& body) {
  Checker c(body, Json::array({"body"}));
  RestoreAsset out;
  if (c.object({"kind", "asset"})) {
    if (const Json* k = c.field("kind", true)) {
      if (k->is_string() && (*k == "manual" || *k == "market")) out.kind = k->get<std::string>();
      else
        c.add("literal_error", Json::array({"body", "kind"}), "Input should be 'manual' or 'market'", *k,
              Json{{"expected", "'manual' or 'market'"}});
    }
    if (const Json* a = c.field("asset", true)) {
      // Tried left to right: the first record type that takes the value wins.
      Tried manual = try_record(*a, Json::array({"body", "asset", "ManualInput"}), false);
      if (manual.issues.empty()) {
        out.type = "ManualInput";
        out.asset = std::move(manual.record);
      } else {
        Tried market = try_record(*a, Json::array({"body", "asset", "MarketInput"}), true);
        if (market.issues.empty()) {
          out.type = "MarketInput";
          out.asset = std::move(market.record);
        } else {
          for (auto& i : manual.issues) c.add(i["type"].get<std::string>().c_str(), i["loc"], i["msg"], i["input"], i.value("ctx", Json()));
          for (auto& i : market.issues) c.add(i["type"].get<std::string>().c_str(), i["loc"], i["msg"], i["input"], i.value("ctx", Json()));
        }
      }
    }
  }
  c.raise();
  try {
    valid_saved_asset(out);
  } catch (const std::invalid_argument& e) {
    Json issue = validation_issue("value_error", Json::array({"body"}), std::string("Value error, ") + e.what(), body);
    issue["ctx"] = {{"error", e.what()}};
    throw web::ValidationError(Json::array({issue}));
  }
  return out;
}

void valid_saved_asset(const RestoreAsset& a) {
  const bool market = a.kind == "market";
  if (a.type != (market ? "MarketInput" : "ManualInput"))
    throw std::invalid_argument("Asset fields do not match the restore kind");
  const auto date_text = a.asset["date"].get<std::string>();
  const auto day = compat::dates::parse_iso8601_date(date_text);
  if (!day) throw std::invalid_argument("Invalid isoformat string: " + quoted(date_text));
  if (compat::dates::isoformat(*day) > today_local())
    throw std::invalid_argument("Acquisition date cannot be in the future");
  const double price = a.asset["price"].get<double>();
  // A price so large that its cents are not finite is no price, as for a manual asset added by hand.
  if (price <= 0 || !std::isfinite(price * 100.0) || !store::is_valid_base(a.asset["currency"].get<std::string>()))
    throw std::invalid_argument("Invalid acquisition price or currency");
  if (market) {
    if (a.asset["quantity"].get<double>() <= 0 || compat::text::strip(a.asset["symbol"].get<std::string>()).empty())
      throw std::invalid_argument("Invalid market position");
    return;
  }
  const double apy = a.asset["apy"].get<double>();
  if (!(apy >= -0.9 && apy <= 10)) throw std::invalid_argument("Invalid APY");
  const Json& cls = a.asset["asset_class"];
  if (cls.is_string() && !cls.get_ref<const std::string&>().empty() &&
      asset_classes::coerce_manual_class(cls) != cls.get<std::string>())
    throw std::invalid_argument("Unknown asset class");
}

// ---- The bodies as the API description shows them ----------------------------------------------------

namespace {

namespace sch = web::schema;

Json limited_text(std::int64_t min_len, std::int64_t max_len) {
  Json s = sch::string();
  if (min_len > 0) s["minLength"] = min_len;
  s["maxLength"] = max_len;
  return s;
}

Json request_id_schema() {
  Json s = limited_text(16, 100);
  s["pattern"] = REQUEST_ID_PATTERN;
  return s;
}

Json asset_record_schema(bool market) {
  sch::Properties p{{"group_name", sch::nullable(limited_text(0, 200))},
                    {"category", sch::nullable(limited_text(0, 48))},
                    {"asset_id", limited_text(1, 100)},
                    {"name", limited_text(0, 500)}};
  if (market) p.emplace_back("symbol", limited_text(0, 100));
  p.emplace_back("date", sch::described(limited_text(0, 32), "acquisition day, YYYY-MM-DD, not in the future"));
  if (market) p.emplace_back("quantity", sch::described(sch::number(), "above 0"));
  p.emplace_back("price", sch::described(sch::number(), "above 0"));
  p.emplace_back("currency", limited_text(0, 16));
  if (!market) {
    p.emplace_back("apy", sch::described(sch::number(-0.9, 10.0, 0.0), "yearly rate as a fraction"));
    p.emplace_back("asset_class", sch::nullable(sch::string()));
  }
  p.emplace_back("enabled", sch::boolean(true));
  if (market) p.emplace_back("price_auto", sch::nullable(sch::boolean()));
  std::vector<std::string> required{"asset_id", "name", "date", "price", "currency"};
  if (market) {
    required.insert(required.begin() + 2, "symbol");
    required.push_back("quantity");
  }
  Json s = sch::object(p, required, /*closed=*/true);
  s["title"] = market ? "MarketInput" : "ManualInput";
  return s;
}

}  // namespace

Json restore_settings_schema() {
  Json values = sch::map_of(sch::any());
  values["maxProperties"] = static_cast<std::int64_t>(RESTORE_SETTINGS_MAX_VALUES);
  return sch::object({{"request_id", request_id_schema()}, {"values", values}}, {"request_id", "values"}, true);
}

Json restore_source_schema() {
  Json identity = limited_text(64, 64);
  identity["pattern"] = "^[a-f0-9]+$";
  return sch::object({{"identity", identity},
                      {"request_id", request_id_schema()},
                      {"label", limited_text(1, 500)},
                      {"enabled", sch::boolean()},
                      {"currency", sch::nullable(limited_text(0, 16))}},
                     {"identity", "request_id", "label", "enabled"}, true);
}

Json restore_asset_schema() {
  Json asset{{"anyOf", Json::array({asset_record_schema(false), asset_record_schema(true)})}};
  return sch::object({{"kind", sch::one_of({"manual", "market"})}, {"asset", asset}}, {"kind", "asset"}, true);
}

}  // namespace app::routers::guest_restore
