#include "app/divuruvav/analytics_group.hpp"

#include <set>

#include "app/divuruvav/risk_returns.hpp"

namespace app::divuruvav {

std::optional<DaySeries> group_index(Engine& e, const std::vector<std::string>& keys) {
  e.ensure_built();
  const Snapshot s = e.state();
  if (!s->index) return std::nullopt;
  const std::set<std::string> wanted(keys.begin(), keys.end());
  std::vector<const Component*> comps;
  for (const auto& [k, c] : s->components)
    if (wanted.contains(k.second) && c->value_eur) comps.push_back(c.get());
  if (comps.empty()) return std::nullopt;
  const Calendar& cal = *s->index;
  std::vector<double> v(cal.size(), 0.0);
  for (const Component* c : comps)
    for (std::size_t i = 0; i < v.size(); ++i) v[i] += c->value_eur->at(cal.day_at(i));
  const DaySeries V(cal.first, std::move(v));
  const DaySeries F = e._daily_flow_series(comps);
  std::optional<std::size_t> start;
  for (std::size_t i = 0; i < F.size() && !start; ++i)
    if (F[i] != 0.0) start = i;
  if (!start) return std::nullopt;
  const DaySeries r = twr_returns(V, F, F.day_at(*start));
  std::vector<double> out;
  double w = 1.0;
  for (std::size_t i = *start; i < r.size(); ++i) out.push_back(w *= 1.0 + r[i]);
  return DaySeries(F.day_at(*start), std::move(out));
}

}  // namespace app::divuruvav
