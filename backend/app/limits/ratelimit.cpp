#include "app/limits/ratelimit.hpp"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "app/limits/identity.hpp"
#include "app/limits/upload_flag.hpp"
#include "app/web/http.hpp"

namespace app::limits::ratelimit {

namespace {

std::mutex lock_;  // guards hits_, windows_, last_sweep_ (never held while calling out)
std::map<RateKey, std::vector<double>> hits_;
std::map<RateKey, double> windows_;
double last_sweep_ = 0.0;

std::mutex clock_mu;
ClockFn clock_fn;

double now() {
  ClockFn fn;
  {
    std::lock_guard lk(clock_mu);
    fn = clock_fn;
  }
  if (fn) return fn();
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void sweep_locked(double t) {
  double since = t - last_sweep_;
  if (since >= 0 && since < SWEEP_EVERY) return;
  last_sweep_ = t;
  for (auto it = hits_.begin(); it != hits_.end();) {
    auto w = windows_.find(it->first);
    double window = w == windows_.end() ? DEFAULT_WINDOW : w->second;
    if (it->second.empty() || t - it->second.back() >= window) {
      it = hits_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = windows_.begin(); it != windows_.end();) {
    if (!hits_.count(it->first))
      it = windows_.erase(it);
    else
      ++it;
  }
}

std::vector<double> live_hits(const RateKey& key, double t, double window) {
  std::vector<double> live;
  auto it = hits_.find(key);
  if (it == hits_.end()) return live;
  for (double h : it->second)
    if (t - h < window) live.push_back(h);
  return live;
}

// Seconds until the earliest live hit leaves the window, rounded half to even, at least 1.
double wait_for(double earliest, double t, double window) {
  double w = std::nearbyint(window - (t - earliest));
  return w < 1.0 ? 1.0 : w;
}

std::string retry_after(double answer) { return std::to_string(static_cast<long long>(answer)); }

[[noreturn]] void refuse(double answer, const std::string& detail) {
  throw web::HttpError(429, detail, web::Headers{{"Retry-After", retry_after(answer)}});
}

// The account-or-client gates: a signed-in account with an id is counted under its account key,
// every other caller under its client key; never both.
void account_or_client(const std::string& acct_bucket, const std::string& ip_bucket, const char* acct_env,
                       std::int64_t acct_default, const char* ip_env, std::int64_t ip_default, double window) {
  if (!identity::ephemeral()) return;
  auto caller = identity::current();
  double answer;
  if (caller.is_auth && caller.user_id) {
    answer = check(RateKey(acct_bucket, *caller.user_id), env_int(acct_env, acct_default), window);
  } else {
    answer = check(RateKey(ip_bucket, identity::client_key()), env_int(ip_env, ip_default), window);
  }
  if (answer != 0.0) refuse(answer, "too-many-requests");
}

}  // namespace

double check(const RateKey& key, std::int64_t limit, double window) {
  const double t = now();
  std::lock_guard lk(lock_);
  sweep_locked(t);
  auto live = live_hits(key, t, window);
  if (static_cast<std::int64_t>(live.size()) < limit) {
    live.push_back(t);
    hits_[key] = std::move(live);
    windows_[key] = window;
    return 0.0;
  }
  if (live.empty()) {
    hits_.erase(key);
    windows_.erase(key);
    return window;
  }
  double answer = wait_for(live.front(), t, window);
  hits_[key] = std::move(live);
  return answer;
}

bool allow(const RateKey& key, std::int64_t limit, double window) { return check(key, limit, window) == 0.0; }

double peek(const RateKey& key, std::int64_t limit, double window) {
  const double t = now();
  std::vector<double> live;
  {
    std::lock_guard lk(lock_);
    live = live_hits(key, t, window);
  }
  if (static_cast<std::int64_t>(live.size()) < limit) return 0.0;
  if (live.empty()) return window;
  return wait_for(live.front(), t, window);
}

void forget(const RateKey& key) {
  std::lock_guard lk(lock_);
  hits_.erase(key);
  windows_.erase(key);
}

void reset() {
  std::lock_guard lk(lock_);
  hits_.clear();
  windows_.clear();
  last_sweep_ = 0.0;
}

std::size_t key_count() {
  std::lock_guard lk(lock_);
  return hits_.size();
}

bool has_key(const RateKey& key) {
  std::lock_guard lk(lock_);
  return hits_.count(key) > 0;
}

void client_gate(const std::string& bucket, std::int64_t limit, double window, const std::string& env,
                 const std::string& detail) {
  RateKey key(bucket, identity::client_key());
  std::int64_t effective = env.empty() ? limit : env_int(env, limit);
  double answer = check(key, effective, window);
  if (answer != 0.0) refuse(answer, detail);
}

std::int64_t env_int(const std::string& name, std::int64_t fallback) {
  const char* v = std::getenv(name.c_str());
  if (!v || !*v) return fallback;
  std::string s(v);
  auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return fallback;
  auto e = s.find_last_not_of(" \t\r\n\f\v");
  s = s.substr(b, e - b + 1);
  // Only decimal numbers (sign, fraction, exponent); "inf", "nan" and hexadecimal are not.
  for (char c : s)
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E'))
      return fallback;
  char* end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || !std::isfinite(d)) return fallback;
  d = std::trunc(d);
  if (d >= 9.2e18 || d <= -9.2e18) return fallback;
  return static_cast<std::int64_t>(d);
}

ClockFn set_clock(ClockFn clock) {
  std::lock_guard lk(clock_mu);
  auto previous = std::move(clock_fn);
  clock_fn = std::move(clock);
  return previous;
}

// ---- gates

void llm_gate() {
  account_or_client("llm-acct", "llm-ip", "LLM_RPM_PER_ACCOUNT", LLM_RPM_PER_ACCOUNT, "LLM_RPM_PER_IP",
                    LLM_RPM_PER_IP, LLM_WINDOW);
}

void file_gate(const std::string& bucket) {
  account_or_client(bucket + "-acct", bucket + "-ip", "UPLOAD_RPM_PER_ACCOUNT", UPLOAD_RPM_PER_ACCOUNT,
                    "UPLOAD_RPM_PER_IP", UPLOAD_RPM_PER_IP, UPLOAD_WINDOW);
}

void upload_gate() {
  if (upload_admitted()) return;
  file_gate("upload");
}

void ai_import_gate() {
  account_or_client("ai-import-acct", "ai-import-ip", "AI_IMPORT_RPM_PER_ACCOUNT", AI_IMPORT_RPM_PER_ACCOUNT,
                    "AI_IMPORT_RPM_PER_IP", AI_IMPORT_RPM_PER_IP, UPLOAD_WINDOW);
}

void scenario_gate() {
  account_or_client("fv-scenario-acct", "fv-scenario-ip", "FV_SCENARIO_RPM", SCENARIO_RPM, "FV_SCENARIO_RPM",
                    SCENARIO_RPM, DEFAULT_WINDOW);
}

void dca_gate() {
  if (!identity::ephemeral()) return;
  client_gate("dca", DCA_RPM, DEFAULT_WINDOW, "DCA_RPM", "too-many-requests");
}

void connect_gate() {
  if (!identity::ephemeral()) return;
  if (identity::current().is_auth) return;
  double answer = check(RateKey("connect-ip", identity::client_key()), env_int("CONNECT_PER_IP", CONNECT_PER_IP),
                        CONNECT_WINDOW);
  if (answer == 0.0) return;
  long long minutes = static_cast<long long>(std::nearbyint(answer / 60.0));
  if (minutes < 1) minutes = 1;
  std::string detail = "Too many connection attempts from this network \xE2\x80\x94 try again in " +
                       std::to_string(minutes) + " minute" + (minutes == 1 ? "" : "s") +
                       ", or sign in to skip the limit.";
  refuse(answer, detail);
}

}  // namespace app::limits::ratelimit
