#pragma once
// What steers the owner's buy and sell recommendations: the weight of each scoring criterion
// ("tradeWeights"), where buy candidates come from ("tradeSource") and the allocation targets per
// asset, sector and asset class ("tradeTargets"). Readers clean what they read: a bad value takes
// its default (or, for a target, drops out), an out-of-range value is clamped.
#include <string>
#include <vector>

#include "app/store/foundation.hpp"

namespace app::store {

const std::vector<std::string>& TRADE_WEIGHT_KEYS();
const Json& DEFAULT_TRADE_WEIGHTS();
const std::vector<std::string>& TRADE_SOURCE_MODES();  // "owned+favourites", "owned", "favourites"
const Json& DEFAULT_TRADE_SOURCE();
const Json& DEFAULT_CLASS_TARGETS();

Json trade_weights();
Json _clamped_trade_weights(const Json& w);
Json trade_source();
Json _clamped_trade_source(const Json& src);
// {assets, sectors, classes}; classes default to DEFAULT_CLASS_TARGETS until a group is saved.
Json trade_targets();
Json trade_class_targets();
Json _clamped_target_group(const Json& raw, bool upper);

}  // namespace app::store
