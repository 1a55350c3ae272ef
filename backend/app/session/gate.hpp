#pragma once
// The bounded admission that session resolution (which may block on the database) passes through on
// the hosted server: a fixed number of slots, a short wait queue with a time limit, and a refusal
// (503 "The server is busy; retry shortly.", Retry-After: 2) rather than an unbounded queue. A
// waiting request also gives up as soon as its client has hung up.
//
// The resolution runs on the calling thread (already a worker of the HTTP server, with the request's
// context bound) once it holds a slot; the gate only bounds how many resolutions run at once.
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace app::session {

class Gate {
 public:
  virtual ~Gate() = default;
  // Runs `fn` once a slot is held and gives the slot back when it ends; fn's error propagates.
  // Throws app::web::HttpError 503 (fn not run) when no slot can be had; `gone` is asked while
  // waiting and a true answer ends the wait the same way.
  virtual void run(const std::function<void()>& fn, const std::function<bool()>& gone) = 0;
};

// The 503 answer of a refused admission.
[[noreturn]] void refuse_busy();

class BoundedGate : public Gate {
 public:
  BoundedGate(std::size_t slots, std::size_t waiters, double wait_seconds);
  void run(const std::function<void()>& fn, const std::function<bool()>& gone) override;

  // How often a waiting call looks at its client's hang-up flag.
  static constexpr double GONE_POLL_SECONDS = 0.05;

 private:
  void acquire(const std::function<bool()>& gone);
  void release();

  const std::size_t slots_, waiters_;
  const double wait_seconds_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t busy_ = 0, waiting_ = 0;
};

// Session pool sizes: 16 slots, at most 32 waiting calls, each waiting at most 1.5 seconds.
inline constexpr std::size_t SESSION_SLOTS = 16;
inline constexpr std::size_t SESSION_WAITERS = 32;
inline constexpr double SESSION_WAIT_SECONDS = 1.5;

// The gate of session resolution (a BoundedGate of the sizes above unless replaced).
std::shared_ptr<Gate> session_gate();
void set_session_gate(std::shared_ptr<Gate> gate);

}  // namespace app::session
