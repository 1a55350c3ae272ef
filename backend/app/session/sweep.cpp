#include "app/session/sweep.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "app/db/db.hpp"
#include "app/core/logging.hpp"
#include "app/models/conventions.hpp"
#include "app/models/owned.hpp"
#include "app/session/hooks.hpp"
#include "app/session/record.hpp"
#include "app/session/registry.hpp"

namespace app::session {
namespace {

auto log() {
  static auto l = app::logging::get("app.session");
  return l;
}

// Time of the last sweep that passed the throttle; written under the table lock.
std::atomic<double> last_sweep{0.0};

}  // namespace

void sweep(double now) {
  if (now - last_sweep.load() < _SWEEP_EVERY) return;
  const double ttl = config().ttl_seconds;
  auto idle = detail::scan_idle(
      [&] {
        if (now - last_sweep.load() < _SWEEP_EVERY) return false;
        last_sweep = now;
        return true;
      },
      now, ttl);
  if (!idle) return;

  std::set<std::string> expired;
  for (const auto& id : *idle)
    if (is_guest_id(id)) expired.insert(id);

  try {
    const Hooks h = hooks();
    app::db::write([&](app::db::Session& s) {
      const auto cutoff = app::models::utcnow() -
                          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::duration<double>(ttl));
      for (const auto& row : s.query("SELECT sid FROM guest_sessions WHERE last_seen < ?", {app::db::Value(cutoff)}))
        expired.insert(row[0].get<std::string>());
      // The desktop owner is never purged, even when a guest record carries its id.
      expired.erase(LOCAL_SID);
      for (const auto& id : expired) {
        app::models::purge_owner(s, id);
        s.exec("DELETE FROM guest_sessions WHERE sid = ?", {app::db::Value(id)});
      }
      h.ad_sweep(s, expired);
      s.exec("DELETE FROM auth_sessions WHERE expires_at < ?", {app::db::Value(app::models::utcnow())});
      s.exec("DELETE FROM twofa_challenges WHERE expires_at < ?", {app::db::Value(app::models::utcnow())});
    });
  } catch (const std::exception& e) {
    log()->warn("[session] sweep failed: {}", e.what());
  }
  expired.erase(LOCAL_SID);

  std::vector<std::string> gone(idle->begin(), idle->end());
  gone.insert(gone.end(), expired.begin(), expired.end());
  detail::remove_ids(gone);

  std::error_code ec;
  std::filesystem::remove_all(SESSIONS_DIR(), ec);
}

void sweep() { sweep(now_seconds()); }

Maintenance::Maintenance() : thread_([this] { loop(); }) {}

Maintenance::~Maintenance() { stop(); }

void Maintenance::stop() {
  {
    std::lock_guard g(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Maintenance::loop() {
  for (;;) {
    try {
      sweep();
    } catch (const std::exception& e) {
      log()->error("[session] maintenance ended: {}", e.what());
      return;
    }
    std::unique_lock l(mu_);
    if (cv_.wait_for(l, std::chrono::duration<double>(_SWEEP_EVERY), [this] { return stopping_; })) return;
  }
}

}  // namespace app::session
