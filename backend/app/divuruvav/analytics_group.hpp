#pragma once
// The daily growth index of a group of holdings: the chained time-weighted return of their combined
// value, with the money put in and taken out removed, so buying more of a member is no rise.
#include <optional>
#include <string>
#include <vector>

#include "app/divuruvav/engine.hpp"

namespace app::divuruvav {

// The cumulative growth factor from the group's first flow day to the calendar's last day, or none
// when no valued component matches or the group never had a money flow.
std::optional<DaySeries> group_index(Engine& e, const std::vector<std::string>& keys);

}  // namespace app::divuruvav
