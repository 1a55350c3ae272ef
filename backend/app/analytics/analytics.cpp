#include "app/analytics/analytics.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>

#include "app/analytics/fees.hpp"
#include "app/compat/numbers.hpp"
#include "app/compat/text.hpp"
#include "app/core/ctx.hpp"
#include "app/divuruvav/engine.hpp"
#include "app/divuruvav/views.hpp"
#include "app/formats/catalogue.hpp"
#include "app/instruments/asset_classes.hpp"
#include "app/market/listing.hpp"
#include "app/market/metrics.hpp"
#include "app/portfolio/engines.hpp"
#include "app/store/assets.hpp"
#include "app/store/trade_prefs.hpp"

namespace app::analytics {

namespace {

using compat::numbers::format_fixed;
using compat::numbers::format_g;
using compat::numbers::round;

constexpr const char* DIMS[] = {"regions", "sectors", "caps", "types", "currencies", "classes"};
constexpr int POOL_THREADS = 8;

std::mutex& neighbours_lock() {
  static std::mutex m;
  return m;
}
Neighbours& neighbours_slot() {
  static Neighbours n;
  return n;
}

// Text of a row value; missing, null and non-text values are empty.
std::string text_of(const Json& row, const char* key) {
  if (!row.is_object()) return {};
  auto it = row.find(key);
  if (it == row.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// A number of a row; missing, null and non-numbers are `dflt`.
double num_of(const Json& row, const char* key, double dflt = 0.0) {
  if (!row.is_object()) return dflt;
  auto it = row.find(key);
  if (it == row.end() || !it->is_number()) return dflt;
  return it->get<double>();
}

bool has_value(const Json& row, const char* key) {
  if (!row.is_object()) return false;
  auto it = row.find(key);
  return it != row.end() && !it->is_null();
}

// A mapping member that is present and not empty.
const Json* non_empty_member(const Json& rec, const char* key) {
  if (!rec.is_object()) return nullptr;
  auto it = rec.find(key);
  if (it == rec.end() || !it->is_object() || it->empty()) return nullptr;
  return &*it;
}

// `x` × 100 printed with no decimals and a "%" (0.125 -> "12%").
std::string pct0(double x) { return format_fixed(x * 100, 0) + "%"; }

double bucket_sum(const Json& bucket) {
  double s = 0.0;
  for (const auto& [k, v] : bucket.items()) s += v.get<double>();
  return s;
}

void credit(Json& mapping, const std::string& key, double amount) {
  auto it = mapping.find(key);
  if (it == mapping.end())
    mapping[key] = amount;
  else
    *it = it->get<double>() + amount;
}

// The largest label and its value: the first of equal values wins.
std::pair<std::string, double> largest(const Json& bucket) {
  std::pair<std::string, double> best{"", 0.0};
  bool first = true;
  for (const auto& [k, v] : bucket.items()) {
    const double x = v.get<double>();
    if (first || x > best.second) best = {k, x};
    first = false;
  }
  return best;
}

// Maps 0..n-1 in order, on a pool of 8 threads owned by this call, each in a copy of the caller's
// context (the house rule for work handed to another thread); every thread is joined before the
// first error (if any) is raised again.
template <typename F>
std::vector<Json> pool_map(std::size_t n, F&& fn) {
  std::vector<Json> out(n);
  std::atomic<std::size_t> next{0};
  std::exception_ptr error;
  std::mutex error_lock;
  const ctx::Context caller = ctx::current();
  auto work = [&] {
    ctx::Bind in(caller);
    for (;;) {
      const std::size_t i = next.fetch_add(1);
      if (i >= n) return;
      try {
        out[i] = fn(i);
      } catch (...) {
        std::lock_guard l(error_lock);
        if (!error) error = std::current_exception();
        next.store(n);
      }
    }
  };
  std::vector<std::thread> threads;
  const std::size_t count = std::min<std::size_t>(POOL_THREADS, n);
  threads.reserve(count);
  try {
    for (std::size_t t = 0; t < count; ++t) threads.emplace_back(work);
  } catch (...) {
    next.store(n);
    for (auto& t : threads) t.join();
    throw;
  }
  for (auto& t : threads) t.join();
  if (error) std::rethrow_exception(error);
  return out;
}

}  // namespace

// ---- tables ---------------------------------------------------------------------------------

const std::set<std::string>& _EUROPE() {
  static const std::set<std::string> s{"Austria", "Belgium", "Czech Republic", "Czechia", "Denmark",
                                       "Finland", "France", "Germany", "Greece", "Ireland",
                                       "Italy", "Luxembourg", "Netherlands", "Norway", "Poland",
                                       "Portugal", "Spain", "Sweden", "Switzerland", "United Kingdom"};
  return s;
}

const std::set<std::string>& _ASIA() {
  static const std::set<std::string> s{"China", "Hong Kong", "India", "Indonesia", "Israel", "Japan",
                                       "Malaysia", "Singapore", "South Korea", "Taiwan", "Thailand", "Vietnam"};
  return s;
}

const std::vector<std::pair<std::string, std::string>>& _ETF_REGIONS() {
  static const std::vector<std::pair<std::string, std::string>> t{
      {"s&p 500", "North America"}, {"nasdaq", "North America"}, {"usa", "North America"},
      {"china", "Asia"},            {"dax", "Europe"},           {"euro", "Europe"},
      {"ftse 100", "Europe"},       {"world", "Global"},         {"msci acwi", "Global"},
      {"gold", "Global"}};
  return t;
}

const std::vector<std::pair<std::string, std::string>>& _SOURCE_KIND_NAMES() {
  static const std::vector<std::pair<std::string, std::string>> names = formats::labels();
  return names;
}

void set_neighbours(Neighbours n) {
  std::lock_guard l(neighbours_lock());
  neighbours_slot() = std::move(n);
}

Neighbours neighbours() {
  std::lock_guard l(neighbours_lock());
  return neighbours_slot();
}

// ---- region and size buckets ----------------------------------------------------------------

std::string _region_of(const Json& m, const std::string& name, const std::optional<std::string>& symbol) {
  if (asset_classes::quote_type(symbol.value_or(""), m) == "ETF") {
    const std::string lowered = compat::text::lower(name);
    for (const auto& [keyword, region] : _ETF_REGIONS())
      if (lowered.find(keyword) != std::string::npos) return region;
    return "Global";
  }
  const std::string country = text_of(m, "country");
  if (country == "United States" || country == "Canada" || country == "Mexico") return "North America";
  if (_EUROPE().contains(country)) return "Europe";
  if (_ASIA().contains(country)) return "Asia";
  return country.empty() ? "Unknown" : "Other";
}

std::string _cap_bucket(const Json& m, const std::optional<std::string>& symbol) {
  if (asset_classes::quote_type(symbol.value_or(""), m) == "ETF") return "Funds (ETF)";
  if (!m.is_object()) return "Unknown";
  auto it = m.find("marketCap");
  if (it == m.end() || it->is_null() || (it->is_number() && it->get<double>() == 0.0) ||
      (it->is_boolean() && !it->get<bool>()))
    return "Unknown";
  const double mcap = it->is_number() ? it->get<double>() : std::nan("");
  if (mcap >= 200e9) return "Mega cap (≥$200B)";
  if (mcap >= 10e9) return "Large cap ($10–200B)";
  if (mcap >= 2e9) return "Mid cap ($2–10B)";
  return "Small cap (<$2B)";
}

// ---- classification -------------------------------------------------------------------------

std::map<std::string, std::string> _manual_class_map() {
  try {
    std::map<std::string, std::string> out;
    for (const Json& a : store::load_manual_assets()) {
      const Json& id = a.at("id");
      const std::string key = std::string(divuruvav::MANUAL) + (id.is_string() ? id.get<std::string>() : id.dump());
      out[key] = asset_classes::coerce_manual_class(a.contains("assetClass") ? a["assetClass"] : Json());
    }
    return out;
  } catch (...) {
    return {};
  }
}

HoldingClassification _classify_holdings(const Json& holdings, double cash, bool cache_only, Json* day_bases) {
  double total = cash;
  for (const Json& h : holdings) total += h.at("valueEur").get<double>();

  const std::size_t n = holdings.size();
  std::vector<std::string> syms(n);
  for (std::size_t i = 0; i < n; ++i) syms[i] = text_of(holdings[i], "symbol");
  const Neighbours nb = neighbours();

  auto read_metrics = [&](std::size_t i) -> Json {
    if (syms[i].empty()) return Json::object();
    if (cache_only) return market::get_cached_metrics(syms[i]);
    market::Shared m = market::get_metrics(syms[i]);
    return m ? *m : Json::object();
  };
  std::vector<Json> metrics;
  auto read_lookthrough = [&](std::size_t i) -> Json {
    const Json& h = holdings[i];
    if (syms[i].empty() || (h.contains("manual") && h["manual"].is_boolean() && h["manual"].get<bool>()))
      return nullptr;
    const std::string name = text_of(h, "name");
    const bool fund = fees::is_fund(metrics[i], syms[i]) || (nb.looks_like_fund && nb.looks_like_fund(name));
    if (!fund) return nullptr;
    if (cache_only) return nb.cached_breakdown ? nb.cached_breakdown(syms[i]) : Json();
    return nb.breakdown ? nb.breakdown(syms[i], metrics[i], name) : Json();
  };
  std::vector<Json> lookthrough;
  if (cache_only) {
    for (std::size_t i = 0; i < n; ++i) metrics.push_back(read_metrics(i));
    for (std::size_t i = 0; i < n; ++i) lookthrough.push_back(read_lookthrough(i));
  } else {
    metrics = pool_map(n, read_metrics);
    lookthrough = pool_map(n, read_lookthrough);
  }

  HoldingClassification r;
  for (const char* d : DIMS) {
    r.cons[d] = Json::object();
    r.days[d] = Json::object();
  }
  bool any_manual = false;
  for (const Json& h : holdings)
    if (h.contains("manual") && h["manual"].is_boolean() && h["manual"].get<bool>()) any_manual = true;
  const std::map<std::string, std::string> manual_cls = any_manual ? _manual_class_map() : std::map<std::string, std::string>{};

  auto holding_id = [](const Json& h) {
    const std::string s = text_of(h, "symbol");
    return s.empty() ? h.at("name").get<std::string>() : s;
  };
  auto add_basis = [&](const char* cons_key, const std::string& key, const Json& h, double frac) {
    if (!day_bases || !has_value(h, "dayChangeEur")) return;
    const double basis = has_value(h, "dayBasisEur")
                             ? h["dayBasisEur"].get<double>()
                             : h.at("valueEur").get<double>() - h["dayChangeEur"].get<double>();
    if (!day_bases->is_object()) *day_bases = Json::object();
    Json& dim = (*day_bases)[cons_key];
    if (!dim.is_object()) dim = Json::object();
    credit(dim, key, basis * frac);
  };
  auto add = [&](Json& bucket, const char* cons_key, const std::string& key, const Json& h) {
    credit(bucket, key, h.at("valueEur").get<double>());
    credit(r.days[cons_key], key, num_of(h, "dayChangeEur"));
    add_basis(cons_key, key, h, 1.0);
    const std::string_view ck = cons_key;
    const char* fact = ck == "sectors" ? "sector" : ck == "types" ? "type" : ck == "classes" ? "class" : nullptr;
    const std::string id = holding_id(h);
    if (fact) r.by_symbol[id][fact] = key;
    Json& list = r.cons[cons_key][key];
    if (!list.is_array()) list = Json::array();
    list.push_back(Json{{"symbol", id}, {"weight", h.at("weight")}});
  };
  auto add_split = [&](Json& bucket, const char* cons_key, const Json& dist, const Json& h) {
    const std::string id = holding_id(h);
    for (const auto& [label, f] : dist.items()) {
      const double frac = f.get<double>();
      credit(bucket, label, h.at("valueEur").get<double>() * frac);
      credit(r.days[cons_key], label, num_of(h, "dayChangeEur") * frac);
      add_basis(cons_key, label, h, frac);
      Json& list = r.cons[cons_key][label];
      if (!list.is_array()) list = Json::array();
      list.push_back(Json{{"symbol", id}, {"weight", round(h.at("weight").get<double>() * frac, 6)}});
    }
  };

  for (std::size_t i = 0; i < n; ++i) {
    const Json& h = holdings[i];
    const Json& m = metrics[i];
    Json lt = lookthrough[i];
    const std::string& sym = syms[i];
    if (h.contains("manual") && h["manual"].is_boolean() && h["manual"].get<bool>()) {
      for (auto [bucket, key] : {std::pair{&r.regions, "regions"}, {&r.sectors, "sectors"}, {&r.caps, "caps"},
                                 {&r.types, "types"}})
        add(*bucket, key, "Other assets", h);
      auto it = manual_cls.find(text_of(h, "key"));
      add(r.classes, "classes", it != manual_cls.end() ? it->second : std::string(asset_classes::OTHER), h);
      const std::string c = text_of(h, "currency");
      add(r.currencies, "currencies", c.empty() ? "Unknown" : c, h);
      continue;
    }
    const std::string qt = asset_classes::quote_type(sym, m);
    std::string ccy;
    if (cache_only) {
      ccy = text_of(m, "currency");
      if (ccy.empty()) ccy = text_of(h, "currency");
    } else if (!sym.empty()) {
      const std::string own = text_of(h, "currency");
      ccy = market::quote_currency(sym, own.empty() ? std::nullopt : std::optional<std::string>(own)).value_or("");
    }
    if (ccy == "GBp" || ccy == "GBX") ccy = "GBP";
    const bool meta_waiting = !sym.empty() && num_of(m, "price") == 0.0 && (lt.is_null() || text_of(lt, "source").empty()) &&
                              (cache_only || market::metrics_pending(sym));
    const bool ccy_waiting = !cache_only && ccy.empty() && !sym.empty() && market::currency_pending(sym);
    if (meta_waiting || ccy_waiting) {
      const std::string nm = text_of(h, "name");
      const double w = num_of(h, "weight");
      r.pending.push_back(Json{{"symbol", sym},
                               {"name", nm.empty() ? sym : nm},
                               {"valueEur", round(h.at("valueEur").get<double>(), 2)},
                               {"weight", w == 0.0 ? Json(0.0) : h.at("weight")},
                               {"missing", meta_waiting ? "metadata" : "currency"}});
    }
    if (ccy_waiting) market::retry_currency(sym);
    if (meta_waiting) {
      if (!cache_only) market::retry_metrics(sym);
      if (!ccy.empty()) add(r.currencies, "currencies", ccy, h);
      continue;
    }
    const bool is_crypto = qt == "CRYPTOCURRENCY" || sym.ends_with("-USD");
    if (is_crypto) lt = nullptr;
    const bool is_etf = qt == "ETF" || (!lt.is_null() && !text_of(lt, "source").empty());
    if (const Json* d = non_empty_member(lt, "regions"))
      add_split(r.regions, "regions", *d, h);
    else
      add(r.regions, "regions", is_crypto ? "Crypto" : _region_of(m, h.at("name").get<std::string>(), sym), h);
    if (const Json* d = non_empty_member(lt, "sectors")) {
      add_split(r.sectors, "sectors", *d, h);
      r.by_symbol[holding_id(h)]["sector"] = "Funds (diversified)";
    } else {
      add(r.sectors, "sectors", asset_classes::market_sector(sym, m, is_etf), h);
    }
    if (const Json* d = non_empty_member(lt, "caps"))
      add_split(r.caps, "caps", *d, h);
    else
      add(r.caps, "caps", _cap_bucket(m, sym), h);
    add(r.types, "types", asset_classes::asset_type(sym, m, is_etf), h);
    add(r.classes, "classes", asset_classes::classify(sym, m), h);
    if (!ccy.empty() || !ccy_waiting) add(r.currencies, "currencies", ccy.empty() ? "Unknown" : ccy, h);
  }

  if (cash > 0) {
    const Json cash_h{{"valueEur", cash},
                      {"symbol", "Cash"},
                      {"name", "Cash"},
                      {"weight", total == 0 ? Json(0) : Json(round(cash / total, 4))},
                      {"dayChangeEur", 0.0},
                      {"dayBasisEur", cash}};
    add(r.types, "types", "Cash", cash_h);
    add(r.currencies, "currencies", "Cash", cash_h);
    add(r.classes, "classes", asset_classes::CASH, cash_h);
  }
  for (std::size_t i = 0; i < n; ++i)
    if (!syms[i].empty()) r.mets[syms[i]] = metrics[i];
  return r;
}

// ---- segments -------------------------------------------------------------------------------

Json _segments(const Json& bucket_values, double total, const Json* constituents, int limit, const Json* day_changes,
               const Json* day_bases) {
  static const Json empty = Json::object();
  const Json& cons = constituents && constituents->is_object() ? *constituents : empty;
  const Json& changes = day_changes && day_changes->is_object() ? *day_changes : empty;
  auto change_of = [&](const std::string& label) { return num_of(changes, label.c_str()); };
  auto basis = [&](const std::string& label, double v) {
    if (!day_bases) return v - change_of(label);
    return num_of(*day_bases, label.c_str());
  };
  auto cons_of = [&](const std::string& label) {
    auto it = cons.find(label);
    return it != cons.end() && it->is_array() ? *it : Json::array();
  };

  std::vector<std::pair<std::string, double>> pairs;
  for (const auto& [k, v] : bucket_values.items()) pairs.emplace_back(k, v.get<double>());
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.second > b.second; });

  struct Row {
    std::string label;
    double value;
    Json cons;
    double change;
    double basis;
  };
  std::vector<Row> rows;
  const std::size_t lim = static_cast<std::size_t>(std::max(limit, 1));
  const std::size_t head = pairs.size() > lim ? lim - 1 : pairs.size();
  for (std::size_t i = 0; i < head; ++i) {
    const auto& [label, v] = pairs[i];
    rows.push_back({label, v, cons_of(label), change_of(label), basis(label, v)});
  }
  if (pairs.size() > lim) {
    Row other{"Other", 0.0, Json::array(), 0.0, 0.0};
    for (std::size_t i = head; i < pairs.size(); ++i) {
      const auto& [label, v] = pairs[i];
      other.value += v;
      for (const Json& c : cons_of(label)) other.cons.push_back(c);
      other.change += change_of(label);
      other.basis += basis(label, v);
    }
    rows.push_back(std::move(other));
  }

  Json out = Json::array();
  for (Row& row : rows) {
    if (!(row.value > 0.005)) continue;
    std::vector<Json> sorted(row.cons.begin(), row.cons.end());
    std::stable_sort(sorted.begin(), sorted.end(), [](const Json& a, const Json& b) {
      return num_of(a, "weight") > num_of(b, "weight");
    });
    Json seg = Json::object();
    seg["label"] = row.label;
    seg["valueEur"] = round(row.value, 2);
    seg["weight"] = total != 0 ? Json(round(row.value / total, 4)) : Json(0);
    seg["dayChangeEur"] = round(row.change, 2);
    seg["dayChangePct"] = std::abs(row.basis) > 1 ? Json(round(row.change / row.basis, 4)) : Json(nullptr);
    seg["constituents"] = Json(sorted);
    out.push_back(std::move(seg));
  }
  return out;
}

// ---- diversification ------------------------------------------------------------------------

double _effective_n(const std::vector<double>& weights) {
  double s = 0.0;
  for (double w : weights) s += w * w;
  return s > 0 ? 1.0 / s : 0.0;
}

Json _check(const std::string& id, const std::string& tone, const std::string& headline, const std::string& tail,
            const std::string& text, const std::string& target, const Json& extra) {
  Json out{{"id", id}, {"tone", tone}, {"headline", headline}, {"tail", tail}, {"text", text}, {"target", target}};
  for (const auto& [k, v] : extra.items()) out[k] = v;
  return out;
}

std::string _short(const std::string& name, int n) {
  if (compat::text::length(name) <= static_cast<std::size_t>(std::max(n, 0))) return name;
  const std::size_t keep = n >= 1 ? static_cast<std::size_t>(n - 1) : 0;
  return compat::text::rstrip(compat::text::prefix(name, keep)) + "…";
}

namespace {

std::vector<double> bucket_weights(const Json& bucket) {
  const double s = bucket_sum(bucket);
  std::vector<double> out;
  if (!(s > 0)) return out;
  for (const auto& [k, v] : bucket.items())
    if (v.get<double>() > 0) out.push_back(v.get<double>() / s);
  return out;
}

double sub_score(double eff, double target) { return std::max(0.0, std::min(1.0, (eff - 1.0) / (target - 1.0))); }

Json empty_diversification() {
  return Json{{"score", 0}, {"grade", "No holdings"}, {"notes", Json::array()}, {"checks", Json::array()},
              {"effectiveHoldings", 0}};
}

}  // namespace

Json _diversification(const Json& holdings, const Json& regions, const Json& sectors, const Json& caps,
                      const Json& currencies, const Json& types, const std::set<std::string>& fund_syms) {
  double invested = 0.0;
  for (const Json& h : holdings) invested += h.at("valueEur").get<double>();
  if (invested <= 0) return empty_diversification();

  std::vector<double> hw;
  for (const Json& h : holdings) hw.push_back(h.at("valueEur").get<double>() / invested);
  std::sort(hw.begin(), hw.end(), std::greater<>());
  const double eff_holdings = _effective_n(hw);
  const double eff_sectors = _effective_n(bucket_weights(sectors));
  const double eff_regions = _effective_n(bucket_weights(regions));
  const double eff_caps = _effective_n(bucket_weights(caps));
  const double eff_ccy = _effective_n(bucket_weights(currencies));
  const double eff_types = _effective_n(bucket_weights(types));
  const double score = 100 * (0.3 * sub_score(eff_sectors, 6) + 0.25 * sub_score(eff_regions, 3) +
                              0.2 * sub_score(eff_caps, 3) + 0.15 * sub_score(eff_ccy, 2.5) + 0.1 * sub_score(eff_types, 2));

  Json notes = Json::array();
  Json checks = Json::array();

  // Largest position: the first of equal values wins.
  const Json* top = nullptr;
  for (const Json& h : holdings)
    if (!top || h.at("valueEur").get<double>() > top->at("valueEur").get<double>()) top = &h;
  const double top_w = top->at("valueEur").get<double>() / invested;
  if (top_w > TOP_POSITION_SHARE) {
    const std::string sym = text_of(*top, "symbol");
    const bool is_fund = has_value(*top, "symbol") && fund_syms.contains(sym);
    const std::string name = top->at("name").get<std::string>();
    std::string note = "Your largest position (" + name + ") is " + pct0(top_w) + " of the portfolio";
    if (is_fund) note += " — though it is itself a broad fund spread over many companies";
    notes.push_back(note);
    checks.push_back(_check("topPosition", is_fund ? "info" : "bad", pct0(top_w), "in " + _short(name), note, "assets",
                            Json{{"value", round(top_w, 4)}}));
  }
  // A bucket whose values add up to 0 or less gives no row and no note for its largest label.
  struct Dim {
    const Json* bucket;
    const char* word;
    double limit;
    const char* tone;
    const char* target;
  };
  for (const Dim& d : {Dim{&sectors, "sector", SECTOR_SHARE, "bad", "sectors"},
                       Dim{&regions, "region", REGION_SHARE, "warn", "regions"}}) {
    if (d.bucket->empty()) continue;
    const double s = bucket_sum(*d.bucket);
    if (!(s > 0)) continue;
    const auto [label, v] = largest(*d.bucket);
    const double share = v / s;
    if (share > d.limit) {
      const std::string note = pct0(share) + " sits in one " + d.word + " (" + label + ")";
      notes.push_back(note);
      checks.push_back(_check(d.word, d.tone, pct0(share), "in " + label, note, d.target, Json{{"value", round(share, 4)}}));
    }
  }
  if (!caps.empty() && bucket_sum(caps) > 0) {
    const auto [big_cap, v] = largest(caps);
    const double cap_share = v / bucket_sum(caps);
    if (!big_cap.starts_with("Funds")) {
      const std::string lowered = compat::text::lower(big_cap);
      const std::string note = pct0(cap_share) + " is in " + lowered + " companies";
      if (cap_share > CAP_SHARE) notes.push_back(note);
      checks.push_back(_check("cap", "info", pct0(cap_share), lowered, note, "caps", Json{{"value", round(cap_share, 4)}}));
    }
  }
  if (!currencies.empty() && bucket_sum(currencies) > 0) {
    const auto [big_ccy, v] = largest(currencies);
    const double ccy_share = v / bucket_sum(currencies);
    const std::string note = pct0(ccy_share) + " of value trades in " + big_ccy;
    if (ccy_share > CURRENCY_SHARE) notes.push_back(note);
    checks.push_back(_check("currency", "info", pct0(ccy_share), big_ccy, note, "currencies", Json{{"value", round(ccy_share, 4)}}));
  }
  const double etf_share = num_of(types, asset_classes::TYPE_FUNDS) / invested;
  if (etf_share > ETF_HELPS_SHARE) {
    const std::string note = pct0(etf_share) + " in broad ETFs helps — each fund spreads over hundreds of companies";
    notes.push_back(note);
    checks.push_back(_check("etfs", "good", pct0(etf_share), "in broad ETFs", note, "types", Json{{"value", round(etf_share, 4)}}));
  }
  const std::string positions_note = "You hold the equivalent of ~" + format_fixed(eff_holdings, 0) +
                                     " equally-sized positions across " + format_fixed(eff_sectors, 1) + " effective sectors";
  notes.push_back(positions_note);
  checks.push_back(_check("positions", eff_holdings <= FEW_POSITIONS ? "warn" : "info", "~" + format_fixed(eff_holdings, 0),
                          "effective positions", positions_note, "assets", Json{{"value", round(eff_holdings, 2)}}));

  const char* grade = score >= 80 ? "Well diversified" : score >= 60 ? "Moderately diversified"
                      : score >= 40 ? "Concentrated" : "Highly concentrated";
  auto sub100 = [](double eff, double target) { return compat::numbers::round_to_int(100 * sub_score(eff, target)); };
  Json out = Json::object();
  out["score"] = compat::numbers::round_to_int(score);
  out["grade"] = grade;
  out["notes"] = std::move(notes);
  out["checks"] = std::move(checks);
  out["effectiveHoldings"] = round(eff_holdings, 1);
  out["subScores"] = Json{{"holdings", sub100(eff_holdings, 15)}, {"sectors", sub100(eff_sectors, 6)},
                          {"regions", sub100(eff_regions, 3)},    {"caps", sub100(eff_caps, 3)},
                          {"currencies", sub100(eff_ccy, 2.5)},   {"types", sub100(eff_types, 2)}};
  return out;
}

// ---- asset-class mix ------------------------------------------------------------------------

std::pair<Json, Json> _class_mix(const Json& classes) {
  const double total = bucket_sum(classes);
  if (total <= 0) return {nullptr, Json::array()};

  std::vector<std::pair<std::string, double>> mix;
  for (const auto& [k, v] : classes.items()) {
    const double share = v.get<double>() / total;
    if (share >= 0.005) mix.emplace_back(k, share);
  }
  std::stable_sort(mix.begin(), mix.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  auto entry = [](const std::pair<std::string, double>& p) { return pct0(p.second) + " " + compat::text::lower(p.first); };
  std::string note = "Asset classes: ";
  for (std::size_t i = 0; i < mix.size() && i < 4; ++i) note += (i ? ", " : "") + entry(mix[i]);

  std::vector<std::pair<std::string, double>> targets;
  try {
    const Json t = store::trade_class_targets();
    if (t.is_object())
      for (const auto& [k, v] : t.items()) targets.emplace_back(k, v.get<double>());
  } catch (...) {
    targets.clear();
  }
  std::vector<std::pair<std::string, double>> by_size = targets;
  std::stable_sort(by_size.begin(), by_size.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> gaps;
  Json gap_checks = Json::array();
  for (const auto& [name, tgt] : by_size) {
    const double cur = num_of(classes, name.c_str()) / total;
    if (!(tgt > 0 && cur * 100 < tgt * CLASS_GAP_NOTE)) continue;
    const std::string lowered = compat::text::lower(name);
    const std::string text = pct0(cur) + " " + lowered + " vs a " + format_g(tgt) + "% target";
    gaps.push_back(text);
    const double short_pp = tgt - cur * 100;
    gap_checks.push_back(_check("classGap:" + name, short_pp >= CLASS_GAP_BAD_PP ? "bad" : "warn", pct0(cur),
                                lowered + " · target " + format_g(tgt) + "%", text, "classes",
                                Json{{"value", round(short_pp, 2)}}));
  }
  if (!gaps.empty()) {
    note += " — " + gaps[0];
    if (gaps.size() > 1) note += "; " + gaps[1];
  }

  std::vector<std::string> labels;
  for (const auto& [label, share] : mix) labels.push_back(label);
  for (const auto& [label, tgt] : targets)
    if (std::find(labels.begin(), labels.end(), label) == labels.end()) labels.push_back(label);
  Json segments = Json::array();
  for (const std::string& label : labels) {
    Json target = nullptr;
    for (const auto& [name, tgt] : targets)
      if (name == label) {
        if (tgt != 0) target = round(tgt / 100, 4);
        break;
      }
    segments.push_back(Json{{"label", label}, {"weight", round(num_of(classes, label.c_str()) / total, 4)}, {"target", target}});
  }

  std::string tail;
  for (std::size_t i = 1; i < mix.size() && i < 4; ++i) tail += (i > 1 ? " · " : "") + entry(mix[i]);
  Json checks = Json::array();
  checks.push_back(_check("classMix", "info", mix.empty() ? "" : entry(mix[0]), tail, note, "classes",
                          Json{{"segments", segments}}));
  for (std::size_t i = 0; i < gap_checks.size() && i < 2; ++i) checks.push_back(gap_checks[i]);
  if (!targets.empty() && gaps.empty()) {
    const std::string n = std::to_string(targets.size());
    checks.push_back(_check("classTargets", "good", n + "/" + n, "asset-class targets in range",
                            "All " + n + " asset-class targets are within range (no class under half its target)", "classes"));
  }
  return {note, checks};
}

Json _class_mix_note(const Json& classes) { return _class_mix(classes).first; }

std::set<std::string> _broad_fund_syms(const Json& mets) {
  std::set<std::string> out;
  for (const auto& [s, m] : mets.items())
    if (fees::is_fund(m, s) && asset_classes::asset_type(s, m) != asset_classes::TYPE_COMMODITIES) out.insert(s);
  return out;
}

// ---- the breakdown --------------------------------------------------------------------------

namespace {

// The summary's holdings worth more than 0, its cash and their sum.
struct Invested {
  Json holdings = Json::array();
  double cash = 0.0;
  double total = 0.0;
};
Invested invested_of(const Json& summary) {
  Invested out;
  for (const Json& h : summary.at("holdings"))
    if (h.at("valueEur").get<double>() > 0) out.holdings.push_back(h);
  out.cash = num_of(summary, "cashEur");
  out.total = out.cash;
  for (const Json& h : out.holdings) out.total += h["valueEur"].get<double>();
  return out;
}

}  // namespace

Json breakdown_from_summary(const Json& summary) {
  auto [holdings, cash, total] = invested_of(summary);

  Json bases = Json::object();
  HoldingClassification c = _classify_holdings(holdings, cash, false, &bases);
  Json diversification =
      _diversification(holdings, c.regions, c.sectors, c.caps, c.currencies, c.types, _broad_fund_syms(c.mets));

  Json pending_info = nullptr;
  if (!c.pending.empty()) {
    double pending_value = 0.0;
    Json symbols = Json::array(), names = Json::array();
    for (const Json& p : c.pending) {
      pending_value += p["valueEur"].get<double>();
      symbols.push_back(p["symbol"]);
      names.push_back(p["name"]);
    }
    Json groups = Json::array();
    for (const char* kind : {"metadata", "currency"}) {
      Json gs = Json::array(), gn = Json::array();
      double v = 0.0;
      for (const Json& p : c.pending)
        if (p["missing"] == kind) {
          gs.push_back(p["symbol"]);
          gn.push_back(p["name"]);
          v += p["valueEur"].get<double>();
        }
      if (gs.empty()) continue;
      groups.push_back(Json{{"kind", kind}, {"symbols", gs}, {"names", gn}, {"weight", total != 0 ? round(v / total, 4) : 0.0}});
    }
    pending_info = Json{{"symbols", symbols},
                        {"names", names},
                        {"valueEur", round(pending_value, 2)},
                        {"weight", total != 0 ? round(pending_value / total, 4) : 0.0},
                        {"resolved", static_cast<std::int64_t>(holdings.size() - c.pending.size())},
                        {"total", static_cast<std::int64_t>(holdings.size())},
                        {"groups", groups}};
    if (pending_info["weight"].get<double>() >= 0.005) diversification["pending"] = true;
  }

  auto [mix_note, mix_checks] = _class_mix(c.classes);
  if (mix_note.is_string() && !mix_note.get<std::string>().empty()) {
    Json& notes = diversification["notes"];
    notes.insert(notes.begin(), mix_note);
    Json merged = mix_checks;
    if (diversification.contains("checks"))
      for (const Json& ck : diversification["checks"]) merged.push_back(ck);
    diversification["checks"] = std::move(merged);
  }

  const Json fee_summary = fees::sleeve_summary(holdings, c.mets);
  auto metrics_of = [&](const std::string& sym) -> const Json* {
    if (sym.empty()) return nullptr;
    auto it = c.mets.find(sym);
    return it == c.mets.end() ? nullptr : &*it;
  };
  if (!fee_summary.is_null()) {
    for (const Json& h : holdings) {
      const std::string sym = text_of(h, "symbol");
      const Json* m = metrics_of(sym);
      if (!fees::is_fund(m ? *m : Json(), sym)) continue;
      const Json ter = fees::fund_ter(sym, m ? *m : Json());
      Json& entry = c.by_symbol[sym];
      entry["ter"] = ter;
      entry["feeEur"] = ter.is_null() ? Json(nullptr) : Json(round(ter.get<double>() * h["valueEur"].get<double>(), 2));
    }
  }
  const Neighbours nb = neighbours();
  if (nb.fair_value) {
    for (const Json& h : holdings) {
      const std::string sym = text_of(h, "symbol");
      const Json* m = metrics_of(sym);
      if (!m || m->empty()) continue;
      Json fv = nb.fair_value(*m, sym);
      if (nb.in_listing_currency) fv = nb.in_listing_currency(fv, *m);
      if (!fv.is_null() && !fv.empty()) c.by_symbol[sym]["fairValue"] = std::move(fv);
    }
  }
  for (const Json& h : holdings) {
    const std::string sym = text_of(h, "symbol");
    const Json* m = metrics_of(sym);
    if (!m || m->empty()) continue;
    Json facts = Json::object();
    for (const char* key : {"exchange", "country"}) {
      const std::string t = compat::text::strip(text_of(*m, key));
      if (!t.empty()) facts[key] = t;
    }
    if (!facts.empty())
      for (const auto& [k, v] : facts.items()) c.by_symbol[sym][k] = v;
  }

  Json out = Json::object();
  out["totalEur"] = round(total, 2);
  const Json* buckets[] = {&c.regions, &c.sectors, &c.caps, &c.types, &c.currencies, &c.classes};
  for (std::size_t i = 0; i < 6; ++i) {
    const char* dim = DIMS[i];
    const Json dim_bases = bases.contains(dim) ? bases[dim] : Json::object();
    out[dim] = _segments(*buckets[i], bucket_sum(*buckets[i]), &c.cons[dim], i == 1 ? 7 : 6, &c.days[dim], &dim_bases);
  }
  out["sectorTilt"] = nb.tilt_vs_benchmarks ? nb.tilt_vs_benchmarks(c.sectors) : Json(nullptr);
  out["diversification"] = std::move(diversification);
  out["pending"] = std::move(pending_info);
  out["fees"] = fee_summary;
  Json facts = Json::object();
  for (auto& [k, v] : c.by_symbol.items())
    if (k != "Cash") facts[k] = std::move(v);
  out["assetClasses"] = std::move(facts);
  return out;
}

Json _divuruvav_breakdown_uncached() {
  engines::EnginePtr e = engines::_engine();
  return breakdown_from_summary(divuruvav::views::summary(*e));
}

// ---- value history by class -----------------------------------------------------------------

std::pair<std::string, std::string> _history_class_of(const std::string& sym, const std::string&, bool estimated) {
  if (estimated || sym.starts_with(divuruvav::MANUAL)) return {"Other assets", "Other assets"};
  market::Shared got = market::get_metrics(sym);
  const Json m = got && !got->empty() ? *got : Json::object();
  if (asset_classes::quote_type(sym, m) == "CRYPTOCURRENCY" || sym.ends_with("-USD")) return {"Crypto", "Crypto"};
  return {asset_classes::asset_type(sym, m), asset_classes::market_sector(sym, m)};
}

Json _divuruvav_history_by_class_uncached(const std::map<std::string, std::string>& categories) {
  engines::EnginePtr e = engines::_engine();
  return divuruvav::views::history_by_class(*e, _history_class_of, categories);
}

}  // namespace app::analytics

// ---- diversification history ----------------------------------------------------------------

namespace app::analytics {

namespace {

struct DimRule {
  double weight;
  double target;
};
constexpr DimRule SCORE_DIMS[] = {{0.3, 6.0}, {0.25, 3.0}, {0.2, 3.0}, {0.15, 2.5}, {0.1, 2.0}};

using Column = std::vector<double>;

// Label -> column of a bucket table, in first-credit order.
struct BucketTable {
  std::vector<std::string> labels;
  std::vector<Column> cols;
  Column& of(const std::string& label, std::size_t n) {
    for (std::size_t i = 0; i < labels.size(); ++i)
      if (labels[i] == label) return cols[i];
    labels.push_back(label);
    cols.emplace_back(n, 0.0);
    return cols.back();
  }
};

// Per-day effective number of buckets; cells without a value are left out, a day without a
// positive total counts 1.0.
Column effective_per_day(const BucketTable& t, std::size_t n) {
  Column tot(n, 0.0), hhi(n, 0.0), eff(n, 1.0);
  for (const Column& c : t.cols)
    for (std::size_t d = 0; d < n; ++d)
      if (!std::isnan(c[d])) tot[d] += c[d];
  for (const Column& c : t.cols)
    for (std::size_t d = 0; d < n; ++d)
      if (!std::isnan(c[d]) && tot[d] > 0) hhi[d] += (c[d] / tot[d]) * (c[d] / tot[d]);
  for (std::size_t d = 0; d < n; ++d)
    if (tot[d] > 0 && hhi[d] > 0) eff[d] = 1.0 / hhi[d];
  return eff;
}

bool unlisted(const std::string& sym) { return sym.starts_with("UNPRICED:") || sym.starts_with(divuruvav::MANUAL); }

}  // namespace

Json diversification_history_data(const divuruvav::Published& s) {
  Json out = Json::object();
  out["series"] = Json::array();
  const std::size_t n = s.index ? s.index->size() : 0;

  std::vector<std::string> syms;
  std::map<std::string, Column> by_sym;
  std::map<std::string, std::string> names, ccy_of;
  auto column_of = [&](const series::SharedDaySeries& ser) {
    Column c(n, series::MISSING);
    if (ser && s.index)
      for (std::size_t d = 0; d < n; ++d) c[d] = ser->at(s.index->day_at(d));
    return c;
  };
  for (const auto& [key, comp] : s.components) {
    const std::string& sym = key.second;
    Column v = column_of(comp->value_eur);
    auto it = by_sym.find(sym);
    if (it == by_sym.end()) {
      syms.push_back(sym);
      by_sym.emplace(sym, std::move(v));
    } else {
      for (std::size_t d = 0; d < n; ++d) it->second[d] += v[d];  // a missing day stays missing
    }
    names[sym] = comp->name;
    if (ccy_of[sym].empty()) ccy_of[sym] = comp->currency;
  }
  if (syms.empty()) return out;
  for (auto& [sym, col] : by_sym)
    for (double& x : col)
      if (x < 0) x = 0.0;

  const Neighbours nb = neighbours();
  const std::vector<Json> met = pool_map(syms.size(), [&](std::size_t i) -> Json {
    if (unlisted(syms[i])) return Json::object();
    market::Shared m = market::get_metrics(syms[i]);
    return m ? *m : Json::object();
  });
  const std::vector<Json> lt = pool_map(syms.size(), [&](std::size_t i) -> Json {
    if (unlisted(syms[i]) || !fees::is_fund(met[i], syms[i]) || !nb.breakdown) return nullptr;
    return nb.breakdown(syms[i], met[i], "");
  });

  BucketTable tables[5];  // sectors, regions, caps, currencies, types
  auto credit_dist = [&](BucketTable& t, std::size_t i, const Json* dist, const std::string& lumped) {
    const Column& v = by_sym[syms[i]];
    if (dist) {
      for (const auto& [label, f] : dist->items()) {
        Column& c = t.of(label, n);
        const double frac = f.get<double>();
        for (std::size_t d = 0; d < n; ++d) c[d] += v[d] * frac;
      }
      return;
    }
    Column& c = t.of(lumped, n);
    for (std::size_t d = 0; d < n; ++d) c[d] += v[d];
  };
  for (std::size_t i = 0; i < syms.size(); ++i) {
    const std::string& sym = syms[i];
    const Json& m = met[i];
    const bool manual = sym.starts_with(divuruvav::MANUAL);
    auto member = [&](const char* dim) -> const Json* {
      if (manual || lt[i].is_null() || lt[i].empty()) return nullptr;
      return non_empty_member(lt[i], dim);
    };
    std::string sector = "Other assets", region = "Other assets", cap = "Other assets";
    if (!manual) {
      const std::string own = text_of(m, "sector");
      sector = asset_classes::quote_type(sym, m) == "ETF" ? "Funds" : own.empty() ? "Unknown" : own;
      region = _region_of(m, names[sym], sym);
      cap = _cap_bucket(m, sym);
    }
    credit_dist(tables[0], i, member("sectors"), sector);
    credit_dist(tables[1], i, member("regions"), region);
    credit_dist(tables[2], i, member("caps"), cap);
    std::string ccy = "?";
    if (!unlisted(sym)) {
      const std::string& fallback = ccy_of[sym];
      ccy = market::quote_currency(sym, fallback.empty() ? std::nullopt : std::optional<std::string>(fallback)).value_or("");
      if (ccy.empty()) ccy = "?";
    }
    credit_dist(tables[3], i, nullptr, ccy);
    credit_dist(tables[4], i, nullptr, manual ? "Other assets" : asset_classes::asset_type(sym, m));
  }
  Column cash = column_of(s.cash_eur);
  for (double& x : cash)
    if (x < 0) x = 0.0;
  tables[4].labels.push_back("Cash");
  tables[4].cols.push_back(std::move(cash));

  Column score(n, 0.0);
  for (std::size_t k = 0; k < 5; ++k) {
    const Column eff = effective_per_day(tables[k], n);
    for (std::size_t d = 0; d < n; ++d) score[d] += SCORE_DIMS[k].weight * sub_score(eff[d], SCORE_DIMS[k].target);
  }
  Column held(n, 0.0);
  for (const auto& [sym, col] : by_sym)
    for (std::size_t d = 0; d < n; ++d)
      if (!std::isnan(col[d])) held[d] += col[d];
  Json rows = Json::array();
  for (std::size_t d = 0; d < n; ++d)
    rows.push_back(Json{{"date", series::format_day(s.index->day_at(d))},
                        {"score", held[d] > 0 ? round(100 * score[d], 1) : 0.0}});
  out["series"] = std::move(rows);
  return out;
}

Json diversification_history_data() {
  engines::EnginePtr e = engines::_engine();
  e->ensure_built();
  return diversification_history_data(*e->state());
}

// ---- the savings plan's diversification -----------------------------------------------------

void dca_diversification_with(Json& res, const std::function<Json()>& history, const std::function<Json()>& summary_of) {
  Json dca = Json::object();
  if (auto it = res.find("dcaByAsset"); it != res.end()) {
    if (it->is_object()) dca = std::move(*it);
    res.erase(it);
  }
  auto series_it = res.find("series");
  if (series_it == res.end() || !series_it->is_array() || series_it->empty()) return;
  Json& rows = *series_it;

  std::map<std::string, double> hist;
  const Json h_answer = history();
  if (h_answer.contains("series"))
    for (const Json& r : h_answer["series"]) hist[r.at("date").get<std::string>()] = r.at("score").get<double>();
  for (Json& row : rows) {
    if (!row.contains("actual")) continue;
    auto h = hist.find(text_of(row, "date"));
    if (h != hist.end()) row["divScore"] = h->second;
  }

  const auto [holdings, cash, v_today] = invested_of(summary_of());
  if (v_today <= 0) return;

  HoldingClassification c = _classify_holdings(holdings, cash);
  // In the order of the score's dimensions.
  const Json* today[5] = {&c.sectors, &c.regions, &c.caps, &c.currencies, &c.types};
  const char* dim_names[5] = {"sectors", "regions", "caps", "currencies", "types"};

  const Neighbours nb = neighbours();
  std::vector<std::pair<std::string, Json>> asset_cls;  // plan symbol -> dimension -> label -> fraction
  for (const auto& [sym, vals] : dca.items()) {
    market::Shared got = market::get_metrics(sym);
    const Json m = got ? *got : Json::object();
    const std::string qt = asset_classes::quote_type(sym, m);
    const bool is_etf = qt == "ETF";
    const bool is_crypto = qt == "CRYPTOCURRENCY" || sym.ends_with("-USD");
    std::string ccy = market::get_currency(sym).value_or("");
    if (ccy == "GBp" || ccy == "GBX") ccy = "GBP";
    if (ccy.empty()) ccy = "Unknown";
    Json lt = nullptr;
    if (!is_crypto && fees::is_fund(m, sym) && nb.breakdown) lt = nb.breakdown(sym, m, "");
    auto member = [&](const char* dim) -> const Json* { return lt.is_null() ? nullptr : non_empty_member(lt, dim); };
    Json cls = Json::object();
    const std::string short_name = text_of(m, "shortName");
    const std::string own_sector = text_of(m, "sector");
    cls["regions"] = member("regions") ? *member("regions")
                     : is_crypto       ? Json{{"Crypto", 1.0}}
                                       : Json{{_region_of(m, short_name.empty() ? sym : short_name, sym), 1.0}};
    cls["sectors"] = member("sectors") ? *member("sectors")
                     : is_crypto       ? Json{{"Crypto", 1.0}}
                     : is_etf          ? Json{{"Funds (diversified)", 1.0}}
                                       : Json{{own_sector.empty() ? "Unknown" : own_sector, 1.0}};
    cls["caps"] = member("caps") ? *member("caps") : Json{{_cap_bucket(m, sym), 1.0}};
    cls["types"] = Json{{asset_classes::asset_type(sym, m), 1.0}};
    cls["currencies"] = Json{{ccy, 1.0}};
    asset_cls.emplace_back(sym, std::move(cls));
  }

  std::size_t k = 0;
  for (Json& row : rows) {
    if (row.contains("actual") || !row.contains("projected") || row["projected"].is_null()) continue;
    const double scale = num_of(row, "projectedBase") / v_today;
    double score = 0.0;
    for (std::size_t di = 0; di < 5; ++di) {
      Json buckets = Json::object();
      for (const auto& [label, v] : today[di]->items()) buckets[label] = v.get<double>() * scale;
      for (const auto& [sym, cls] : asset_cls) {
        const Json& vals = dca[sym];
        if (!vals.is_array() || k >= vals.size() || !vals[k].is_number()) continue;
        const double amount = vals[k].get<double>();
        if (!(amount > 0)) continue;
        for (const auto& [label, f] : cls[dim_names[di]].items()) credit(buckets, label, amount * f.get<double>());
      }
      const double tot = bucket_sum(buckets);
      if (tot <= 0) continue;
      double hhi = 0.0;
      for (const auto& [label, v] : buckets.items())
        if (v.get<double>() > 0) hhi += (v.get<double>() / tot) * (v.get<double>() / tot);
      const double eff = hhi > 0 ? 1.0 / hhi : 0.0;
      score += SCORE_DIMS[di].weight * sub_score(eff, SCORE_DIMS[di].target);
    }
    row["divScore"] = round(100.0 * score, 1);
    ++k;
  }
}

void _dca_diversification(Json& res) {
  dca_diversification_with(
      res, [] { return diversification_history_data(); },
      [] { return divuruvav::views::summary(*engines::_engine()); });
}

}  // namespace app::analytics
