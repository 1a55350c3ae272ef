#include "app/divuruvav/analytics_fx.hpp"

#include <algorithm>
#include <cmath>

#include <spdlog/spdlog.h>

#include "app/compat/numbers.hpp"
#include "app/divuruvav/analytics_memo.hpp"
#include "app/series/align.hpp"
#include "app/series/calendar.hpp"
#include "app/series/ops.hpp"

namespace app::divuruvav {

namespace {

double rnd(double v, int n) { return compat::numbers::round(v, n) + 0.0; }

}  // namespace

Json fx_answer(const std::optional<Engine::TwrInputs>& in, const std::vector<std::pair<std::string, DaySeries>>& exposure,
               const UnitValueFn& unit_value, const std::string& base) {
  if (!in || in->V.empty()) return nullptr;
  const DaySeries& V = in->V;
  const std::size_t n = V.size();
  const Day first = V.first_day(), last = V.last_day();
  const Day w0 = std::max(in->start, last - std::chrono::days{FX_WINDOW_DAYS});
  std::vector<double> denom(n);
  std::vector<bool> valid(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double prev = i == 0 ? 0.0 : V[i - 1];
    const double f = i < in->F.size() ? in->F[i] : 0.0;
    denom[i] = prev + f;
    valid[i] = denom[i] > 1.0 && V[i] > 0 && V.day_at(i) >= w0;
  }
  auto exposure_on = [&](const DaySeries& vc, std::size_t i) {
    const double x = vc.at(first + std::chrono::days{static_cast<long>(i)});
    return std::isnan(x) ? 0.0 : x;
  };
  bool any = false;
  for (const auto& [ccy, vc] : exposure) {
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i)
      if (valid[i]) s += std::fabs(exposure_on(vc, i));
    any = any || s > 1e-09;
  }
  if (!any) return nullptr;
  std::vector<double> adj(n, 0.0);
  std::vector<std::pair<std::string, double>> contrib;
  for (const auto& [ccy, vc] : exposure) {
    const auto x = unit_value(ccy);
    if (!x || x->size() != n) continue;
    double c = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      double ratio = i == 0 ? 1.0 : (*x)[i - 1] / (*x)[i];
      if (!std::isfinite(ratio)) ratio = 1.0;
      const double gain = valid[i] ? exposure_on(vc, i) * (1.0 - ratio) : 0.0;
      adj[i] += gain;
      if (valid[i]) c += gain / denom[i];
    }
    contrib.emplace_back(ccy, c);
  }
  double actual = 1.0, local = 1.0;
  for (std::size_t i = 0; i < n; ++i) {
    if (V.day_at(i) < w0) continue;
    actual *= 1.0 + in->r[i];
    double rl = valid[i] ? (V[i] - adj[i]) / denom[i] - 1.0 : 0.0;
    if (!std::isfinite(rl)) rl = 0.0;
    local *= 1.0 + rl;
  }
  actual -= 1.0;
  local -= 1.0;
  if (local <= -1.0) return nullptr;
  const double fx = (1.0 + actual) / (1.0 + local) - 1.0;
  std::optional<std::pair<std::string, double>> top;
  for (const auto& c : contrib)
    if (!top || std::fabs(c.second) > std::fabs(top->second)) top = c;
  if (top && std::fabs(top->second) < 0.0005) top.reset();
  return Json{{"window", w0 > in->start ? "1y" : "all"},
              {"startDate", series::format_day(w0)},
              {"actual", rnd(actual, 4)},
              {"local", rnd(local, 4)},
              {"fx", rnd(fx, 4)},
              {"topCurrency", top ? Json(top->first) : Json(nullptr)},
              {"topFx", top ? Json(rnd(top->second, 4)) : Json(nullptr)},
              {"base", base}};
}

Json fx_attribution(Engine& e) {
  if (auto hit = memo_get(e, "fx", "", MemoLife::Build)) return *hit;
  e.ensure_built();
  const MemoStamp stamp = memo_stamp(e);
  const auto in = e._twr_inputs();
  const std::string base = stamp.snap->base;
  std::vector<std::pair<std::string, DaySeries>> exposure;
  if (in && stamp.snap->index) {
    const Calendar& cal = *stamp.snap->index;
    for (const auto& [k, c] : stamp.snap->components) {
      if (!c->value_eur) continue;
      std::string ccy = c->currency == "GBp" || c->currency == "GBX" ? "GBP" : c->currency;
      if (ccy.empty() || ccy == base) continue;
      auto it = std::find_if(exposure.begin(), exposure.end(), [&](const auto& p) { return p.first == ccy; });
      std::vector<double> v(cal.size(), 0.0);
      for (std::size_t i = 0; i < cal.size(); ++i) {
        const double x = c->value_eur->at(cal.day_at(i));
        v[i] = std::isnan(x) ? series::MISSING : x;
      }
      if (it == exposure.end()) {
        exposure.emplace_back(ccy, DaySeries(cal.first, std::move(v)));
      } else {
        std::vector<double> sum(it->second.values().begin(), it->second.values().end());
        for (std::size_t i = 0; i < sum.size(); ++i) sum[i] += v[i];
        it->second = DaySeries(cal.first, std::move(sum));
      }
    }
  }
  const UnitValueFn unit = [&](const std::string& ccy) -> std::optional<std::vector<double>> {
    if (!stamp.snap->index) return std::nullopt;
    const Calendar& cal = *stamp.snap->index;
    std::vector<Day> days(cal.size());
    for (std::size_t i = 0; i < days.size(); ++i) days[i] = cal.day_at(i);
    auto rates = [&](const std::string& c) -> std::vector<double> {
      if (c == "EUR") return std::vector<double>(days.size(), 1.0);
      const SparseSeries s = e.services().fx_series(c);
      if (series::count_valid(s.values()) == 0) throw std::runtime_error("no rates for " + c);
      return series::align_ffill_bfill(s, days);
    };
    try {
      const auto in_ccy = rates(ccy), in_base = rates(base);
      std::vector<double> x(days.size());
      for (std::size_t i = 0; i < x.size(); ++i) x[i] = in_base[i] / in_ccy[i];
      return x;
    } catch (const std::exception& ex) {
      logger()->info("currency effect leaves out {}: {}", ccy, ex.what());
      return std::nullopt;
    }
  };
  auto out = std::make_shared<const Json>(fx_answer(in, exposure, unit, base));
  memo_put(e, "fx", "", MemoLife::Build, stamp, out);
  return *out;
}

}  // namespace app::divuruvav
