#pragma once
// Bounded worker pools for blocking work that must not run on a request's own thread without a
// limit: resolving a signed-in session ("session", 16 threads), relaying to the hosted service
// ("social-proxy", 8) and heavy computation ("tax-compute", 2). Each pool sits behind a gate with
// exactly as many slots as the pool has threads. `run` takes a slot, runs the function on the
// pool's threads inside a copy of the caller's context and gives the slot back when it ends. When
// no slot is free the caller is refused at once with 503 and "Retry-After: 2"; only the session
// pool lets a caller wait briefly first, in a bounded first-come-first-served queue (at most 32
// waiters, each for at most 1.5 s). The pools never queue without bound. Every admission is
// counted by pool and outcome ("divuruvav_pool_admissions_total") and the waiting time is summed
// ("divuruvav_pool_wait_seconds_total").
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/core/ctx.hpp"
#include "app/web/http.hpp"

namespace app::workers::pools {

// A bounded counting semaphore taken without blocking and given back from any thread. Giving
// back more slots than it was made with is a programming error (std::logic_error).
class Gate {
 public:
  constexpr explicit Gate(int slots) : slots_(slots), free_(slots) {}
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  bool try_acquire();
  void release();
  int available() const;
  int slots() const { return slots_; }

 private:
  mutable std::mutex mu_;
  int slots_;
  int free_;
};

// The caller gave up (its stop token was triggered) while it waited for a slot or for its job.
class Cancelled : public std::runtime_error {
 public:
  Cancelled() : std::runtime_error("cancelled") {}
};

// Fixed threads named "<prefix>_<n>" taking jobs in order. A job that has not started yet can be
// withdrawn; one that has started runs to its end.
class ThreadPool {
 public:
  struct Job {
    enum class State { queued, running, finished, withdrawn };
    std::mutex mu;
    std::condition_variable cv;
    State state = State::queued;
    std::function<void()> body;                    // never throws (errors are kept by the body)
    std::vector<std::function<void(bool ran)>> done;  // run once when the job ends in any way

    // Adds a completion action; runs it at once (on the calling thread) when the job has ended.
    void on_done(std::function<void(bool ran)> action);
    // Withdraws a queued job: true when it will never run (its completion actions ran here).
    bool withdraw();
  };

  ThreadPool(std::size_t threads, std::string prefix);
  ~ThreadPool();  // lets queued jobs finish, then joins
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues a job; throws std::runtime_error after shutdown().
  void submit(std::shared_ptr<Job> job);
  void shutdown();

 private:
  void loop();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Job>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// A short, bounded, first-come-first-served wait for a slot of a gate. `admit` is called after a
// failed first try of the gate and answers "waited" (the caller now holds one slot), "timeout",
// "full" (every waiting place taken; nothing waits) or "gone" (the client left). Whoever gives a
// slot of the gate back calls `wake`, which rouses the oldest parked waiter; a wake that finds its
// waiter already leaving is passed on to the next one, so no freed slot is left unclaimed.
class WaitQueue {
 public:
  WaitQueue(double seconds, int cap);

  // `gone` is polled while waiting (a client-disconnect flag); `cancel` ends the wait with
  // Cancelled. Only "waited" leaves the caller holding a slot.
  std::string admit(Gate& gate, const std::function<bool()>& gone = {}, std::stop_token cancel = {});
  void wake();
  int waiting() const { return waiting_.load(); }

  const double seconds;
  const int cap;

 private:
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
    bool abandoned = false;  // its admission stopped waiting on it: a wake goes on to the next
  };
  bool enter();
  void leave();
  void park(const std::shared_ptr<Waiter>& w);
  void unpark(const std::shared_ptr<Waiter>& w);
  void rouse(const std::shared_ptr<Waiter>& w);

  std::mutex lock_;
  std::deque<std::shared_ptr<Waiter>> parked_;
  std::atomic<int> waiting_{0};
};

inline constexpr double SESSION_WAIT_SECONDS = 1.5;
inline constexpr int SESSION_WAITERS = 32;

extern Gate COMPUTE;  // 2 slots, pool "tax-compute", no wait queue
extern Gate NETWORK;  // 8 slots, pool "social-proxy", no wait queue
extern Gate SESSION;  // 16 slots, pool "session", WaitQueue(1.5 s, 32)

// The metric label of a gate: "compute", "network", "session", or "other" for any other gate.
std::string label(const Gate& gate);
// The wait queue of a gate (the session gate's), or null.
WaitQueue* queue_for(const Gate& gate);
// The pool a gate's jobs run on (the session pool for a gate that is none of the three).
ThreadPool& pool_for(const Gate& gate);

// Admissions waiting in the session pool's queue now.
int waiting();

// 503 "The server is busy; retry shortly." with "Retry-After: 2" (returned; the caller throws).
web::HttpError busy();

// Admission: returns holding one slot of `gate`, or throws busy() (Cancelled when `cancel` fires
// while waiting). `gone` is consulted only when the first try failed and the gate has a queue.
void admit(Gate& gate, const std::function<bool()>& gone = {}, std::stop_token cancel = {});
// Gives one slot back and wakes a waiter of the gate's queue. Any thread.
void release(Gate& gate);

// Admission counts, for checks: the value of the admissions counter for (pool, outcome) and of
// the wait-seconds counter for a pool.
double admissions(const std::string& pool, const std::string& outcome);
double wait_seconds(const std::string& pool);

namespace detail {
template <class R>
struct OnCancel {
  using type = std::function<void(R&&)>;
};
template <>
struct OnCancel<void> {
  using type = std::function<void()>;
};
}  // namespace detail

template <class R>
struct RunOptions {
  // True once the client has gone away; polled while waiting in the queue.
  std::function<bool()> gone;
  // The caller gives up: while waiting for a slot, or for a job that has not started (which then
  // never runs), run throws Cancelled; a job that has started runs on and keeps its slot.
  std::stop_token cancel;
  // Called on the pool thread with the result of a job that ended normally after its caller gave
  // up (to release what the result holds: an open upstream response, say).
  typename detail::OnCancel<R>::type on_cancel;
};

namespace detail {
// Submits `job` to the gate's pool; on failure gives the slot back and rethrows.
void submit(Gate& gate, const std::shared_ptr<ThreadPool::Job>& job);
// Waits for the job; on cancellation withdraws it or leaves it running, then throws Cancelled.
// Returns true when the job ended (its result or error is ready).
void await(const std::shared_ptr<ThreadPool::Job>& job, std::stop_token cancel,
           const std::function<void()>& on_cancel_attach);
}  // namespace detail

// Runs `fn()` on the pool of `gate` and returns its result; errors of `fn` reach the caller.
template <class F, class R = std::invoke_result_t<F&>>
R run(Gate& gate, F fn, RunOptions<R> options = {}) {
  admit(gate, options.gone, options.cancel);
  struct Outcome {
    std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
    std::exception_ptr error;
  };
  auto out = std::make_shared<Outcome>();
  auto job = std::make_shared<ThreadPool::Job>();
  job->body = ctx::wrap([fn = std::move(fn), out]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        out->value.emplace(true);
      } else {
        out->value.emplace(fn());
      }
    } catch (...) {
      out->error = std::current_exception();
    }
  });
  job->on_done([&gate](bool) { release(gate); });
  detail::submit(gate, job);
  detail::await(job, options.cancel, [&] {
    if (!options.on_cancel) return;
    job->on_done([out, cb = std::move(options.on_cancel)](bool ran) mutable {
      if (!ran || out->error || !out->value) return;
      if constexpr (std::is_void_v<R>) {
        cb();
      } else {
        cb(std::move(*out->value));
      }
    });
  });
  if (out->error) std::rethrow_exception(out->error);
  if constexpr (!std::is_void_v<R>) return std::move(*out->value);
}

}  // namespace app::workers::pools
