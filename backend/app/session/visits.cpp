#include "app/session/visits.hpp"

#include <exception>
#include <string>

#include "app/db/db.hpp"
#include "app/core/logging.hpp"
#include "app/models/conventions.hpp"
#include "app/session/client.hpp"
#include "app/session/hooks.hpp"

namespace app::session {
namespace {
auto log() {
  static auto l = app::logging::get("app.session");
  return l;
}
}  // namespace

void touch(Session& s) {
  const double now = now_seconds();
  if (s.is_local || s.is_auth || now - s._db_touched.load() < TOUCH_EVERY) return;
  // Set before any database work, so a failing write is not tried again for a minute.
  s._db_touched = now;
  const Hooks h = hooks();
  std::string kind;
  try {
    bool known = false;
    app::db::write([&](app::db::Session& db) {
      known = db.exec("UPDATE guest_sessions SET last_seen = ? WHERE sid = ?",
                      {app::db::Value(app::models::utcnow()), app::db::Value(s.id)}) > 0;
    });
    if (known) return;  // a known guest is not counted again and keeps its first kind
    // The kind rule settles its own address-list failures as "guest"; anything else it raises
    // leaves the guest unrecorded, like a failed insert.
    kind = h.guest_kind(client_ip(), guest_tester(), guest_bot());
    app::db::write([&](app::db::Session& db) {
      db.exec("INSERT INTO guest_sessions (sid, last_seen, kind) VALUES (?, ?, ?)",
              {app::db::Value(s.id), app::db::Value(app::models::utcnow()), app::db::Value(kind)});
    });
  } catch (const std::exception& e) {
    log()->warn("[session] guest touch failed: {}", e.what());
    return;
  }
  try {
    h.record_guest(kind);
  } catch (const std::exception& e) {
    log()->debug("[usage] guest count failed: {}", e.what());
  }
}

}  // namespace app::session
