#include "app/limits/upload_flag.hpp"

#include <memory>

namespace app::limits {

namespace {
const char* const SLOT = "app.request_limits.upload_admitted";
}

bool upload_admitted() { return ctx::current().slots.count(SLOT) > 0; }

AdmitUpload::AdmitUpload() {
  ctx::Context c = ctx::current();
  c.slots[SLOT] = std::make_shared<bool>(true);
  bind_.emplace(std::move(c));
}

}  // namespace app::limits
