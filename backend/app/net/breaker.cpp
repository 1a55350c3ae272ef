#include "app/net/breaker.hpp"

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <utility>

#include "app/core/logging.hpp"
#include "app/net/client.hpp"
#include "app/net/url.hpp"

namespace app::net {
namespace {

using TimePoint = std::chrono::steady_clock::time_point;

struct State {
  int failures = 0;                 // in a row
  std::optional<TimePoint> open_until;
  bool probing = false;             // one request is out to test an open breaker
};

std::mutex mu;  // leaf: guards everything below
BreakerSettings settings;
BreakerClock clock_fn;
std::unordered_map<std::string, State> states;

TimePoint now_locked() { return clock_fn ? clock_fn() : std::chrono::steady_clock::now(); }

std::string key_of(const std::string& host, int port) { return host + ":" + std::to_string(port); }

std::shared_ptr<spdlog::logger> log() {
  static auto logger = logging::get("app.net");
  return logger;
}

}  // namespace

BreakerSettings breaker_settings() {
  std::lock_guard g(mu);
  return settings;
}

void set_breaker_settings(BreakerSettings s) {
  std::lock_guard g(mu);
  settings = s;
}

BreakerClock set_breaker_clock(BreakerClock clock) {
  std::lock_guard g(mu);
  return std::exchange(clock_fn, std::move(clock));
}

bool host_unreachable(const std::string& host, int port) {
  std::lock_guard g(mu);
  auto it = states.find(key_of(host, port));
  return it != states.end() && it->second.open_until.has_value();
}

bool url_unreachable(const std::string& url) {
  try {
    const Url u = parse_url(url);
    return host_unreachable(u.host, u.port);
  } catch (const std::exception&) {
    return false;
  }
}

void reset_breakers() {
  std::lock_guard g(mu);
  states.clear();
}

namespace detail {

BreakerTicket::BreakerTicket(std::string host, int port) : key_(key_of(host, port)) {
  std::lock_guard g(mu);
  auto it = states.find(key_);
  if (it == states.end() || !it->second.open_until) return;
  State& s = it->second;
  if (!s.probing && now_locked() >= *s.open_until) {
    s.probing = true;
    probe_ = true;
    return;
  }
  done_ = true;
  throw Unreachable("host " + host + " could not be reached lately; not asked again yet");
}

BreakerTicket::~BreakerTicket() {
  if (done_ || !probe_) return;
  // The probe ended without telling either way (cancelled, refused by a guard): the next request
  // probes instead.
  std::lock_guard g(mu);
  if (auto it = states.find(key_); it != states.end()) it->second.probing = false;
}

void BreakerTicket::answered() {
  if (done_) return;
  done_ = true;
  std::lock_guard g(mu);
  auto it = states.find(key_);
  if (it == states.end()) return;
  if (it->second.open_until) log()->info("[net] {} answers again", key_);
  states.erase(it);
}

void BreakerTicket::failed() {
  if (done_) return;
  done_ = true;
  std::lock_guard g(mu);
  State& s = states[key_];
  s.probing = false;
  ++s.failures;
  if (probe_ || s.failures >= settings.failures) {
    if (!s.open_until) log()->warn("[net] {} unreachable {} times in a row; not asked for {} ms", key_, s.failures,
                                      settings.open_for.count());
    s.open_until = now_locked() + settings.open_for;
  }
}

std::vector<std::string> resolve_within_limit(const std::function<std::vector<std::string>()>& resolve,
                                              const std::string& host) {
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::vector<std::string> answer;
    std::exception_ptr error;
  };
  auto shared = std::make_shared<Shared>();
  const auto limit = breaker_settings().resolve_limit;
  // Detached: a resolver that hangs past the limit finishes on its own, its answer dropped.
  std::thread([shared, resolve] {
    std::vector<std::string> answer;
    std::exception_ptr error;
    try {
      answer = resolve();
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard g(shared->m);
    shared->answer = std::move(answer);
    shared->error = error;
    shared->done = true;
    shared->cv.notify_all();
  }).detach();
  std::unique_lock lock(shared->m);
  if (!shared->cv.wait_for(lock, limit, [&] { return shared->done; }))
    throw std::runtime_error("name resolution of " + host + " took longer than " + std::to_string(limit.count()) +
                             " ms");
  if (shared->error) std::rethrow_exception(shared->error);
  return std::move(shared->answer);
}

}  // namespace detail
}  // namespace app::net
