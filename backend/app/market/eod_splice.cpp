#include "app/market/eod_splice.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "app/core/bg.hpp"
#include "app/compat/numbers.hpp"
#include "app/market/eod_feed.hpp"
#include "app/market/history.hpp"
#include "app/market/quote_client.hpp"
#include "app/market/store.hpp"

namespace app::market {

namespace {

using series::Day;
using series::DatedTable;

const Fetch& provider_fetch() {
  static const Fetch f = [](const std::string& s, const std::string& st) { return _fetch_history(s, st); };
  return f;
}
const Fetch& shadow_fetch() {
  static const Fetch f = [](const std::string& s, const std::string& st) { return _fetch_history_shadow(s, st); };
  return f;
}
const Fetch& ms_fetch() {
  static const Fetch f = [](const std::string& s, const std::string& st) { return _fetch_history_ms(s, st); };
  return f;
}

Day day_of_text(const std::string& start) {
  auto d = series::parse_day(start);
  if (!d) throw std::invalid_argument("start is not an ISO day: " + start);
  return *d;
}

// The rows of `t` strictly before `d`.
Frame rows_before(const Frame& t, Day d) {
  if (frame_empty(t)) return t;
  return series::publish(series::slice(*t, std::nullopt, d - std::chrono::days{1}));
}

void queue_comparison(const std::shared_ptr<EodFeed>& feed, const std::string& symbol, const Frame& served,
                      const std::string& mode) {
  bg::submit(
      "shadow_compare",
      [feed](const std::string& s, const Frame& f, const std::string& m) { feed->shadow_compare(s, f, m); },
      symbol, served, mode);
}

bool split_in(const RawEod& raw) {
  if (raw.empty() || !raw.rows->has_column("split_factor")) return false;
  for (double v : raw.rows->column("split_factor"))
    if (!series::is_missing(v) && v != 1.0 && v != 0.0) return true;
  return false;
}

}  // namespace

const Fetch& _history_fetcher(const std::string& symbol) {
  if (bg::in_warm_origin()) return provider_fetch();
  auto feed = eod_feed();
  const std::string m = feed ? feed->mode() : "off";
  if (m == "off" || !feed->to_ms_symbol(symbol)) return provider_fetch();
  if (m == "shadow") return shadow_fetch();
  if (m == "live" && feed->covers(symbol) != std::optional<bool>(false)) return ms_fetch();
  return provider_fetch();
}

Day _ms_floor() { return series::add_years(clock().today(), -10) + std::chrono::days{30}; }

Frame _ms_fallback(const std::string& symbol, const std::string& start, const std::string& reason,
                   const std::string& refused) {
  std::string logged = refused;
  if (refused.empty()) {
    MS_FALLBACKS().inc({reason});
    logged = reason;
  }
  log()->info("[market] {}: marketstack fallback ({})", symbol, logged);
  return _fetch_history(symbol, start);
}

Frame _join_history(const Frame& older, const Frame& newer, Day boundary) {
  static const DatedTable none;
  const DatedTable* parts[] = {older ? older.get() : &none, newer ? newer.get() : &none};
  DatedTable joined = series::concat(parts);
  if (!joined.has_text()) return series::publish(std::move(joined));
  // Actions are kept from the side of the boundary they belong to.
  std::vector<std::string> text(joined.text().begin(), joined.text().end());
  const auto days = joined.days();
  const std::size_t n_older = parts[0]->size();
  bool any = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool keep = i < n_older ? days[i] < boundary : days[i] >= boundary;
    if (!keep) text[i].clear();
    any = any || !text[i].empty();
  }
  std::vector<DatedTable::Column> cols;
  for (const auto& name : joined.column_names()) {
    auto c = joined.column(name);
    cols.push_back({name, std::vector<double>(c.begin(), c.end())});
  }
  std::vector<Day> d(days.begin(), days.end());
  return series::publish(any ? DatedTable(std::move(d), std::move(cols), std::move(text))
                             : DatedTable(std::move(d), std::move(cols)));
}

Frame _ms_splice_tail(const Frame& cached, const Frame& tail) {
  if (frame_empty(tail) || frame_empty(cached)) return nullptr;
  if (!cached->has_column(COL_CLOSE) || !tail->has_column(COL_CLOSE)) return nullptr;
  const auto srv = cached->column(COL_CLOSE);
  const auto msc = tail->column(COL_CLOSE);
  const auto cd = cached->days();
  const auto td = tail->days();
  bool shared = false;
  double worst = -1.0;
  for (std::size_t i = 0, j = 0; i < cd.size() && j < td.size();) {
    if (cd[i] < td[j]) {
      ++i;
    } else if (td[j] < cd[i]) {
      ++j;
    } else {
      shared = true;
      const double dev = std::fabs(msc[j] - srv[i]) / std::fabs(srv[i]);
      if (std::isfinite(dev)) worst = std::max(worst, dev);
      ++i;
      ++j;
    }
  }
  if (!shared || worst < 0 || worst > _MS_SEAM_RTOL) return nullptr;
  const Day first = td.front();
  return _join_history(rows_before(cached, first), tail, first);
}

Frame _ms_backfill(const std::string& symbol, const std::string& start, const Frame& frame, const Frame& cached) {
  const Day ms_min = frame->days().front();
  Frame older;
  if (!frame_empty(cached) && cached->days().front() <= day_of_text(start)) {
    older = cached;
  } else {
    try {
      older = _fetch_history(symbol, start);
    } catch (const std::exception& e) {
      log()->warn("[market] {}: pre-window backfill fetch failed ({}); serving the marketstack window", symbol,
                  e.what());
      return frame;
    }
  }
  if (frame_empty(older) || !older->has_column(COL_CLOSE) || !frame->has_column(COL_CLOSE)) return frame;

  double base = series::MISSING, joined = series::MISSING;
  const auto oc = older->column(COL_CLOSE);
  const auto fc = frame->column(COL_CLOSE);
  const auto od = older->days();
  const auto fd = frame->days();
  bool found = false;
  for (std::size_t i = 0, j = 0; i < od.size() && j < fd.size();) {
    if (od[i] < fd[j]) {
      ++i;
    } else if (fd[j] < od[i]) {
      ++j;
    } else {
      base = oc[i];
      joined = fc[j];
      found = true;
      break;
    }
  }
  if (!found) {
    auto it = std::lower_bound(od.begin(), od.end(), ms_min);
    if (it == od.begin()) return frame;
    base = oc[static_cast<std::size_t>(it - od.begin()) - 1];
    joined = fc[0];
  }
  if (series::is_missing(base) || base == 0.0 || series::is_missing(joined)) return frame;
  const double ratio = joined / base;
  Frame segment = rows_before(older, ms_min);
  if (frame_empty(segment)) return frame;
  if (std::fabs(ratio - 1.0) > _MS_BACKFILL_RTOL) {
    DatedTable scaled = *segment;
    for (const char* name : {COL_CLOSE, COL_CLOSE_UNADJ, COL_CLOSE_TR}) {
      if (!scaled.has_column(name)) continue;
      auto c = scaled.column(name);
      std::vector<double> v(c.begin(), c.end());
      for (double& x : v) x *= ratio;
      scaled = scaled.with_column(name, std::move(v));
    }
    segment = series::publish(std::move(scaled));
    const std::string at = series::format_day(ms_min);
    const std::string r = compat::numbers::format_fixed(ratio, 4);
    log()->warn("[market] {}: marketstack/backfill level step at {} (ratio {}) \u2014 chaining the older segment "
                "onto the marketstack level",
                symbol, at, r);
    if (auto feed = eod_feed())
      feed->deviation("backfill", symbol,
                      "marketstack/backfill level step at " + at + " (ratio " + r +
                          "); older segment chained onto the marketstack level");
  }
  return _join_history(segment, frame, ms_min);
}

Frame _fetch_history_shadow(const std::string& symbol, const std::string& start) {
  Frame df = _fetch_history(symbol, start);
  if (auto feed = eod_feed()) queue_comparison(feed, symbol, df, "shadow");
  return df;
}

Frame _fetch_history_ms(const std::string& symbol, const std::string& start, bool full) {
  auto feed = eod_feed();
  std::optional<std::string> ms_sym = feed ? feed->to_ms_symbol(symbol) : std::nullopt;
  if (!ms_sym || ms_sym->empty()) return _fetch_history(symbol, start);
  const Day start_ts = day_of_text(start);

  Frame cached = full ? nullptr : peek_history(symbol);
  if (auto why = history_suspect(cached.get())) {
    log()->warn("[market] {}: cached history is suspect ({}) \u2014 rebuilding the marketstack window", symbol, *why);
    feed->deviation("cache_suspect", symbol,
                    "cached history rejected (" + *why + "); window rebuilt from the feed instead of spliced");
    cached = nullptr;
  }

  if (!frame_empty(cached) && cached->days().front() <= start_ts) {
    const Day tail_from =
        std::max(cached->days().back() - std::chrono::days{_MS_TAIL_OVERLAP_DAYS}, start_ts);
    RawEod raw_tail = feed->fetch_eod(*ms_sym, series::format_day(tail_from));
    if (raw_tail.empty()) return _ms_fallback(symbol, start, "outage_or_empty", raw_tail.refused);
    if (!split_in(raw_tail)) {
      if (Frame merged = _ms_splice_tail(cached, feed->derive_frame(raw_tail, symbol))) {
        queue_comparison(feed, symbol, merged, "live");
        return merged;
      }
    }
  }

  RawEod raw = feed->fetch_eod(*ms_sym, series::format_day(std::max(start_ts, _ms_floor())));
  Frame frame = raw.empty() ? nullptr : feed->derive_frame(raw, symbol);
  if (frame_empty(frame)) return _ms_fallback(symbol, start, "uncovered_or_outage", raw.refused);
  if (start_ts < series::add_business_days(frame->days().front(), -_MS_BACKFILL_GAP_BDAYS))
    frame = _ms_backfill(symbol, start, frame, cached);
  return frame;
}

}  // namespace app::market
