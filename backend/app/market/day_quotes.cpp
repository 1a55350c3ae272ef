#include "app/market/day_quotes.hpp"

#include <cmath>
#include <mutex>

#include "app/compat/numbers.hpp"
#include "app/market/day_bars.hpp"
#include "app/market/fx.hpp"
#include "app/market/history.hpp"
#include "app/market/symbols.hpp"

namespace app::market {

namespace {

using compat::dates::DateTime;
using compat::numbers::round;
using nlohmann::ordered_json;

std::mutex access_lock;
std::shared_ptr<const MetricsAccess> installed_access;

std::shared_ptr<const MetricsAccess> metrics_access() {
  std::lock_guard l(access_lock);
  return installed_access;
}

std::optional<double> number_of(const ordered_json& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end() || !it->is_number()) return std::nullopt;
  const double v = it->get<double>();
  return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
}

// The wall clock of an instant at a fixed UTC offset.
DateTime at_offset(std::chrono::sys_time<compat::dates::Micros> t, compat::dates::Micros offset) {
  DateTime out;
  out.wall = std::chrono::local_time<compat::dates::Micros>{t.time_since_epoch() + offset};
  out.offset = offset;
  return out;
}

}  // namespace

ordered_json DayQuote::to_json() const {
  ordered_json out;
  out["price"] = price;
  out["prevClose"] = prevClose;
  out["change"] = change;
  out["changePct"] = changePct;
  out["date"] = date ? ordered_json(*date) : ordered_json();
  out["asOf"] = asOf ? ordered_json(*asOf) : ordered_json();
  out["source"] = source;
  return out;
}

void set_metrics_access(MetricsAccess access) {
  std::lock_guard l(access_lock);
  installed_access = std::make_shared<const MetricsAccess>(std::move(access));
}

std::optional<int> _bar_minutes(const std::optional<std::string>& interval) {
  if (!interval) return std::nullopt;
  if (*interval == "5m") return 5;
  if (*interval == "15m") return 15;
  if (*interval == "30m") return 30;
  if (*interval == "1h") return 60;
  return std::nullopt;
}

DayQuote _day_payload(double last, double prev, std::optional<std::string> day, std::optional<double> as_of,
                      std::string source, std::optional<double> pct) {
  DayQuote q;
  q.price = round(last, 4);
  q.prevClose = round(prev, 4);
  q.change = round(last - prev, 4);
  q.changePct = pct ? *pct : round((last / prev - 1) * 100, 4);
  q.date = std::move(day);
  if (as_of && *as_of != 0.0 && std::isfinite(*as_of)) q.asOf = static_cast<std::int64_t>(std::trunc(*as_of));
  q.source = std::move(source);
  return q;
}

std::optional<DayQuote> day_quote(const std::string& symbol) {
  if (_unfetchable(symbol)) return std::nullopt;
  auto bars = get_day_bars({symbol});
  if (auto it = bars.find(symbol); it != bars.end()) {
    const DayBar& b = it->second;
    if (b.last && b.prev && *b.last != 0.0 && *b.prev != 0.0)
      return _day_payload(*b.last, *b.prev, b.day, b.stamp, "bars");
  }

  auto access = metrics_access();
  if (!access || !access->cached_at_locked || !access->get_metrics) return std::nullopt;
  std::optional<double> cached_at;
  {
    std::lock_guard l(_lock());
    cached_at = access->cached_at_locked(symbol);
  }
  if (!cached_at) return std::nullopt;
  const ordered_json m = access->get_metrics(symbol);
  if (!m.is_object()) return std::nullopt;
  const auto price = number_of(m, "price");
  const auto pct = number_of(m, "regularMarketChangePercent");
  if (!price || *price == 0.0 || !pct || *pct <= -100) return std::nullopt;
  double rate = 1.0;
  if (auto it = m.find("originalCurrency"); it != m.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
    auto r = usd_rate(it->get<std::string>());
    if (!r || *r == 0.0) return std::nullopt;
    rate = *r;
  }
  const double last = *price / rate;
  std::optional<double> stamp;
  {
    std::lock_guard l(_lock());
    if (access->quote_stamp_locked) stamp = access->quote_stamp_locked(symbol);
  }
  if (!stamp) stamp = cached_at;
  return _day_payload(last, last / (1 + *pct / 100), std::nullopt, stamp, "quote", *pct);
}

ordered_json with_day_quote(const ordered_json& m, const std::string& symbol) {
  auto q = day_quote(symbol);
  if (!q) return m;
  ordered_json out;
  if (q->source == "quote") {
    out = m;
  } else {
    auto access = metrics_access();
    if (access && access->overlay) {
      out = access->overlay(m, q->price, q->changePct);
    } else {
      out = m;
      out["currentPrice"] = q->price;
      out["regularMarketPrice"] = q->price;
      out["regularMarketChangePercent"] = q->changePct;
    }
  }
  out["dayQuote"] = q->to_json();
  return out;
}

bool _session_ended(const IntradaySeries& series, const DateTime& last_ts) {
  const auto day = last_ts.date();
  for (auto it = series.rbegin(); it != series.rend(); ++it) {
    auto ts = compat::dates::parse_iso_datetime(it->date);
    if (!ts) return false;
    if (ts->date() == day) continue;
    if (!ts->offset || !last_ts.offset) return false;
    return at_offset(ts->utc(), *last_ts.offset).time_of_day() == last_ts.time_of_day();
  }
  return false;
}

IntradaySeries with_live_tail(const IntradaySeries& series, const std::optional<DayQuote>& day,
                              const std::optional<std::string>& interval) {
  if (series.empty() || !day || !day->asOf || *day->asOf == 0 || !day->date || day->date->empty()) return series;
  const auto minutes = _bar_minutes(interval);
  if (!minutes) return series;
  const auto last_bar = compat::dates::parse_iso_datetime(series.back().date);
  if (!last_bar || !last_bar->offset) return series;
  const auto offset = *last_bar->offset;
  const DateTime fetched =
      at_offset(std::chrono::sys_time<compat::dates::Micros>{std::chrono::seconds{*day->asOf}}, offset);
  const auto bar_end = last_bar->wall + std::chrono::minutes{*minutes};
  if (!(last_bar->wall < fetched.wall) || fetched.wall > bar_end + std::chrono::seconds{300}) return series;
  if (compat::dates::isoformat(last_bar->date()) != *day->date || compat::dates::isoformat(fetched.date()) != *day->date)
    return series;
  if (round(series.back().price, 4) == day->price) return series;
  if (_session_ended(series, *last_bar)) return series;
  DateTime point;
  point.wall = std::min(fetched.wall, bar_end);
  point.offset = offset;
  IntradaySeries out = series;
  out.push_back({compat::dates::isoformat(point, 'T', compat::dates::Timespec::Seconds), day->price});
  return out;
}

ordered_json get_long_history(const std::string& symbol) {
  ordered_json out;
  out["series"] = ordered_json::array();
  Frame df = get_history(symbol, _LONG_START);
  if (frame_empty(df) || !df->has_column(COL_CLOSE)) return out;
  const auto close = df->column(COL_CLOSE);
  const auto days = df->days();
  std::vector<std::size_t> rows;
  rows.reserve(close.size());
  for (std::size_t i = 0; i < close.size(); ++i)
    if (!series::is_missing(close[i])) rows.push_back(i);
  const std::size_t n_old = rows.size() > _LONG_DAILY_KEEP ? rows.size() - _LONG_DAILY_KEEP : 0;
  const std::size_t step = n_old > _LONG_OLD_CAP ? (n_old + _LONG_OLD_CAP - 1) / _LONG_OLD_CAP : 1;
  auto& pts = out["series"];
  for (std::size_t k = 0; k < rows.size(); ++k) {
    if (k < n_old && k % step != 0) continue;
    const std::size_t i = rows[k];
    pts.push_back({{"date", series::format_day(days[i])}, {"price", round(close[i], 4)}});
  }
  return out;
}

}  // namespace app::market
