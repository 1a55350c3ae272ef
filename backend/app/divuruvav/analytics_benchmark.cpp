#include "app/divuruvav/analytics_benchmark.hpp"

#include <cmath>

#include "app/compat/numbers.hpp"
#include "app/divuruvav/analytics_memo.hpp"
#include "app/series/calendar.hpp"

namespace app::divuruvav {

namespace {

constexpr std::size_t BENCH_STARTS_KEPT = 8;

double rnd(double v, int n) { return compat::numbers::round(v, n) + 0.0; }

}  // namespace

Json benchmark_answer(const Engine::TwrInputs& in, const DaySeries& cash, const PriceSeries& price,
                      const std::string& start) {
  const DaySeries& V = in.V;
  const DaySeries& F = in.F;
  const std::size_t n = V.size();
  const Day first = V.first_day(), last = V.last_day();
  Day start_ts = in.start;
  double seed = 0.0;
  if (!start.empty()) {
    const auto s = series::parse_day(start).value_or(in.start);
    if (s > in.start) {
      start_ts = std::min(s, last);
      const std::size_t i = static_cast<std::size_t>((start_ts - first).count());
      const double c = i < cash.size() ? cash[i] : 0.0;
      seed = V[i] + (std::isnan(c) ? 0.0 : c);
      if (std::isnan(seed) || seed < 0) seed = 0.0;
    }
  }
  auto price_on = [&](Day d) { return price.values.at(d); };
  double units = 0.0, base = 0.0;
  bool seeded = false;
  Json rows = Json::array();
  for (std::size_t i = 0; i < n; ++i) {
    const Day d = V.day_at(i);
    double f = i < F.size() && !std::isnan(F[i]) ? F[i] : 0.0;
    const double p = price_on(d);
    const Day back_day = series::add_years(d, -1);
    double p0 = back_day < first ? series::MISSING : price_on(back_day);
    if (price.since && back_day < *price.since) p0 = series::MISSING;
    const Json r12 = p > 0 && p0 > 0 ? Json(rnd((p / p0 - 1.0) * 100.0, 2)) : Json(nullptr);
    const std::string ds = series::format_day(d);
    if (d < start_ts || !(p > 0)) {
      rows.push_back(Json{{"date", ds}, {"value", nullptr}, {"ret", nullptr}, {"ret12m", r12}});
      continue;
    }
    if (!seeded) {
      seeded = true;
      base = p;
      if (seed > 0) {
        units = seed / p;
        f = 0.0;
      }
    }
    if (f != 0.0) units = std::max(0.0, units + f / p);
    rows.push_back(Json{{"date", ds},
                        {"value", rnd(units * p, 2)},
                        {"ret", rnd((p / base - 1.0) * 100.0, 2)},
                        {"ret12m", r12}});
  }
  Json out{{"series", std::move(rows)}};
  if (price.since) out["since"] = series::format_day(*price.since);
  return out;
}

std::shared_ptr<const Json> benchmark(Engine& e, const std::string& symbol, const std::optional<std::string>& start) {
  const std::string s = chart_start(e, start);
  const std::string key = symbol + '\x1f' + s;
  if (auto hit = memo_get(e, "bench", key, MemoLife::Quotes)) return hit;
  const MemoStamp stamp = memo_stamp(e);
  static const auto empty = std::make_shared<const Json>(Json{{"series", Json::array()}});
  auto in = e._twr_inputs();
  if (!in || !acceptable_price_symbol(symbol)) return std::make_shared<const Json>(*empty);
  auto price = price_base(e, symbol);
  if (!price) return std::make_shared<const Json>(*empty);
  const Snapshot snap = e.state();
  const DaySeries cash = snap->cash_eur ? *snap->cash_eur : DaySeries();
  auto out = std::make_shared<const Json>(benchmark_answer(*in, cash, *price, s));
  memo_put(e, "bench", key, MemoLife::Quotes, stamp, out,
           s.empty() ? std::nullopt : std::optional<MemoGroup>(MemoGroup{symbol, BENCH_STARTS_KEPT}));
  return out;
}

std::vector<std::pair<std::string, std::optional<double>>> benchmark_line(Engine& e, const std::string& symbol) {
  std::vector<std::pair<std::string, std::optional<double>>> out;
  const auto b = benchmark(e, symbol);
  for (const Json& row : (*b)["series"])
    out.emplace_back(row["date"].get<std::string>(),
                     row["value"].is_null() ? std::nullopt : std::optional<double>(row["value"].get<double>()));
  return out;
}

std::vector<std::pair<std::string, double>> value_history(Engine& e) {
  e.ensure_built();
  const Snapshot s = e.state();
  std::vector<std::pair<std::string, double>> out;
  if (!s->index) return out;
  const DaySeries V = e._securities_value();
  const Calendar& cal = *s->index;
  for (std::size_t i = 0; i < cal.size(); ++i) {
    const Day d = cal.day_at(i);
    double v = V.at(d);
    double c = s->cash_eur ? s->cash_eur->at(d) : 0.0;
    out.emplace_back(series::format_day(d), rnd((std::isnan(v) ? 0.0 : v) + (std::isnan(c) ? 0.0 : c), 2));
  }
  return out;
}

}  // namespace app::divuruvav
