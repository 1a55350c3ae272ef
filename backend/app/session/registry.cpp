#include "app/session/registry.hpp"

#include <openssl/rand.h>

#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "app/session/visits.hpp"

namespace app::session {
namespace {

struct Table {
  std::mutex lock;
  std::unordered_map<std::string, std::shared_ptr<Session>> sessions;
};

Table& table() {
  static Table t;
  return t;
}

std::mutex& resolver_mu() {
  static std::mutex m;
  return m;
}

AuthResolver& resolver_slot() {
  static AuthResolver r;
  return r;
}

std::shared_ptr<Session> fresh_guest() {
  std::string id = new_guest_id();
  auto dir = SESSIONS_DIR() / id;
  return std::make_shared<Session>(std::move(id), std::move(dir));
}

}  // namespace

void set_auth_resolver(AuthResolver fn) {
  std::lock_guard g(resolver_mu());
  resolver_slot() = std::move(fn);
}

AuthResolver auth_resolver() {
  std::lock_guard g(resolver_mu());
  return resolver_slot();
}

std::string new_guest_id() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no random bytes for a session id");
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char c : b) {
    out += hex[c >> 4];
    out += hex[c & 0x0f];
  }
  return out;
}

std::shared_ptr<Session> resolve(const std::optional<std::string>& sid) {
  if (!sid || !is_guest_id(*sid)) return fresh_guest();
  std::shared_ptr<Session> s;
  {
    auto& t = table();
    std::lock_guard g(t.lock);
    auto& slot = t.sessions[*sid];
    if (!slot) slot = std::make_shared<Session>(*sid, SESSIONS_DIR() / *sid);
    slot->last_seen = now_seconds();
    s = slot;
  }
  touch(*s);
  return s;
}

std::shared_ptr<Session> peek(const std::optional<std::string>& sid) {
  if (!sid || !is_guest_id(*sid)) return fresh_guest();
  if (auto s = resident(*sid)) return s;
  return std::make_shared<Session>(*sid, SESSIONS_DIR() / *sid);
}

std::shared_ptr<Session> resolve_auth(std::int64_t user_id, const std::string& email) {
  const std::string id = "user:" + std::to_string(user_id);
  auto& t = table();
  std::lock_guard g(t.lock);
  auto& slot = t.sessions[id];
  if (!slot) {
    auto s = std::make_shared<Session>(id, SESSIONS_DIR() / id, false, true);
    s->user_id = user_id;
    slot = std::move(s);
  }
  slot->set_email(email);
  slot->last_seen = now_seconds();
  return slot;
}

std::shared_ptr<Session> resident(const std::string& sid) {
  auto& t = table();
  std::lock_guard g(t.lock);
  auto it = t.sessions.find(sid);
  return it == t.sessions.end() ? nullptr : it->second;
}

void reset_state(const std::string& sid) {
  auto s = resident(sid);  // the table lock is released before the session's own lock is taken
  if (!s) return;
  std::lock_guard g(s->lock);
  s->engine.store(nullptr);
  s->ai_caches.clear();
}

void drop_session(const std::string& sid) {
  reset_state(sid);
  auto& t = table();
  std::shared_ptr<Session> gone;  // let go after the lock is released
  std::lock_guard g(t.lock);
  auto it = t.sessions.find(sid);
  if (it == t.sessions.end()) return;
  gone = std::move(it->second);
  t.sessions.erase(it);
}

Stats stats() {
  auto& t = table();
  std::lock_guard g(t.lock);
  Stats st;
  st.sessions = static_cast<std::int64_t>(t.sessions.size());
  for (const auto& [id, s] : t.sessions)
    if (s->engine.load()) ++st.engines;
  return st;
}

namespace detail {

std::optional<std::vector<std::string>> scan_idle(const std::function<bool()>& proceed, double now, double ttl) {
  auto& t = table();
  std::lock_guard g(t.lock);
  if (!proceed()) return std::nullopt;
  std::vector<std::string> idle;
  for (const auto& [id, s] : t.sessions)
    if (now - s->last_seen.load() > ttl) idle.push_back(id);
  return idle;
}

void remove_ids(const std::vector<std::string>& ids) {
  std::vector<std::shared_ptr<Session>> gone;  // destroyed after the lock is released
  auto& t = table();
  std::lock_guard g(t.lock);
  for (const auto& id : ids) {
    auto it = t.sessions.find(id);
    if (it == t.sessions.end()) continue;
    gone.push_back(std::move(it->second));
    t.sessions.erase(it);
  }
}

}  // namespace detail

}  // namespace app::session
