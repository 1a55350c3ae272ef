#include "app/store/snapshot.hpp"

namespace app::store {

std::shared_ptr<_SettingsReadScope> _settings_read_scope() {
  return app::ctx::current().slot<_SettingsReadScope>(SETTINGS_READ_SCOPE_SLOT);
}

settings_snapshot::settings_snapshot() {
  if (auto held = _settings_read_scope()) {
    std::lock_guard lk(held->lock);
    if (held->active) return;  // join: the outermost scope ends it
  }
  owned_ = std::make_shared<_SettingsReadScope>();
  app::ctx::Context c = app::ctx::current();
  c.slots[SETTINGS_READ_SCOPE_SLOT] = owned_;
  bind_ = std::make_unique<app::ctx::Bind>(std::move(c));
}

settings_snapshot::~settings_snapshot() {
  if (!owned_) return;
  {
    std::lock_guard lk(owned_->lock);
    owned_->active = false;
    owned_->values.clear();
  }
  bind_.reset();
}

void _invalidate_settings_snapshot(const std::string& owner) {
  auto scope = _settings_read_scope();
  if (!scope) return;
  std::lock_guard lk(scope->lock);
  scope->values.erase(owner);
}

}  // namespace app::store
