#include "app/store/owner.hpp"

#include <functional>

#include "app/core/ctx.hpp"
#include "app/store/ports.hpp"

namespace app::store {

namespace {

std::array<std::recursive_mutex, _SOURCE_LOCK_STRIPES>& locks() {
  static std::array<std::recursive_mutex, _SOURCE_LOCK_STRIPES> table;
  return table;
}

}  // namespace

std::string _owner_sid() {
  const auto& c = app::ctx::current();
  if (!c.session) return "local";
  if (auto id = detail::owner_id_of(*c.session)) return *id;
  return "local";
}

std::size_t lock_stripe(const std::string& owner_sid) {
  return std::hash<std::string>{}(owner_sid) % _SOURCE_LOCK_STRIPES;
}

sources_write_lock::sources_write_lock(std::optional<std::string> sid) {
  const std::string owner = sid ? *sid : _owner_sid();
  mutex_ = &locks()[lock_stripe(owner)];
  mutex_->lock();
}

sources_write_lock::~sources_write_lock() { mutex_->unlock(); }

}  // namespace app::store
