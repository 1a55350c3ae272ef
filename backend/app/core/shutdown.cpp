#include "app/core/shutdown.hpp"

#include <atomic>
#include <mutex>
#include <vector>

namespace app::shutdown {
namespace {

struct State {
  std::atomic<bool> requested{false};
  std::mutex mu;  // guards hooks
  std::vector<std::function<void()>> hooks;
};

// Never destroyed: a thread may still ask while the process exits.
State& state() {
  static State* s = new State();
  return *s;
}

}  // namespace

void request() {
  auto& s = state();
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lk(s.mu);
    s.requested.store(true);
    hooks = s.hooks;
  }
  for (auto& hook : hooks) hook();
}

bool requested() noexcept { return state().requested.load(); }

void check() {
  if (requested()) throw Stopping();
}

void on_request(std::function<void()> hook) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  s.hooks.push_back(std::move(hook));
}

void reset() {
  auto& s = state();
  std::lock_guard lk(s.mu);
  s.requested.store(false);
}

}  // namespace app::shutdown
