#pragma once
// What the session module asks of subsystems that are built elsewhere: the bot detector, the guest
// statistics, the advertising-conversion sweep and the sign-in lifetime. Start-up registers the real
// functions; until then each falls back to the plain behaviour written next to it.
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "app/db/db.hpp"

namespace app::session {

struct Hooks {
  // Whether a User-Agent text belongs to a bot. Fallback: only an empty or blank text does.
  std::function<bool(std::string_view user_agent)> is_bot{};
  // The kind of a new guest ("guest", "own_ip", "tester", "bot"). Fallback: "tester" when the
  // tester flag is set, else "bot" when the bot flag is, else "guest" (no own-address list).
  std::function<std::string(const std::string& ip, bool tester, bool bot)> guest_kind{};
  // Counts one new guest of that kind in today's statistics; must not throw. Fallback: nothing.
  std::function<void(const std::string& kind)> record_guest{};
  // Removes the advertising-conversion data of the expired guests (and what is past its own
  // retention) inside the sweep's open transaction; errors roll the sweep back. Fallback: nothing.
  std::function<void(app::db::Session& s, const std::set<std::string>& expired_sids)> ad_sweep{};
  // Lifetime of a sign-in in days (the signed-in marker cookie lasts as long). Fallback: 30.
  std::function<double()> ttl_days{};
};

// Replaces the registered hooks; an empty member selects its fallback. Call at start-up.
void set_hooks(Hooks hooks);
// The registered hooks with every empty member filled by its fallback.
Hooks hooks();

}  // namespace app::session
