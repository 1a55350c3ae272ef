#include "app/session/record.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>

#include "app/compat/numbers.hpp"
#include "app/core/ctx.hpp"
#include "app/db/db.hpp"

namespace app::session {

Session::Session(std::string sid, std::filesystem::path dir, bool local, bool auth)
    : id(std::move(sid)), data_dir(std::move(dir)), is_local(local), is_auth(auth), last_seen(now_seconds()) {}

std::optional<std::string> Session::email() const {
  std::lock_guard g(email_mu_);
  return email_;
}

void Session::set_email(std::optional<std::string> email) {
  std::lock_guard g(email_mu_);
  email_ = std::move(email);
}

namespace {

std::optional<std::string_view> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string_view(v);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

Config make_config(std::optional<std::string_view> local_mode, std::optional<std::string_view> ttl_hours) {
  Config c;
  const std::string mode = ascii_lower(local_mode.value_or(""));
  c.local_mode = mode == "1" || mode == "true" || mode == "yes";
  std::string_view ttl = ttl_hours.value_or("");
  if (ttl.empty()) ttl = "12";
  auto hours = app::compat::numbers::parse_float(ttl);
  if (!hours) throw ConfigError("could not convert string to float: '" + std::string(ttl) + "'");
  c.ttl_seconds = *hours * 3600.0;
  c.cookie_renew_every = std::min(3600.0, c.ttl_seconds / 12.0);
  // A lifetime of "inf", "nan" or one beyond any whole number of seconds gives no cookie Max-Age:
  // the service must not start with it.
  const double max_age = c.ttl_seconds + c.cookie_renew_every;
  if (!std::isfinite(max_age)) throw ConfigError("cannot convert float " + std::string(ttl) + " to integer");
  if (max_age >= 9.2e18 || max_age <= -9.2e18) throw ConfigError("session lifetime out of range: " + std::string(ttl));
  c.cookie_max_age = static_cast<std::int64_t>(max_age);
  return c;
}

const Config& config() {
  static const Config c = make_config(env("LOCAL_MODE"), env("SESSION_TTL_HOURS"));
  return c;
}

const std::filesystem::path& DATA_DIR() { return app::db::DATA_DIR(); }

std::filesystem::path SESSIONS_DIR() { return DATA_DIR() / "sessions"; }

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

bool is_guest_id(std::string_view sid) {
  if (sid.size() != 32) return false;
  return std::all_of(sid.begin(), sid.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

const std::shared_ptr<Session>& local_session() {
  static const std::shared_ptr<Session> local = std::make_shared<Session>(LOCAL_SID, DATA_DIR(), true);
  return local;
}

std::shared_ptr<Session> current_session() {
  const auto& bound = ctx::current().session;
  return bound ? bound : local_session();
}

Session& current() {
  const auto& bound = ctx::current().session;
  return bound ? *bound : *local_session();
}

struct Bind::Impl {
  explicit Impl(ctx::Context c) : bind(std::move(c)) {}
  ctx::Bind bind;
};

namespace {
ctx::Context with_owner(std::shared_ptr<Session> owner) {
  ctx::Context c = ctx::current();
  c.session = std::move(owner);
  return c;
}
}  // namespace

Bind::Bind(std::shared_ptr<Session> owner) : impl_(std::make_unique<Impl>(with_owner(std::move(owner)))) {}

Bind::~Bind() = default;

bool owner_machine() {
  if (config().local_mode) return true;
  auto v = env("QV_DESKTOP");
  return v && !v->empty();
}

bool is_mcp_demo() { return current().id == MCP_DEMO_SID; }

std::filesystem::path data_dir() { return current().data_dir; }

}  // namespace app::session
