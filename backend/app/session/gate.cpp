#include "app/session/gate.hpp"

#include <chrono>

#include "app/web/http.hpp"

namespace app::session {

void refuse_busy() {
  throw app::web::HttpError(503, "The server is busy; retry shortly.", app::web::Headers{{"Retry-After", "2"}});
}

BoundedGate::BoundedGate(std::size_t slots, std::size_t waiters, double wait_seconds)
    : slots_(slots), waiters_(waiters), wait_seconds_(wait_seconds) {}

void BoundedGate::acquire(const std::function<bool()>& gone) {
  using clock = std::chrono::steady_clock;
  std::unique_lock l(mu_);
  if (busy_ < slots_) {
    ++busy_;
    return;
  }
  if (waiting_ >= waiters_) refuse_busy();
  ++waiting_;
  const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(wait_seconds_));
  const auto poll = std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(GONE_POLL_SECONDS));
  for (;;) {
    if (busy_ < slots_) break;
    const auto now = clock::now();
    if (now >= deadline || (gone && gone())) {
      --waiting_;
      refuse_busy();
    }
    // The hang-up flag has no wake-up of its own, so the wait is cut into short slices.
    cv_.wait_until(l, std::min(deadline, now + poll));
  }
  --waiting_;
  ++busy_;
}

void BoundedGate::release() {
  {
    std::lock_guard g(mu_);
    --busy_;
  }
  cv_.notify_one();
}

void BoundedGate::run(const std::function<void()>& fn, const std::function<bool()>& gone) {
  acquire(gone);
  struct Slot {
    BoundedGate* gate;
    ~Slot() { gate->release(); }
  } slot{this};
  fn();
}

namespace {
std::mutex& gate_mu() {
  static std::mutex m;
  return m;
}
std::shared_ptr<Gate>& gate_slot() {
  static std::shared_ptr<Gate> g = std::make_shared<BoundedGate>(SESSION_SLOTS, SESSION_WAITERS, SESSION_WAIT_SECONDS);
  return g;
}
}  // namespace

std::shared_ptr<Gate> session_gate() {
  std::lock_guard g(gate_mu());
  return gate_slot();
}

void set_session_gate(std::shared_ptr<Gate> gate) {
  std::lock_guard g(gate_mu());
  gate_slot() = std::move(gate);
}

}  // namespace app::session
