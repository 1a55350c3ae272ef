#include "app/divuruvav/analytics_holdings.hpp"

#include <cmath>
#include <set>

#include "app/compat/numbers.hpp"
#include "app/divuruvav/analytics_benchmark.hpp"
#include "app/divuruvav/analytics_memo.hpp"
#include "app/divuruvav/analytics_prices.hpp"
#include "app/divuruvav/risk_returns.hpp"
#include "app/series/calendar.hpp"

namespace app::divuruvav {

namespace {

bool placeholder(const std::string& s) { return s.starts_with(UNPRICED) || s.starts_with(MANUAL); }

}  // namespace

Json level_marks(Engine& e, long rows) {
  e.ensure_built();
  const Snapshot s = e.state();
  const std::size_t n = static_cast<std::size_t>(std::max(2L, rows));
  Json dates = Json::array(), total = Json::array();
  if (s->index) {
    const Calendar& cal = *s->index;
    for (std::size_t i = cal.size() > n ? cal.size() - n : 0; i < cal.size(); ++i)
      dates.push_back(series::format_day(cal.day_at(i)));
  }
  const auto hist = value_history(e);
  for (std::size_t i = hist.size() > n ? hist.size() - n : 0; i < hist.size(); ++i) total.push_back(hist[i].second);
  Json values = Json::object(), prices = Json::object();
  for (const auto& [key, c] : s->components) {
    const std::string& sym = key.second;
    if (c->value_eur) {
      const auto v = c->value_eur->values();
      std::vector<double> tail(v.end() - static_cast<long>(std::min(n, v.size())), v.end());
      if (!values.contains(sym)) {
        values[sym] = tail;
      } else {
        Json& have = values[sym];
        const std::size_t m = std::min(have.size(), tail.size());
        Json summed = Json::array();
        for (std::size_t i = 0; i < m; ++i) summed.push_back(have[i].get<double>() + tail[i]);
        have = std::move(summed);
      }
    }
    if (prices.contains(sym) || c->estimated || !c->price_native || !c->price_obs_days || placeholder(sym)) continue;
    const auto& obs = *c->price_obs_days;
    Json pts = Json::array();
    for (std::size_t i = obs.size() > n ? obs.size() - n : 0; i < obs.size(); ++i) {
      const double p = c->price_native->at(obs[i]);
      if (!std::isnan(p)) pts.push_back(Json::array({series::format_day(obs[i]), p}));
    }
    if (!pts.empty()) prices[sym] = Json{{"currency", c->currency}, {"points", std::move(pts)}};
  }
  return Json{{"base", s->base}, {"dates", std::move(dates)}, {"total", std::move(total)},
              {"values", std::move(values)}, {"prices", std::move(prices)}};
}

std::shared_ptr<const Json> holdings_drawdowns(Engine& e, long days) {
  days = std::max(0L, days);
  const std::string key = std::to_string(days);
  if (auto hit = memo_get(e, "drawdowns", key, MemoLife::Quotes)) return hit;
  e.ensure_built();
  const MemoStamp stamp = memo_stamp(e);
  Json out = Json::object();
  for (const auto& [k, c] : stamp.snap->components) {
    const std::string& sym = k.second;
    if (out.contains(sym)) continue;
    if (placeholder(sym)) {
      out[sym] = nullptr;
      continue;
    }
    const auto p = price_base(e, sym);
    const auto dd = p ? window_extreme(&p->values, days, "high") : std::nullopt;
    if (!dd) {
      out[sym] = nullptr;
      continue;
    }
    out[sym] = Json{{"pct", dd->pct},
                    {"peak", series::format_day(dd->at)},
                    {"peakPrice", compat::numbers::round(dd->value, 6) + 0.0}};
  }
  auto answer = std::make_shared<const Json>(std::move(out));
  memo_put(e, "drawdowns", key, MemoLife::Quotes, stamp, answer);
  return answer;
}

std::shared_ptr<const Json> first_held_dates(Engine& e) {
  if (auto hit = memo_get(e, "first_held", "", MemoLife::Build)) return hit;
  e.ensure_built();
  // Stored under the same epoch test as every other slot: an answer from before a rebuild that was
  // published meanwhile is handed back but not kept.
  const MemoStamp stamp = memo_stamp(e);
  std::vector<std::string> order;
  std::map<std::string, std::vector<double>> qty;
  std::map<std::string, Day> first_of;
  for (const auto& [k, c] : stamp.snap->components) {
    const std::string& sym = k.second;
    if (!qty.contains(sym)) order.push_back(sym);
    if (!c->qty) {
      qty[sym];
      continue;
    }
    auto& acc = qty[sym];
    const DaySeries& q = *c->qty;
    if (acc.empty()) first_of[sym] = q.first_day();
    const Day f = first_of[sym];
    const std::size_t off = static_cast<std::size_t>(std::max(0L, static_cast<long>((q.first_day() - f).count())));
    if (acc.size() < off + q.size()) acc.resize(off + q.size(), 0.0);
    for (std::size_t i = 0; i < q.size(); ++i)
      if (!std::isnan(q[i])) acc[off + i] += q[i];
  }
  Json out = Json::object();
  for (const std::string& sym : order) {
    const auto& acc = qty[sym];
    for (std::size_t i = 0; i < acc.size(); ++i)
      if (std::fabs(acc[i]) > 1e-09) {
        out[sym] = series::format_day(first_of[sym] + std::chrono::days{static_cast<long>(i)});
        break;
      }
  }
  auto answer = std::make_shared<const Json>(std::move(out));
  memo_put(e, "first_held", "", MemoLife::Build, stamp, answer);
  return answer;
}

}  // namespace app::divuruvav
