// The value history, the reference day, the period starts and the native-currency view.
#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <set>

#include <spdlog/spdlog.h>

#include "app/divuruvav/views.hpp"
#include "app/parsers/corrections.hpp"
#include "app/series/calendar.hpp"

namespace app::divuruvav::views {

Json num(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }
Json rnum(double v, int n) { return std::isfinite(v) ? Json(parsers::round_to(v, n)) : Json(nullptr); }

namespace {

// A series value at a position; an absent series reads as zeros, a missing value as 0.0.
double at_or0(const DaySeries* s, std::size_t i) {
  if (!s || i >= s->size()) return 0.0;
  double v = (*s)[i];
  return series::is_missing(v) ? 0.0 : v;
}

constexpr std::array<std::string_view, 3> ROW_FIELDS{"date", "total", "cash"};

// One memo per snapshot: a snapshot never changes, so its history never goes stale, and a new
// publish (build, quote refresh, rebase) is a new snapshot with its own entry.
struct HistoryMemo {
  std::mutex m;
  std::map<std::weak_ptr<const Published>, std::shared_ptr<const Json>, std::owner_less<>> by_snapshot;
};
HistoryMemo& memo() {
  static HistoryMemo* m = new HistoryMemo;  // lives to the end of the process
  return *m;
}

}  // namespace

// ---- Value history ------------------------------------------------------------------------------

Json history_uncached(const std::vector<Source>& sources, const Published& s) {
  std::vector<std::string> labels;
  std::map<std::string, std::size_t> line_of;
  for (const Source& src : sources)
    if (line_of.try_emplace(src.label, labels.size()).second) labels.push_back(src.label);

  // A label equal to one of the row's own fields would overwrite it: its line gets its own key.
  std::vector<std::string> keys;
  std::set<std::string> taken(ROW_FIELDS.begin(), ROW_FIELDS.end());
  taken.insert(labels.begin(), labels.end());
  for (const std::string& l : labels) {
    if (std::find(ROW_FIELDS.begin(), ROW_FIELDS.end(), l) == ROW_FIELDS.end()) {
      keys.push_back(l);
      continue;
    }
    std::string k = "source:" + l;
    while (taken.count(k)) k += "'";
    taken.insert(k);
    keys.push_back(k);
  }

  Json out = Json::object();
  Json rows = Json::array();
  if (s.index) {
    const Calendar& idx = *s.index;
    const std::size_t n = idx.size();
    std::vector<std::vector<double>> lines(labels.size(), std::vector<double>(n, 0.0));
    for (const auto& [key, c] : s.components) {
      auto it = line_of.find(key.first);
      if (it == line_of.end() || !c->value_eur) continue;
      std::vector<double>& line = lines[it->second];
      for (std::size_t i = 0; i < n; ++i) line[i] += at_or0(c->value_eur.get(), i);
    }
    const DaySeries* cash = s.cash_eur.get();
    for (std::size_t i = 0; i < n; ++i) {
      double total = 0.0;
      for (const auto& line : lines) total += line[i];
      total += at_or0(cash, i);
      Json row = Json::object();
      row["date"] = series::format_day(idx.day_at(i));
      row["total"] = rnum(total, 2);
      row["cash"] = rnum(at_or0(cash, i), 2);
      for (std::size_t l = 0; l < lines.size(); ++l) row[keys[l]] = rnum(lines[l][i], 2);
      rows.push_back(std::move(row));
    }
  }
  out["series"] = std::move(rows);
  out["sources"] = keys;
  return out;
}

std::shared_ptr<const Json> history(const Engine& e, const Snapshot& s) {
  HistoryMemo& h = memo();
  {
    std::lock_guard g(h.m);
    auto it = h.by_snapshot.find(s);
    if (it != h.by_snapshot.end()) return it->second;
  }
  auto answer = std::make_shared<const Json>(history_uncached(e.sources(), *s));
  std::lock_guard g(h.m);
  std::erase_if(h.by_snapshot, [](const auto& kv) { return kv.first.expired(); });
  // Two first calls may both compute; the first stored answer is the one every caller shares.
  return h.by_snapshot.try_emplace(s, answer).first->second;
}

std::shared_ptr<const Json> history(Engine& e) {
  e.ensure_built();
  return history(e, e.state());
}

// ---- Reference day and periods ------------------------------------------------------------------

std::optional<std::size_t> day_ref(const Json& hist) {
  const Json& rows = hist.at("series");
  const std::size_t n = rows.size();
  if (n < 2) return std::nullopt;
  const Json& last = rows[n - 1].at("total");
  for (std::size_t i = n - 1; i-- > 0;)
    if (rows[i].at("total") != last) return i;
  return std::nullopt;
}

std::optional<bool> day_is_today(const Published& s, std::optional<std::size_t> prev_i) {
  if (!prev_i || !s.index) return std::nullopt;
  return *prev_i + 2 == s.index->size();
}

std::pair<double, double> day_move(const DaySeries* values, const std::vector<Leg>& legs, const Calendar& idx,
                                   std::size_t prev_i) {
  const double value = at_or0(values, idx.size() - 1);
  const double prev = at_or0(values, prev_i);
  const Day since = idx.day_at(prev_i);
  double flows = 0.0, added = 0.0;
  for (const auto& [day, amount] : legs) {
    if (day <= since) continue;
    flows += amount;
    if (amount > 0) added += amount;
  }
  return {value - prev - flows, prev + added};
}

std::pair<double, double> component_day(const Component& c, const Calendar& idx, std::size_t prev_i) {
  return day_move(c.value_eur.get(), c.flow_legs, idx, prev_i);
}

PeriodStarts period_starts(const Calendar& idx) {
  const Day end = idx.last;
  const std::chrono::year_month_day ymd{end};
  const std::array<Day, PERIOD_KEYS.size()> anchors{
      end - std::chrono::days{7},
      series::add_months(end, -1),
      series::add_months(end, -3),
      series::add_months(end, -6),
      series::make_day(static_cast<int>(ymd.year()) - 1, 12, 31),
      series::add_years(end, -1),
  };
  PeriodStarts out{};
  const long n = static_cast<long>(idx.size());
  for (std::size_t k = 0; k < anchors.size(); ++k) {
    const long pos = std::min<long>((anchors[k] - idx.first).count(), n - 1);
    if (pos >= 0 && pos < n - 1) out[k] = static_cast<std::size_t>(pos);
  }
  return out;
}

Json day_pct(double change, double basis) {
  if (std::fabs(basis) > 1) return rnum(change / basis, 4);
  return nullptr;
}

// ---- Native-currency view -----------------------------------------------------------------------

std::shared_ptr<const std::vector<double>> native_rates(const Engine& e, const Published& s, const std::string& ccy,
                                                        NativeRates& cache) {
  if (auto it = cache.find(ccy); it != cache.end()) return it->second;
  std::shared_ptr<const std::vector<double>> out;
  try {
    const Calendar& idx = *s.index;
    const std::size_t n = idx.size();
    std::vector<double> rate(n, 1.0);
    if (ccy != s.base) {
      // units per EUR of a currency on the calendar; EUR itself is 1 on every day
      auto per_eur = [&](const std::string& code) {
        if (code == "EUR") return std::vector<double>(n, 1.0);
        DaySeries a = align_to_calendar(e.services().fx_series(code), idx);
        std::vector<double> v(n, series::MISSING);
        for (std::size_t i = 0; i < n && i < a.size(); ++i) v[i] = a[i];
        return v;
      };
      const std::vector<double> unit = per_eur(ccy), base = per_eur(s.base);
      for (std::size_t i = 0; i < n; ++i) rate[i] = base[i] / unit[i];
    }
    for (double& r : rate)
      if (!(std::isfinite(r) && r > 0)) r = series::MISSING;
    std::optional<double> carry;
    for (double& r : rate) {
      if (!series::is_missing(r)) carry = r;
      else if (carry) r = *carry;
    }
    auto first = std::find_if(rate.begin(), rate.end(), [](double r) { return !series::is_missing(r); });
    if (first != rate.end()) {
      std::fill(rate.begin(), first, *first);
      out = std::make_shared<const std::vector<double>>(std::move(rate));
    }
  } catch (const std::exception& ex) {
    // one currency without rates costs its holdings their native figures, never the page
    logger()->warn("no native-currency rates for {}: {}", ccy, ex.what());
    out = nullptr;
  }
  cache[ccy] = out;
  return out;
}

std::optional<NativeView> native_view(const Engine& e, const Published& s, const Component& c,
                                      std::optional<std::size_t> prev_i, const PeriodStarts& pstarts,
                                      NativeRates& cache) {
  auto rates = native_rates(e, s, c.currency, cache);
  if (!rates || !c.qty || !c.price_native) return std::nullopt;
  const Calendar& idx = *s.index;
  const std::size_t n = idx.size();
  std::vector<double> values(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    double v = at_or0(c.qty.get(), i) * (i < c.price_native->size() ? (*c.price_native)[i] : series::MISSING);
    values[i] = std::isnan(v) ? 0.0 : v;
  }
  std::vector<Leg> legs;
  legs.reserve(c.flow_legs.size());
  for (const auto& [day, amount] : c.flow_legs) {
    std::size_t i = day < idx.first ? 0 : std::min<std::size_t>(static_cast<std::size_t>((day - idx.first).count()), n - 1);
    legs.emplace_back(day, amount / (*rates)[i]);
  }
  NativeView nv;
  nv.currency = c.currency;
  nv.value = values[n - 1];
  for (const auto& [d, a] : legs) {
    nv.flows -= a;
    if (a > 0) nv.invested += a;
  }
  for (std::size_t k = 0; k < PERIOD_KEYS.size(); ++k) {
    if (!pstarts[k]) continue;
    const Day since = idx.day_at(*pstarts[k]);
    std::array<double, 3> p{values[*pstarts[k]], 0.0, 0.0};
    for (const auto& [d, a] : legs) {
      if (d <= since) continue;
      p[1] -= a;
      if (a > 0) p[2] += a;
    }
    nv.period[k] = p;
  }
  if (prev_i) {
    DaySeries vs(idx.first, values);
    nv.day = day_move(&vs, legs, idx, *prev_i);
  }
  nv.rate = (*rates)[n - 1];
  return nv;
}

Json native_figures(const std::optional<NativeView>& nv, bool carried) {
  if (!nv) return nullptr;
  const bool day = !carried && nv->day.has_value();
  Json out = Json::object();
  out["currency"] = nv->currency;
  out["rate"] = rnum(nv->rate, 8);
  out["dayChange"] = day ? rnum(nv->day->first, 2) : Json(nullptr);
  out["dayChangePct"] = day ? day_pct(nv->day->first, nv->day->second) : Json(nullptr);
  out["dayBasis"] = day ? rnum(nv->day->second, 2) : Json(nullptr);
  Json periods = Json::object();
  for (std::size_t k = 0; k < PERIOD_KEYS.size(); ++k) {
    const std::string key(PERIOD_KEYS[k]);
    if (!day || !nv->period[k]) {
      periods[key] = nullptr;
      continue;
    }
    const auto& [start, outf, added] = *nv->period[k];
    const double change = nv->value - start + outf, basis = start + added;
    Json p = Json::object();
    p["amount"] = rnum(change, 2);
    p["pct"] = basis > 1 ? rnum(change / basis, 4) : Json(nullptr);
    p["basis"] = rnum(basis, 2);
    periods[key] = std::move(p);
  }
  out["periodChanges"] = std::move(periods);
  const double pl = parsers::round_to(nv->value + nv->flows, 2);
  out["pl"] = num(pl);
  out["returnPct"] = nv->invested > 1 ? rnum(pl / nv->invested, 4) : Json(nullptr);
  return out;
}

}  // namespace app::divuruvav::views
