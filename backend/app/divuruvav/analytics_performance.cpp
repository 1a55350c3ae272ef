#include "app/divuruvav/analytics_performance.hpp"

#include <cmath>

#include "app/compat/numbers.hpp"
#include "app/series/calendar.hpp"

namespace app::divuruvav {

namespace {

double rnd(double v, int n) { return compat::numbers::round(v, n) + 0.0; }

Json pct(std::optional<double> v) {
  if (!v || std::isnan(*v)) return nullptr;
  return rnd(*v * 100.0, 2);
}

Json frac(std::optional<double> v, int n = 4) {
  if (!v || !std::isfinite(*v)) return nullptr;
  return rnd(*v, n);
}

long days_between(Day a, Day b) { return static_cast<long>((b - a).count()); }

bool is_month_end(Day d) { return series::month_end(d) == d; }

// Each position takes the value of the latest anchor on or before it that has one.
std::vector<std::optional<double>> lay_on_days(std::size_t n, const std::vector<std::size_t>& anchors,
                                               const std::vector<std::optional<double>>& values, std::size_t from) {
  std::vector<std::optional<double>> out(n);
  std::optional<double> cur;
  std::size_t a = 0;
  for (std::size_t i = from; i < n; ++i) {
    while (a < anchors.size() && anchors[a] == i) {
      if (values[a]) cur = values[a];
      ++a;
    }
    out[i] = cur;
  }
  return out;
}

}  // namespace

std::optional<Day> parse_start_day(std::string_view text) {
  if (text.size() > 10 && (text[10] == 'T' || text[10] == ' ')) text = text.substr(0, 10);
  return series::parse_day(text);
}

Json performance_history(const std::optional<Engine::TwrInputs>& in, const std::optional<std::string>& start) {
  Json empty = {{"series", Json::array()}};
  if (!in || in->V.empty()) return empty;
  const DaySeries& V = in->V;
  const DaySeries& F = in->F;
  const DaySeries& r = in->r;
  const std::size_t n = V.size();
  const Day first = V.first_day();
  const Day last = V.last_day();
  const Day first_flow = in->start;
  auto Vat = [&](std::size_t i) { return V[i]; };
  auto Fat = [&](std::size_t i) { return i < F.size() && !std::isnan(F[i]) ? F[i] : 0.0; };

  // Start day in effect and the holdings' value on it.
  Day start_ts = first_flow;
  double seed = 0.0;
  if (start && !start->empty()) {
    if (auto want = parse_start_day(*start)) {
      if (*want > first_flow) {
        start_ts = *want > last ? last : *want;
        const double v = Vat(static_cast<std::size_t>(days_between(first, start_ts)));
        if (std::isnan(v) || v <= 0.0) {
          start_ts = first_flow;
        } else {
          seed = v;
        }
      } else {
        start_ts = *want;
      }
    }
  }

  std::vector<double> wealth(n);
  double w = 1.0;
  for (std::size_t i = 0; i < n; ++i) wealth[i] = w *= 1.0 + r[i];
  const std::size_t sub0 = start_ts <= first ? 0 : static_cast<std::size_t>(days_between(first, start_ts));
  std::vector<double> cum(n);
  const double w_start = seed != 0.0 ? wealth[sub0] : 1.0;
  for (std::size_t i = 0; i < n; ++i) cum[i] = wealth[i] / w_start - 1.0;

  // Flows of the range: the start value first when the range starts after money went in.
  std::vector<CashFlow> flow_list;
  if (seed != 0.0) flow_list.emplace_back(start_ts, -seed);
  std::vector<CashFlow> flows_all;
  for (std::size_t i = 0; i < n; ++i) {
    const double f = Fat(i);
    if (f == 0.0) continue;
    const Day d = V.day_at(i);
    flows_all.emplace_back(d, -f);
    if (seed == 0.0 || d > start_ts) flow_list.emplace_back(d, -f);
  }

  auto anchors_from = [&](std::size_t from) {
    std::vector<std::size_t> a;
    for (std::size_t i = from; i < n; ++i)
      if (is_month_end(V.day_at(i))) a.push_back(i);
    if (a.empty() || a.back() != n - 1) a.push_back(n - 1);
    return a;
  };
  const std::vector<std::size_t> anchors = anchors_from(sub0);

  // Gross inflow for the thin-history rule.
  std::vector<double> inflow(n);
  double run = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const Day d = V.day_at(i);
    double g = std::max(Fat(i), 0.0);
    if (seed != 0.0) {
      if (d <= start_ts) g = 0.0;
      if (d == start_ts) g = seed;
    }
    inflow[i] = run += g;
  }
  const double floor_in = IRR_MIN_INFLOW_FRAC * inflow[n - 1];

  std::vector<std::optional<double>> irr_since, twr_since;
  std::size_t used = 0;
  std::vector<CashFlow> cf;
  for (std::size_t ai : anchors) {
    const Day d = V.day_at(ai);
    const long age = days_between(start_ts, d);
    if (age < ANNUALIZE_MIN_DAYS || (age < IRR_THIN_MAX_DAYS && inflow[ai] < floor_in)) {
      irr_since.emplace_back();
    } else {
      while (used < flow_list.size() && flow_list[used].first <= d) ++used;
      cf.assign(flow_list.begin(), flow_list.begin() + static_cast<long>(used));
      cf.emplace_back(d, Vat(ai));
      irr_since.push_back(xirr(cf));
    }
    const double c = cum[ai];
    if (age >= ANNUALIZE_MIN_DAYS && c > -1.0)
      twr_since.push_back(std::pow(1.0 + c, 365.25 / static_cast<double>(age)) - 1.0);
    else
      twr_since.emplace_back();
  }

  // Trailing twelve months over the whole history.
  const std::size_t ff = static_cast<std::size_t>(days_between(first, first_flow));
  const std::vector<std::size_t> anchors_all = anchors_from(ff);
  std::vector<std::optional<double>> roll_twr, roll_irr;
  for (std::size_t ai : anchors_all) {
    const Day d = V.day_at(ai);
    const Day back = series::add_years(d, -1);
    if (back < first_flow) {
      roll_twr.emplace_back();
      roll_irr.emplace_back();
      continue;
    }
    const std::size_t bi = static_cast<std::size_t>(days_between(first, back));
    const double w0 = wealth[bi], w1 = wealth[ai];
    roll_twr.push_back(w0 > 0 && w1 > 0 ? std::optional<double>(w1 / w0 - 1.0) : std::nullopt);
    cf.clear();
    const double seed12 = Vat(bi);
    if (!std::isnan(seed12) && seed12 > 1.0) cf.emplace_back(back, -seed12);
    for (const auto& p : flows_all)
      if (p.first > back && p.first <= d) cf.push_back(p);
    cf.emplace_back(d, Vat(ai));
    roll_irr.push_back(xirr(cf));
  }

  const auto irr_since_d = lay_on_days(n, anchors, irr_since, sub0);
  const auto twr_since_d = lay_on_days(n, anchors, twr_since, sub0);
  const auto roll_twr_d = lay_on_days(n, anchors_all, roll_twr, 0);
  const auto roll_irr_d = lay_on_days(n, anchors_all, roll_irr, 0);

  Json rows = Json::array();
  for (std::size_t i = sub0; i < n; ++i) {
    Json row;
    row["date"] = series::format_day(V.day_at(i));
    row["twr"] = rnd(cum[i] * 100.0, 2);
    row["irr"] = pct(roll_irr_d[i]);
    row["twrAnnual"] = pct(roll_twr_d[i]);
    row["irrSinceStart"] = pct(irr_since_d[i]);
    row["twrAnnualSinceStart"] = pct(twr_since_d[i]);
    rows.push_back(std::move(row));
  }
  return Json{{"series", std::move(rows)}};
}

Json performance_summary(const std::optional<Engine::TwrInputs>& in) {
  if (!in || in->V.empty())
    return Json{{"startDate", nullptr}, {"years", 0.0},    {"twr", nullptr},     {"twrAnnual", nullptr},
                {"irr", nullptr},       {"flowsIn", 0.0},  {"flowsOut", 0.0},    {"endValue", 0.0}};
  const DaySeries& V = in->V;
  const DaySeries& F = in->F;
  double growth = 1.0;
  for (double x : in->r.values()) growth *= 1.0 + x;
  const double twr = growth - 1.0;
  const Day last = V.last_day();
  const long days = std::max(1L, days_between(in->start, last));
  const double years = static_cast<double>(days) / 365.25;
  const bool annualizable = days >= ANNUALIZE_MIN_DAYS;
  std::optional<double> twr_annual;
  if (annualizable && twr > -1.0) twr_annual = std::pow(1.0 + twr, 1.0 / years) - 1.0;
  double in_sum = 0.0, out_sum = 0.0;
  std::vector<CashFlow> cfs;
  for (std::size_t i = 0; i < F.size(); ++i) {
    const double f = F[i];
    if (std::isnan(f) || f == 0.0) continue;
    if (f > 0) in_sum += f;
    else out_sum += f;
    cfs.emplace_back(F.day_at(i), -f);
  }
  const double end_value = V[V.size() - 1];
  std::optional<double> irr;
  if (annualizable) {
    cfs.emplace_back(last, end_value);
    irr = xirr(cfs);
  }
  return Json{{"startDate", series::format_day(in->start)},
              {"years", rnd(years, 2)},
              {"twr", frac(twr)},
              {"twrAnnual", frac(twr_annual)},
              {"irr", frac(irr)},
              {"flowsIn", rnd(in_sum, 2)},
              {"flowsOut", rnd(-out_sum, 2)},
              {"endValue", std::isfinite(end_value) ? rnd(end_value, 2) : 0.0}};
}

Json performance_history(Engine& e, const std::optional<std::string>& start) {
  return performance_history(e._twr_inputs(), start);
}

Json performance(Engine& e) { return performance_summary(e._twr_inputs()); }

}  // namespace app::divuruvav
