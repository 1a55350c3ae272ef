#include "app/market/earnings.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <unordered_map>

#include "app/market/metrics.hpp"
#include "app/market/quote_service.hpp"
#include "app/market/symbols.hpp"
#include "app/series/calendar.hpp"

namespace app::market {

namespace {

using nlohmann::ordered_json;

std::unordered_map<std::string, EarningsEntry> past_earn_cache;
std::unordered_map<std::string, EarningsEntry> earn_results_cache;
std::unordered_map<std::string, EarningsEntry> earn_hist_cache;
std::unordered_map<std::string, EarningsEntry> reported_eps_cache;

std::unordered_map<std::string, EarningsEntry>& cache_of(EarningsCache c) {
  switch (c) {
    case EarningsCache::past: return past_earn_cache;
    case EarningsCache::results: return earn_results_cache;
    case EarningsCache::history: return earn_hist_cache;
    case EarningsCache::reported: break;
  }
  return reported_eps_cache;
}

Shared empty_list() { return std::make_shared<const ordered_json>(ordered_json::array()); }

bool rows_empty(const Shared& rows) { return !rows || rows->empty(); }

// The entry when it is younger than the earnings lifetime.
std::optional<EarningsEntry> fresh(EarningsCache c, const std::string& symbol) {
  std::lock_guard l(_lock());
  auto hit = _earnings_get_locked(c, symbol);
  if (hit && now_seconds() - hit->stamp < _PAST_EARN_TTL) return hit;
  return std::nullopt;
}

std::string local_day(std::int64_t ts, std::int32_t offset) {
  const std::int64_t s = ts + offset;
  const std::int64_t d = s >= 0 ? s / 86400 : -((-s + 86399) / 86400);
  return series::format_day(series::Day{std::chrono::days{d}});
}

ordered_json num_json(const ordered_json& v) {
  auto n = _num_or_none(v);
  return n ? ordered_json(*n) : ordered_json();
}

// The report rows of the last eight dates that are not later than now.
std::vector<EarningsDateRow> past_reports(const std::string& symbol) {
  YF_REQUESTS().inc({"earnings"});
  auto rows = quote_service()->earnings_dates(symbol, 8);
  const double now = now_seconds();
  std::vector<EarningsDateRow> out;
  for (auto& r : rows)
    if (static_cast<double>(r.ts) <= now) out.push_back(std::move(r));
  return out;
}

std::string cutoff(int days) { return series::format_day(clock().today() - std::chrono::days{days}); }

}  // namespace

std::optional<double> _num_or_none(const ordered_json& v) {
  double d;
  if (v.is_number() || v.is_boolean()) {
    d = v.is_boolean() ? (v.get<bool>() ? 1.0 : 0.0) : v.get<double>();
  } else if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    const char* b = s.c_str();
    char* e = nullptr;
    errno = 0;
    d = std::strtod(b, &e);
    if (e == b) return std::nullopt;
    while (*e == ' ' || *e == '\t' || *e == '\n' || *e == '\r') ++e;
    if (*e != '\0' || e != b + s.size()) return std::nullopt;
    // strtod reads hexadecimal text, which a decimal reading refuses.
    if (s.find_first_of("xX") != std::string::npos) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (std::isnan(d)) return std::nullopt;
  return d;
}

EarningsEntry _remember_earnings(EarningsCache cache, const std::string& symbol, Shared rows) {
  if (!rows) rows = empty_list();
  std::lock_guard l(_lock());
  auto& c = cache_of(cache);
  const double now = now_seconds();
  auto it = c.find(symbol);
  EarningsEntry entry;
  if (rows->empty() && it != c.end() && !rows_empty(it->second.rows))
    entry = {now - _PAST_EARN_TTL / 2, it->second.rows};
  else
    entry = {now, std::move(rows)};
  c[symbol] = entry;
  return entry;
}

std::optional<EarningsEntry> _earnings_get_locked(EarningsCache cache, const std::string& symbol) {
  auto& c = cache_of(cache);
  auto it = c.find(symbol);
  if (it == c.end()) return std::nullopt;
  return it->second;
}

ordered_json get_past_earnings(const std::string& symbol, int days) {
  auto h = hooks();
  return h->get_past_earnings ? h->get_past_earnings(symbol, days) : own_get_past_earnings(symbol, days);
}

ordered_json get_earnings_results(const std::string& symbol, int days) {
  auto h = hooks();
  return h->get_earnings_results ? h->get_earnings_results(symbol, days) : own_get_earnings_results(symbol, days);
}

Shared get_earnings_history(const std::string& symbol) {
  auto h = hooks();
  return h->get_earnings_history ? h->get_earnings_history(symbol) : own_get_earnings_history(symbol);
}

ordered_json own_get_past_earnings(const std::string& symbol, int days) {
  if (_unfetchable(symbol)) return ordered_json::array();
  auto entry = fresh(EarningsCache::past, symbol);
  if (!entry) {
    std::vector<std::string> dates;
    try {
      for (const auto& r : past_reports(symbol)) dates.push_back(local_day(r.ts, r.offset));
      std::sort(dates.begin(), dates.end());
      dates.erase(std::unique(dates.begin(), dates.end()), dates.end());
    } catch (...) {
      dates.clear();
    }
    entry = _remember_earnings(EarningsCache::past, symbol, std::make_shared<const ordered_json>(dates));
  }
  ordered_json out = ordered_json::array();
  const std::string cut = cutoff(days);
  for (const auto& d : *entry->rows)
    if (d.is_string() && d.get_ref<const std::string&>() >= cut) out.push_back(d);
  return out;
}

ordered_json own_get_earnings_results(const std::string& symbol, int days) {
  if (_unfetchable(symbol)) return ordered_json::array();
  auto entry = fresh(EarningsCache::results, symbol);
  if (!entry) {
    ordered_json rows = ordered_json::array();
    try {
      for (const auto& r : past_reports(symbol))
        rows.push_back(ordered_json{{"date", local_day(r.ts, r.offset)},
                                    {"epsActual", num_json(r.reported_eps)},
                                    {"epsEstimate", num_json(r.eps_estimate)}});
      std::stable_sort(rows.begin(), rows.end(),
                       [](const ordered_json& a, const ordered_json& b) { return a["date"] < b["date"]; });
    } catch (...) {
      rows = ordered_json::array();
    }
    entry = _remember_earnings(EarningsCache::results, symbol, std::make_shared<const ordered_json>(std::move(rows)));
  }
  ordered_json out = ordered_json::array();
  const std::string cut = cutoff(days);
  for (const auto& r : *entry->rows) {
    const auto& d = r.is_object() && r.contains("date") ? r["date"] : ordered_json();
    if (d.is_string() && d.get_ref<const std::string&>() >= cut) out.push_back(r);
  }
  return out;
}

Shared own_get_earnings_history(const std::string& symbol) {
  if (_unfetchable(symbol)) return empty_list();
  if (auto e = fresh(EarningsCache::history, symbol)) return e->rows;
  ordered_json rows = ordered_json::array();
  try {
    YF_REQUESTS().inc({"earnings"});
    for (const auto& r : quote_service()->earnings_history(symbol))
      rows.push_back(ordered_json{{"quarterEnd", r.quarter},
                                  {"epsActual", num_json(r.eps_actual)},
                                  {"epsEstimate", num_json(r.eps_estimate)}});
    std::stable_sort(rows.begin(), rows.end(), [](const ordered_json& a, const ordered_json& b) {
      return a["quarterEnd"] < b["quarterEnd"];
    });
  } catch (...) {
    rows = ordered_json::array();
  }
  return _remember_earnings(EarningsCache::history, symbol, std::make_shared<const ordered_json>(std::move(rows))).rows;
}

Shared get_reported_eps(const std::string& symbol) {
  if (_unfetchable(symbol)) return empty_list();
  if (auto e = fresh(EarningsCache::reported, symbol)) return e->rows;
  ordered_json rows = ordered_json::array();
  try {
    YF_REQUESTS().inc({"earnings"});
    for (const auto& r : quote_service()->earnings_dates(symbol, 100))
      if (auto v = _num_or_none(r.reported_eps))
        rows.push_back(ordered_json{{"date", local_day(r.ts, r.offset)}, {"eps", *v}});
    std::stable_sort(rows.begin(), rows.end(),
                     [](const ordered_json& a, const ordered_json& b) { return a["date"] < b["date"]; });
  } catch (...) {
    rows = ordered_json::array();
  }
  auto entry = _remember_earnings(EarningsCache::reported, symbol, std::make_shared<const ordered_json>(std::move(rows)));
  if (rows_empty(entry.rows)) {
    std::lock_guard l(_lock());
    reported_eps_cache[symbol] = {now_seconds() - _PAST_EARN_TTL + _REPORTED_EPS_EMPTY_TTL, empty_list()};
  }
  return entry.rows;
}

std::optional<std::pair<double, Shared>> peek_earnings_results(const std::string& symbol) {
  std::lock_guard l(_lock());
  auto hit = _earnings_get_locked(EarningsCache::results, symbol);
  if (!hit) return std::nullopt;
  return std::pair{hit->stamp, hit->rows};
}

std::pair<std::size_t, double> _earn_results_revision_locked() {
  std::pair<std::size_t, double> out{earn_results_cache.size(), 0.0};
  for (const auto& [s, e] : earn_results_cache) out.second = std::max(out.second, e.stamp);
  return out;
}

void _clear_earnings() {
  std::lock_guard l(_lock());
  past_earn_cache.clear();
  earn_results_cache.clear();
  earn_hist_cache.clear();
  reported_eps_cache.clear();
}

}  // namespace app::market
