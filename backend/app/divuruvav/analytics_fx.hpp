#pragma once
// The currency effect: how much of the portfolio's return came from exchange-rate moves.
#include "app/divuruvav/engine.hpp"

namespace app::divuruvav {

// The currency effect object, or null when it cannot be formed.
Json fx_attribution(Engine& e);

}  // namespace app::divuruvav
