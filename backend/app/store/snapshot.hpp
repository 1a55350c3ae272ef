#pragma once
// Settings read snapshots: a scope bound to the running request (through its context, so the
// background work that copies the request's context shares it) within which each owner's
// settings document is read from the database once and every further read is served as a private
// deep copy. A save drops the owner's entry from the snapshot of its own context.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "app/core/ctx.hpp"
#include "app/store/foundation.hpp"

namespace app::store {

struct _SettingsReadScope {
  std::map<std::string, Json> values;  // owner id -> document as read; never handed out
  bool active = true;
  std::recursive_mutex lock;
};

// Context slot that holds the running request's scope.
inline constexpr const char* SETTINGS_READ_SCOPE_SLOT = "settings_read_scope";

// The scope bound to the calling thread's context, or null.
std::shared_ptr<_SettingsReadScope> _settings_read_scope();

// Opens a snapshot for its lifetime: joins an active scope of the context (doing nothing on exit),
// otherwise binds a new one and, on exit, ends it (inactive, empty) and restores the context.
class settings_snapshot {
 public:
  settings_snapshot();
  ~settings_snapshot();
  settings_snapshot(const settings_snapshot&) = delete;
  settings_snapshot& operator=(const settings_snapshot&) = delete;

 private:
  std::shared_ptr<_SettingsReadScope> owned_;
  std::unique_ptr<app::ctx::Bind> bind_;
};

// Wraps an operation so that each call runs inside a snapshot (joining an active one).
template <class F>
auto with_settings_snapshot(F op) {
  return [op = std::move(op)](auto&&... args) mutable -> decltype(auto) {
    settings_snapshot scope;
    return op(std::forward<decltype(args)>(args)...);
  };
}

// Drops `owner`'s document from the snapshot of the running context, if there is one.
void _invalidate_settings_snapshot(const std::string& owner);

}  // namespace app::store
