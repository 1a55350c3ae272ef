#include "app/core/ops_alert.hpp"

#include <mutex>

#include "app/core/logging.hpp"

namespace app::ops_alert {

namespace {
std::mutex sender_lock;
Sender current_sender;
}  // namespace

bool notify(const Notice& notice) {
  Sender sender;
  {
    std::lock_guard lock(sender_lock);
    sender = current_sender;
  }
  try {
    if (sender) return sender(notice);
    app::logging::get("app.ops_alert")->warn("[ops_alert] {}: {}", notice.key, notice.subject);
  } catch (const std::exception& e) {
    app::logging::get("app.ops_alert")->error("[ops_alert] notify({}) failed: {}", notice.key, e.what());
  } catch (...) {
    app::logging::get("app.ops_alert")->error("[ops_alert] notify({}) failed", notice.key);
  }
  return false;
}

Sender set_sender(Sender sender) {
  std::lock_guard lock(sender_lock);
  std::swap(sender, current_sender);
  return sender;
}

}  // namespace app::ops_alert
