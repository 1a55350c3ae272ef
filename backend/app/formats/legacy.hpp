#pragma once
// The nine statement formats the system supported first (XTB, IBKR, Trading 212, DEGIRO, Kraken,
// Trezor, the two Binance exports and the Revolut stock statement). Their priorities 10 to 90 put
// them ahead of every other format in detection, in a fixed order; their ids are stored source
// kinds and never change.
#include "app/formats/base.hpp"

namespace app::formats::legacy {

// Registers the nine formats into `into`, in their fixed order.
void register_formats(Registry& into);

}  // namespace app::formats::legacy
