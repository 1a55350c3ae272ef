#include "app/store/trade_planning.hpp"

#include <cmath>
#include <stdexcept>

#include "app/compat/numbers.hpp"
#include "app/compat/text.hpp"
#include "app/store/settings.hpp"
#include "app/store/values.hpp"

namespace app::store {

namespace {

constexpr std::size_t kMaxInstruments = 100;
constexpr double kTotalTolerance = 0.010000001;

const char* const kFields[] = {"maxCompanyWeightPct", "allocationMode", "targets"};
const char* const kRetired[] = {"sellRatingMax", "fundingMode", "deferMonths", "reinvestSales", "buyRatingMin"};
const char* const kBuckets[] = {"funds", "crypto", "stocks", "cash"};

template <std::size_t N>
bool one_of(const std::string& key, const char* const (&list)[N]) {
  for (const char* k : list)
    if (key == k) return true;
  return false;
}

// Trimmed and upper-cased; nullopt unless 1 to 40 ASCII letters, digits or "._-^=".
std::optional<std::string> normal_symbol(const std::string& raw) {
  std::string s = app::compat::text::upper(app::compat::text::strip(raw));
  if (s.empty() || s.size() > 40) return std::nullopt;
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-' || c == '^' || c == '=';
    if (!ok) return std::nullopt;
  }
  return s;
}

class Planning {
 public:
  explicit Planning(bool strict) : strict_(strict) {}

  void reject(const std::string& message) const {
    if (strict_) throw std::invalid_argument(message);
  }

  Json number(const Json& value, const Json& fallback, double lo = 0, double hi = 100, bool nullable = false) const {
    if (nullable && (value.is_null() || (value.is_string() && app::compat::text::strip(value.get<std::string>()).empty())))
      return nullptr;
    std::optional<double> v;
    if (value.is_number())
      v = values::as_double(value);
    else if (value.is_string())
      v = values::as_double(value);
    if (v && std::isfinite(*v) && lo <= *v && *v <= hi) return values::round2(*v);
    reject("Enter a number from " + app::compat::numbers::format_g(lo) + " to " + app::compat::numbers::format_g(hi));
    return fallback;
  }

 private:
  bool strict_;
};

}  // namespace

const Json& DEFAULT_TRADE_PLANNING() {
  static const Json d = [] {
    Json targets = Json::object();
    targets["funds"] = Json::object();
    targets["crypto"] = Json::object();
    targets["stocks"] = nullptr;
    targets["cash"] = 0;
    Json r = Json::object();
    r["maxCompanyWeightPct"] = nullptr;
    r["allocationMode"] = "ratings";
    r["targets"] = targets;
    return r;
  }();
  return d;
}

const Json& DEFAULT_TRADE_PLAN() {
  static const Json d = Json{{"amount", 10000},  {"numBuys", 3},  {"minOrder", 2000},
                             {"sellAmount", 0},  {"numSells", 3}, {"sellMinOrder", 2000}};
  return d;
}

Json _clamped_trade_planning(const Json& raw, bool strict) {
  const Planning p(strict);
  Json out = DEFAULT_TRADE_PLANNING();
  if (!raw.is_object()) {
    p.reject("Planner settings must be an object");
    return out;
  }
  for (auto it = raw.begin(); it != raw.end(); ++it) {
    if (!one_of(it.key(), kFields) && !one_of(it.key(), kRetired)) {
      p.reject("Unknown planner setting");
      break;
    }
  }
  if (raw.contains("maxCompanyWeightPct"))
    out["maxCompanyWeightPct"] = p.number(raw["maxCompanyWeightPct"], nullptr, 0.01, 100, true);
  if (raw.contains("allocationMode")) {
    const Json& m = raw["allocationMode"];
    if (m.is_string() && (m.get<std::string>() == "ratings" || m.get<std::string>() == "targets"))
      out["allocationMode"] = m;
    else
      p.reject("Choose a valid allocationMode");
  }
  Json targets = raw.contains("targets") ? raw["targets"] : Json::object();
  if (!targets.is_object()) {
    p.reject("Plan targets must be an object");
    targets = Json::object();
  }
  for (auto it = targets.begin(); it != targets.end(); ++it) {
    if (!one_of(it.key(), kBuckets)) {
      p.reject("Unknown target bucket");
      break;
    }
  }
  Json& result = out["targets"];
  for (const char* group : {"funds", "crypto"}) {
    const Json entries = targets.contains(group) ? targets[group] : Json::object();
    if (!entries.is_object() || entries.size() > kMaxInstruments) {
      p.reject("Enter at most 100 target instruments per group");
      continue;
    }
    Json& into = result[group];
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      auto sym = normal_symbol(it.key());
      if (!sym || into.contains(*sym)) {
        p.reject("Use one valid symbol per target");
        continue;
      }
      into[*sym] = p.number(it.value(), 0);
    }
  }
  if (targets.contains("stocks")) result["stocks"] = p.number(targets["stocks"], result["stocks"], 0, 100, true);
  if (targets.contains("cash")) result["cash"] = p.number(targets["cash"], result["cash"]);

  for (auto it = result["funds"].begin(); it != result["funds"].end(); ++it) {
    if (result["crypto"].contains(it.key())) {
      p.reject("An instrument can belong to only one target group");
      out["allocationMode"] = "ratings";
      break;
    }
  }
  if (out["allocationMode"] == "targets") {
    double total = 0;
    for (const auto& v : result["funds"]) total += v.get<double>();
    for (const auto& v : result["crypto"]) total += v.get<double>();
    if (!result["stocks"].is_null()) total += result["stocks"].get<double>();
    total += result["cash"].get<double>();
    if (std::fabs(total - 100.0) > kTotalTolerance) {
      p.reject("Plan targets must total 100%");
      out["allocationMode"] = "ratings";
    }
  }
  return out;
}

Json trade_planning() {
  const Json doc = load_settings();
  return _clamped_trade_planning(values::object_or_empty(doc, "tradePlanning"));
}

Json _clamped_plan(const Json& b) {
  const Json& d = DEFAULT_TRADE_PLAN();
  auto num = [&](const char* key, double lo, double hi, bool integer = false, const char* legacy = nullptr) -> Json {
    Json v = values::get(b, key);
    if (v.is_null() && legacy) v = values::get(b, legacy);
    auto x = values::as_double(v);
    double n = x ? *x : d[key].get<double>();
    n = values::clamp(n, lo, hi);
    if (integer) return values::trunc_int(n);
    return values::round2(n);
  };
  Json out = Json::object();
  out["amount"] = num("amount", 0, 1e9);
  out["numBuys"] = num("numBuys", 1, 10, true, "maxBuys");
  out["minOrder"] = num("minOrder", 0, 1e9);
  out["sellAmount"] = num("sellAmount", 0, 1e9);
  out["numSells"] = num("numSells", 1, 10, true);
  out["sellMinOrder"] = num("sellMinOrder", 0, 1e9);
  return out;
}

Json trade_plan_settings() {
  const Json doc = load_settings();
  Json stored = values::object_or_empty(doc, "monthlyBudget");
  // A damaged non-object value reads as no plan.
  return _clamped_plan(stored.is_object() ? stored : Json::object());
}

}  // namespace app::store
