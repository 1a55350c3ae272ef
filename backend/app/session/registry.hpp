#pragma once
// The resident sessions of the hosted server: one Session per owner id, found or entered by
// `resolve` (a guest id from the guest cookie) and `resolve_auth` (a signed-in account), looked up
// without side effects by `peek`. The local owner is never in the table. The table lock is a plain
// mutex held only for look-ups, insertions and field writes, never during database or file work,
// and never together with a session's own lock.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/session/record.hpp"

namespace app::session {

// What the sign-in resolver returns for a live sign-in.
struct Account {
  std::int64_t id = 0;
  std::string email;
};
// Maps the value of the sign-in cookie to its account (nullopt when it names no live sign-in).
using AuthResolver = std::function<std::optional<Account>(const std::string& cookie_value)>;

// Registers (or replaces) the sign-in resolver; an empty function unregisters it.
void set_auth_resolver(AuthResolver fn);
// The registered resolver (empty when none: every hosted request is then a guest request).
AuthResolver auth_resolver();

// 32 lower-case hexadecimal digits of a random (version 4) UUID.
std::string new_guest_id();

// The resident session of a well-formed guest id (entered when absent), with `last_seen` refreshed
// and the guest visit recorded. Any other input gives a fresh session under a new id, not entered.
std::shared_ptr<Session> resolve(const std::optional<std::string>& sid);
// As resolve but changes nothing: the resident session, or a new unentered one with that id (a
// fresh id for a malformed one); `last_seen` is left alone and no visit is recorded.
std::shared_ptr<Session> peek(const std::optional<std::string>& sid);
// The resident session "user:<user_id>" (entered when absent, signed in, with user_id set), with
// `email` and `last_seen` refreshed.
std::shared_ptr<Session> resolve_auth(std::int64_t user_id, const std::string& email);

// The resident session of an id, or null; changes nothing.
std::shared_ptr<Session> resident(const std::string& sid);
// Frees the resident session's engine and AI caches; the session stays resident.
void reset_state(const std::string& sid);
// reset_state, then removes the session from the table. Ids that are not resident are no error.
void drop_session(const std::string& sid);

struct Stats {
  std::int64_t sessions = 0;  // resident sessions
  std::int64_t engines = 0;   // of which have a built engine
};
Stats stats();

namespace detail {
// Under one hold of the table lock: asks `proceed` (the sweep's throttle), and when it agrees
// returns the resident ids whose last_seen lies strictly more than `ttl` seconds before `now`.
std::optional<std::vector<std::string>> scan_idle(const std::function<bool()>& proceed, double now, double ttl);
// Removes the given ids from the table (ids not resident are skipped).
void remove_ids(const std::vector<std::string>& ids);
}  // namespace detail

}  // namespace app::session
