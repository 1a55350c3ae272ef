#include "app/workers/pools.hpp"

#include <pthread.h>

#include "app/core/metrics.hpp"

namespace app::workers::pools {

Gate COMPUTE{2};
Gate NETWORK{8};
Gate SESSION{16};

namespace {

using Clock = std::chrono::steady_clock;

// How often a waiter looks at its client's disconnect flag (the flag has no notification).
constexpr auto GONE_POLL = std::chrono::milliseconds(20);

struct Counters {
  std::shared_ptr<metrics::Counter> admissions;
  std::shared_ptr<metrics::Counter> wait;
};

Counters& counters() {
  static Counters c = [] {
    Counters out;
    auto& reg = metrics::registry();
    try {
      out.admissions = reg.counter(
          "divuruvav_pool_admissions",
          "Bounded worker pool admissions (app/workers) by outcome: now (a free slot), waited (a slot "
          "freed during the brief wait), timeout (503 after the wait), full (503 at once: no wait for "
          "this pool, or every waiter place taken), gone (the client left while waiting), cancelled",
          {"pool", "outcome"});
    } catch (const std::invalid_argument&) {
      // Already registered elsewhere in this process: count on a private counter instead.
      out.admissions = std::make_shared<metrics::Counter>("divuruvav_pool_admissions", "", std::vector<std::string>{"pool", "outcome"});
    }
    try {
      out.wait = reg.counter(
          "divuruvav_pool_wait_seconds",
          "Seconds requests spent waiting for a bounded pool slot; divide by the waited+timeout+gone "
          "admissions for the mean wait",
          {"pool"});
    } catch (const std::invalid_argument&) {
      out.wait = std::make_shared<metrics::Counter>("divuruvav_pool_wait_seconds", "", std::vector<std::string>{"pool"});
    }
    return out;
  }();
  return c;
}

void count(const std::string& pool, const std::string& outcome) { counters().admissions->inc({pool, outcome}); }

void add_wait(const std::string& pool, double seconds) {
  if (seconds > 0) counters().wait->inc({pool}, seconds);
}

WaitQueue& session_queue() {
  static WaitQueue q(SESSION_WAIT_SECONDS, SESSION_WAITERS);
  return q;
}

ThreadPool& compute_pool() {
  static ThreadPool p(2, "tax-compute");
  return p;
}
ThreadPool& network_pool() {
  static ThreadPool p(8, "social-proxy");
  return p;
}
ThreadPool& session_pool() {
  static ThreadPool p(16, "session");
  return p;
}

}  // namespace

// ---- Gate

bool Gate::try_acquire() {
  std::lock_guard lk(mu_);
  if (free_ <= 0) return false;
  --free_;
  return true;
}

void Gate::release() {
  std::lock_guard lk(mu_);
  if (free_ >= slots_) throw std::logic_error("gate released more often than acquired");
  ++free_;
}

int Gate::available() const {
  std::lock_guard lk(mu_);
  return free_;
}

// ---- ThreadPool

void ThreadPool::Job::on_done(std::function<void(bool)> action) {
  bool ran;
  {
    std::lock_guard lk(mu);
    if (state == State::queued || state == State::running) {
      done.push_back(std::move(action));
      return;
    }
    ran = state == State::finished;
  }
  action(ran);
}

bool ThreadPool::Job::withdraw() {
  std::vector<std::function<void(bool)>> actions;
  {
    std::lock_guard lk(mu);
    if (state != State::queued) return false;
    state = State::withdrawn;
    actions.swap(done);
  }
  cv.notify_all();
  for (auto& a : actions) a(false);
  return true;
}

ThreadPool::ThreadPool(std::size_t threads, std::string prefix) {
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this, name = prefix + "_" + std::to_string(i)] {
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      loop();
    });
  }
}

ThreadPool::~ThreadPool() { shutdown(); }

void ThreadPool::submit(std::shared_ptr<Job> job) {
  {
    std::lock_guard lk(mu_);
    if (stopping_) throw std::runtime_error("thread pool is shut down");
    queue_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void ThreadPool::shutdown() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

void ThreadPool::loop() {
  while (true) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    {
      std::lock_guard lk(job->mu);
      if (job->state != Job::State::queued) continue;  // withdrawn
      job->state = Job::State::running;
    }
    job->body();
    // The completion actions run before the caller learns the result, so the slot is free again
    // by the time the caller goes on. The slot goes back first (it was attached first), then any
    // clean-up of a caller that left; actions attached meanwhile run in the same way.
    while (true) {
      std::vector<std::function<void(bool)>> actions;
      {
        std::lock_guard lk(job->mu);
        if (job->done.empty()) {
          job->state = Job::State::finished;
          break;
        }
        actions.swap(job->done);
      }
      for (auto& a : actions) a(true);
    }
    job->cv.notify_all();
  }
}

// ---- WaitQueue

WaitQueue::WaitQueue(double s, int c) : seconds(s), cap(c) {}

bool WaitQueue::enter() {
  std::lock_guard lk(lock_);
  if (waiting_.load() >= cap) return false;
  waiting_.fetch_add(1);
  return true;
}

void WaitQueue::leave() {
  std::lock_guard lk(lock_);
  waiting_.fetch_sub(1);
}

void WaitQueue::park(const std::shared_ptr<Waiter>& w) {
  std::lock_guard lk(lock_);
  parked_.push_back(w);
}

void WaitQueue::unpark(const std::shared_ptr<Waiter>& w) {
  std::lock_guard lk(lock_);
  for (auto it = parked_.begin(); it != parked_.end(); ++it) {
    if (*it == w) {
      parked_.erase(it);
      return;
    }
  }
}

void WaitQueue::wake() {
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard lk(lock_);
    if (parked_.empty()) return;  // a wake with nobody parked is not remembered
    w = std::move(parked_.front());
    parked_.pop_front();
  }
  rouse(w);
}

void WaitQueue::rouse(const std::shared_ptr<Waiter>& w) {
  {
    std::lock_guard lk(w->mu);
    if (!w->abandoned) {
      w->woken = true;
      w->cv.notify_all();
      return;
    }
  }
  wake();  // its admission no longer waits on it: the next parked waiter gets the slot
}

std::string WaitQueue::admit(Gate& gate, const std::function<bool()>& gone, std::stop_token cancel) {
  if (!enter()) return "full";
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  try {
    while (true) {
      auto w = std::make_shared<Waiter>();
      // Parked before the slot try: a slot given back after the try finds this waiter and wakes it.
      park(w);
      std::string outcome;
      bool leaving = true;
      try {
        if (gate.try_acquire()) {
          outcome = "waited";
        } else if (Clock::now() >= deadline) {
          outcome = "timeout";  // the last slot try came first
        } else {
          std::stop_callback on_stop(cancel, [&w] {
            std::lock_guard lk(w->mu);
            w->cv.notify_all();
          });
          std::unique_lock lk(w->mu);
          auto ready = [&] { return w->woken || cancel.stop_requested() || (gone && gone()); };
          while (!ready() && Clock::now() < deadline) {
            if (gone)
              w->cv.wait_until(lk, std::min(deadline, Clock::now() + GONE_POLL));
            else
              w->cv.wait_until(lk, deadline);
          }
          lk.unlock();
          if (cancel.stop_requested()) throw Cancelled();
          if (gone && gone()) {
            outcome = "gone";
          } else {
            leaving = false;  // woken or out of time: another pass tries the slot once more
          }
        }
      } catch (...) {
        unpark(w);
        bool pass_on;
        {
          std::lock_guard lk(w->mu);
          pass_on = w->woken;
          w->abandoned = true;
        }
        if (pass_on) wake();
        throw;
      }
      unpark(w);
      bool pass_on = false;
      {
        std::lock_guard lk(w->mu);
        if (w->woken) {
          pass_on = leaving;  // a waiter that tries again uses its own wake
        } else {
          w->abandoned = true;
        }
      }
      if (pass_on) wake();
      if (leaving) {
        leave();
        return outcome;
      }
    }
  } catch (...) {
    leave();
    throw;
  }
}

// ---- module functions

std::string label(const Gate& gate) {
  if (&gate == &COMPUTE) return "compute";
  if (&gate == &NETWORK) return "network";
  if (&gate == &SESSION) return "session";
  return "other";
}

WaitQueue* queue_for(const Gate& gate) { return &gate == &SESSION ? &session_queue() : nullptr; }

ThreadPool& pool_for(const Gate& gate) {
  if (&gate == &COMPUTE) return compute_pool();
  if (&gate == &NETWORK) return network_pool();
  return session_pool();
}

int waiting() { return session_queue().waiting(); }

web::HttpError busy() {
  return web::HttpError(503, "The server is busy; retry shortly.", web::Headers{{"Retry-After", "2"}});
}

void admit(Gate& gate, const std::function<bool()>& gone, std::stop_token cancel) {
  const std::string pool = label(gate);
  if (gate.try_acquire()) {
    count(pool, "now");
    return;
  }
  WaitQueue* q = queue_for(gate);
  if (!q) {
    count(pool, "full");
    throw busy();
  }
  const auto started = Clock::now();
  std::string outcome = "cancelled";
  try {
    outcome = q->admit(gate, gone, cancel);
  } catch (...) {
    add_wait(pool, std::chrono::duration<double>(Clock::now() - started).count());
    count(pool, outcome);
    throw;
  }
  if (outcome != "full") add_wait(pool, std::chrono::duration<double>(Clock::now() - started).count());
  count(pool, outcome);
  if (outcome != "waited") throw busy();
}

void release(Gate& gate) {
  gate.release();
  if (WaitQueue* q = queue_for(gate)) q->wake();
}

double admissions(const std::string& pool, const std::string& outcome) {
  return counters().admissions->value({pool, outcome});
}

double wait_seconds(const std::string& pool) { return counters().wait->value({pool}); }

namespace detail {

void submit(Gate& gate, const std::shared_ptr<ThreadPool::Job>& job) {
  try {
    pool_for(gate).submit(job);
  } catch (...) {
    job->withdraw();  // runs the slot's release
    throw;
  }
}

void await(const std::shared_ptr<ThreadPool::Job>& job, std::stop_token cancel,
           const std::function<void()>& on_cancel_attach) {
  using State = ThreadPool::Job::State;
  {
    std::stop_callback on_stop(cancel, [&job] {
      std::lock_guard lk(job->mu);
      job->cv.notify_all();
    });
    std::unique_lock lk(job->mu);
    job->cv.wait(lk, [&] {
      return job->state == State::finished || job->state == State::withdrawn || cancel.stop_requested();
    });
    if (job->state == State::finished) return;
  }
  // The caller gave up: a job that has not started never runs; one that runs keeps its slot.
  if (job->withdraw()) throw Cancelled();
  on_cancel_attach();
  throw Cancelled();
}

}  // namespace detail

}  // namespace app::workers::pools
