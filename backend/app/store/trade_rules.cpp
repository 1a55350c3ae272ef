#include "app/store/trade_rules.hpp"

#include <chrono>
#include <cmath>
#include <stdexcept>

#include "app/compat/text.hpp"
#include "app/store/settings.hpp"
#include "app/store/values.hpp"

namespace app::store {

namespace {

Json money(double amount, const char* currency) {
  Json m = Json::object();
  m["amount"] = amount;
  m["currency"] = currency;
  return m;
}

bool digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

int to_int(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

bool has_53_weeks(int year) {
  using namespace std::chrono;
  auto jan1 = weekday{sys_days{std::chrono::year{year} / January / 1}};
  bool leap = std::chrono::year{year}.is_leap();
  return jan1 == Thursday || (leap && jan1 == Wednesday);
}

bool week_date(int year, std::string_view week, std::string_view day) {
  if (!digits(week) || week.size() != 2) return false;
  int w = to_int(week);
  if (w < 1 || w > (has_53_weeks(year) ? 53 : 52)) return false;
  if (day.empty()) return true;
  if (day.size() != 1 || !digits(day)) return false;
  int d = to_int(day);
  return d >= 1 && d <= 7;
}

}  // namespace

bool is_iso_date(std::string_view t) {
  if (t.size() < 4 || !digits(t.substr(0, 4))) return false;
  const int year = to_int(t.substr(0, 4));
  if (year < 1) return false;
  std::string_view rest = t.substr(4);
  if (!rest.empty() && rest[0] == '-') {
    rest.remove_prefix(1);
    if (!rest.empty() && rest[0] == 'W') {
      rest.remove_prefix(1);
      if (rest.size() == 2) return week_date(year, rest, "");
      if (rest.size() == 4 && rest[2] == '-') return week_date(year, rest.substr(0, 2), rest.substr(3));
      return false;
    }
    if (rest.size() != 5 || rest[2] != '-') return false;
    std::string_view mm = rest.substr(0, 2), dd = rest.substr(3);
    if (!digits(mm) || !digits(dd)) return false;
    return std::chrono::year_month_day{std::chrono::year{year}, std::chrono::month{unsigned(to_int(mm))},
                                       std::chrono::day{unsigned(to_int(dd))}}
        .ok();
  }
  if (!rest.empty() && rest[0] == 'W') {
    rest.remove_prefix(1);
    if (rest.size() == 2) return week_date(year, rest, "");
    if (rest.size() == 3) return week_date(year, rest.substr(0, 2), rest.substr(2));
    return false;
  }
  if (rest.size() != 4 || !digits(rest)) return false;
  return std::chrono::year_month_day{std::chrono::year{year}, std::chrono::month{unsigned(to_int(rest.substr(0, 2)))},
                                     std::chrono::day{unsigned(to_int(rest.substr(2)))}}
      .ok();
}

const Json& DEFAULT_TRADE_RULES() {
  static const Json d = [] {
    Json r = Json::object();
    r["pairingMode"] = "fifo";
    r["timeTestYears"] = 3;
    r["cryptoTimeTest"] = true;
    r["cryptoTimeTestFrom"] = "2025-02-15";
    r["smallSaleLimit"] = money(100000.0, "CZK");
    r["cryptoSmallSaleFrom"] = "2025-02-15";
    r["exemptGainsCap"] = money(40000000.0, "CZK");
    r["taxRatePct"] = 15.0;
    r["deductFees"] = true;
    r["fxMethod"] = "market";
    return r;
  }();
  return d;
}

const std::vector<std::string>& PAIRING_MODES() {
  static const std::vector<std::string> l = {"fifo", "optimize", "optimizeYearly"};
  return l;
}

const std::vector<std::string>& FX_METHODS() {
  static const std::vector<std::string> l = {"market", "cnb", "unified"};
  return l;
}

const std::vector<TradeLimitKey>& TRADE_LIMIT_KEYS() {
  static const std::vector<TradeLimitKey> l = {{"smallSaleLimit", "smallSaleLimitCzk", 100000000.0},
                                               {"exemptGainsCap", "exemptGainsCapCzk", 10000000000.0}};
  return l;
}

Json _clamped_money(const Json& raw, const Json& legacy, double hi, const Json& default_limit) {
  Json amount, currency;
  if (raw.is_object()) {
    amount = values::get(raw, "amount");
    currency = values::get(raw, "currency");
  } else if (!raw.is_null()) {
    amount = raw;
    currency = default_limit["currency"];
  } else if (!legacy.is_null()) {
    amount = legacy;
    currency = "CZK";
  } else {
    amount = default_limit["amount"];
    currency = default_limit["currency"];
  }
  auto a = values::as_double(amount);
  double value = (a && std::isfinite(*a)) ? *a : default_limit["amount"].get<double>();
  std::string code = values::truthy(currency) ? values::text_form(currency) : std::string();
  code = app::compat::text::upper(app::compat::text::strip(code));
  if (!is_valid_base(code)) code = default_limit["currency"].get<std::string>();
  value = std::min(hi, value);
  value = std::max(0.0, value);
  Json out = Json::object();
  out["amount"] = values::round2(value);
  out["currency"] = code;
  return out;
}

Json _clamped_trade_rules(const Json& r) {
  if (!r.is_object()) throw std::invalid_argument("tradeRules must be an object");
  const Json& d = DEFAULT_TRADE_RULES();
  auto num = [&](const char* key, double lo, double hi, bool integer) -> Json {
    auto v = values::as_double(values::get(r, key));
    double x = v ? *v : d[key].get<double>();
    x = values::clamp(x, lo, hi);
    if (integer) return values::trunc_int(x);
    return values::round2(x);
  };
  auto iso = [&](const char* key) -> Json {
    const Json& v = values::get(r, key);
    std::string t = values::truthy(v) ? values::text_form(v) : std::string();
    return is_iso_date(t) ? Json(t) : d[key];
  };
  auto choice = [&](const char* key, const std::vector<std::string>& allowed) -> Json {
    const Json& v = values::get(r, key);
    if (v.is_string() && std::find(allowed.begin(), allowed.end(), v.get<std::string>()) != allowed.end()) return v;
    return d[key];
  };
  auto flag = [&](const char* key) -> Json { return r.contains(key) ? values::truthy(r[key]) : d[key].get<bool>(); };

  Json out = Json::object();
  out["pairingMode"] = choice("pairingMode", PAIRING_MODES());
  out["timeTestYears"] = num("timeTestYears", 0, 10, true);
  out["cryptoTimeTest"] = flag("cryptoTimeTest");
  out["cryptoTimeTestFrom"] = iso("cryptoTimeTestFrom");
  out["cryptoSmallSaleFrom"] = iso("cryptoSmallSaleFrom");
  for (const auto& k : TRADE_LIMIT_KEYS())
    out[k.key] = _clamped_money(values::get(r, k.key), values::get(r, k.legacy), k.hi, d[k.key]);
  out["taxRatePct"] = num("taxRatePct", 0, 60, false);
  out["deductFees"] = flag("deductFees");
  out["fxMethod"] = choice("fxMethod", FX_METHODS());
  return out;
}

Json trade_rules() {
  const Json doc = load_settings();
  Json stored = values::object_or_empty(doc, "tradeRules");
  // A damaged non-object value reads as no rules rather than failing every reader.
  if (!stored.is_object()) stored = Json::object();
  return _clamped_trade_rules(stored);
}

std::pair<double, std::string> limit_amount(const Json& rules, const std::string& key) {
  for (const auto& k : TRADE_LIMIT_KEYS()) {
    if (k.key != key) continue;
    Json m = _clamped_money(values::get(rules, k.key), values::get(rules, k.legacy), k.hi, DEFAULT_TRADE_RULES()[k.key]);
    return {m["amount"].get<double>(), m["currency"].get<std::string>()};
  }
  throw std::out_of_range(key);
}

}  // namespace app::store
