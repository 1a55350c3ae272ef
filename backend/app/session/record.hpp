#pragma once
// Owners of the service. Every operation runs for one owner, represented in memory by a `Session`;
// the owner of the running code is the one bound in the request context (app/ctx.hpp), and code
// that has nothing bound (the whole desktop service, start-up, background threads) runs as the
// permanent local owner "local". This file holds the record, the module's configuration and the
// accessors of the current owner.
//
// Environment: LOCAL_MODE and SESSION_TTL_HOURS are read once, at the first call of config();
// QV_DESKTOP is read by owner_machine() at each call.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace app::session {

// One owner in memory. The identity fields never change after construction; the rest follow the
// locking rules written next to them.
struct Session {
  Session(std::string sid, std::filesystem::path data_dir, bool is_local = false, bool is_auth = false);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The owner id, the `owner_sid` of every per-owner row: "local", 32 lower-case hexadecimal digits
  // (a hosted guest), "user:<account id>" (a signed-in account), "mcp-demo", or a private id.
  const std::string id;
  // The owner's folder (DATA_DIR for the local owner, SESSIONS_DIR/<id> otherwise); never created here.
  const std::filesystem::path data_dir;
  const bool is_local;
  const bool is_auth;
  // Account id of a signed-in session; set once before the session is entered in the table.
  std::optional<std::int64_t> user_id;

  // The account's e-mail address, refreshed at every resolution of the account session.
  std::optional<std::string> email() const;
  void set_email(std::optional<std::string> email);

  // Wall-clock seconds of the last resolved request; idleness is measured from it.
  std::atomic<double> last_seen;
  // Wall-clock seconds of the last guest-visit write (throttles those writes).
  std::atomic<double> _db_touched{0.0};
  // Wall-clock seconds at which the guest cookie was last given out or re-sent.
  std::atomic<double> _cookie_renewed{0.0};

  // The owner's built portfolio engine (its type belongs to the engine cache), null until needed.
  // Created and reset under `lock`; readable at any time.
  std::atomic<std::shared_ptr<void>> engine;
  // Under `lock`: the display currency the owner asked for, and the assistant's cached answers.
  std::optional<std::string> desired_base;
  std::map<std::string, std::shared_ptr<void>> ai_caches;
  // True while the demo seeding waits for the pre-built demo template for this owner.
  std::atomic<bool> demo_waiting{false};
  // Serialises the creation of `engine` and the reset of `engine` and `ai_caches`. Never held
  // together with the resident-table lock.
  std::mutex lock;

 private:
  mutable std::mutex email_mu_;
  std::optional<std::string> email_;
};

// Raised when SESSION_TTL_HOURS is not a decimal number: the service must not start.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Config {
  bool local_mode = false;          // LOCAL_MODE lower-cased is "1", "true" or "yes"
  double ttl_seconds = 43200.0;     // SESSION_TTL_HOURS (default 12) x 3600
  double cookie_renew_every = 3600.0;  // min(3600, ttl_seconds / 12)
  std::int64_t cookie_max_age = 46800;  // ttl_seconds + cookie_renew_every, truncated
};

// The configuration from the two environment texts (nullopt: unset). Throws ConfigError.
Config make_config(std::optional<std::string_view> local_mode, std::optional<std::string_view> ttl_hours);
// The process's configuration, read from the environment on first use and fixed from then on.
const Config& config();
inline bool EPHEMERAL() { return !config().local_mode; }

inline constexpr const char* COOKIE = "qv_sid";
inline constexpr const char* AUTH_COOKIE = "qv_auth";
inline constexpr const char* SITE_MARKER_COOKIE = "qv_signedin";
inline constexpr const char* SITE_MARKER_VALUE = "1";
inline constexpr const char* TESTER_COOKIE = "qv_tester";
inline constexpr std::int64_t TESTER_MAX_AGE = 34560000;
inline constexpr const char* SITE_BASE_URL_ENV = "SITE_BASE_URL";
inline constexpr double _SWEEP_EVERY = 600.0;
inline constexpr const char* MCP_DEMO_SID = "mcp-demo";
inline constexpr const char* LOCAL_SID = "local";

// The service's data folder (the database layer's DATA_DIR) and the per-owner folder tree in it.
const std::filesystem::path& DATA_DIR();
std::filesystem::path SESSIONS_DIR();

// Wall-clock seconds since the epoch.
double now_seconds();

// True when `sid` is exactly 32 lower-case hexadecimal digits (a guest owner id).
bool is_guest_id(std::string_view sid);

// The permanent local owner; never in the resident table.
const std::shared_ptr<Session>& local_session();

// The owner bound to the calling thread, the local owner when none is bound. Never null.
std::shared_ptr<Session> current_session();
// The same as a reference, for the many readers that only look at a field.
Session& current();

// Binds `owner` as the current owner for the object's lifetime (the rest of the context is kept)
// and restores the previous binding afterwards, also when the scope is left by an exception.
class Bind {
 public:
  explicit Bind(std::shared_ptr<Session> owner);
  ~Bind();
  Bind(const Bind&) = delete;
  Bind& operator=(const Bind&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// True on the owner's own machine: local mode, or QV_DESKTOP set to any non-empty text.
bool owner_machine();
// True when the current owner is the public demo owner.
bool is_mcp_demo();
// The current owner's folder.
std::filesystem::path data_dir();

}  // namespace app::session
