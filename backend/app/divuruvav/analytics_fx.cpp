#include "app/divuruvav/analytics_fx.hpp"

namespace app::divuruvav {

Json fx_attribution(Engine&) { return nullptr; }

}  // namespace app::divuruvav
