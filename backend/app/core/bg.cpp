#include "app/core/bg.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cxxabi.h>
#include <deque>
#include <map>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <thread>
#include <typeinfo>
#include <vector>

#include "app/core/logging.hpp"
#include "app/core/shutdown.hpp"

namespace app::bg {
namespace {

using Clock = std::chrono::steady_clock;

struct Timer {
  Clock::time_point due;
  Job job;
};

struct State {
  std::mutex queue_mu;  // guards queue, timers and stopping
  std::condition_variable queue_cv;
  std::deque<Job> queue;
  std::map<std::string, Timer> timers;
  bool stopping = false;  // shutdown() is joining the workers

  std::mutex lock;  // guards `workers`; held while they are started or joined
  std::vector<std::thread> workers;
};

// Never destroyed: a job may still be submitted while the process exits (it is refused then).
State& state() {
  static State* s = new State();
  return *s;
}

// Never destroyed either: a worker may still log while the process exits.
const std::shared_ptr<spdlog::logger>& log() {
  static const auto* l = new std::shared_ptr<spdlog::logger>(app::logging::get("app.bg"));
  return *l;
}

std::string demangle(const std::type_info* t) {
  if (!t) return "unknown error";
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(t->name(), nullptr, nullptr, &status),
                                              std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(t->name());
}

void run_one(Job& job) {
  try {
    job.run();
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must unwind
  } catch (const shutdown::Stopping&) {
    // The job gave up because the service is stopping: nothing failed.
  } catch (const std::exception& e) {
    log()->warn("[bg] refresh failed: {}{}\n{}: {}", job.name, job.args, demangle(&typeid(e)), e.what());
  } catch (...) {
    log()->warn("[bg] refresh failed: {}{}\n{}", job.name, job.args,
                demangle(abi::__cxa_current_exception_type()));
  }
}

// The job of the timer whose deadline passed first, if any has; the caller holds queue_mu.
std::optional<Job> take_due(State& s, Clock::time_point now, Clock::time_point& next) {
  auto first = s.timers.end();
  for (auto it = s.timers.begin(); it != s.timers.end(); ++it)
    if (first == s.timers.end() || it->second.due < first->second.due) first = it;
  if (first == s.timers.end()) {
    next = Clock::time_point::max();
    return std::nullopt;
  }
  if (first->second.due > now) {
    next = first->second.due;
    return std::nullopt;
  }
  Job job = std::move(first->second.job);
  s.timers.erase(first);
  return job;
}

void worker_loop() {
  auto& s = state();
  for (;;) {
    Job job;
    {
      std::unique_lock lk(s.queue_mu);
      for (;;) {
        if (s.stopping) return;
        Clock::time_point next;
        if (auto due = take_due(s, Clock::now(), next)) {
          job = std::move(*due);
          break;
        }
        if (!s.queue.empty()) {
          job = std::move(s.queue.front());
          s.queue.pop_front();
          break;
        }
        if (next == Clock::time_point::max()) s.queue_cv.wait(lk);
        else s.queue_cv.wait_until(lk, next);
      }
    }
    run_one(job);
  }
}

ctx::Context marked() {
  ctx::Context c = ctx::current();
  c.warm_origin = true;
  return c;
}

}  // namespace

void ensure() {
  auto& s = state();
  std::lock_guard lk(s.lock);
  if (!s.workers.empty()) return;
  {
    std::lock_guard q(s.queue_mu);
    if (s.stopping) return;  // shutdown() is joining the workers: nothing starts meanwhile
  }
  try {
    for (int i = 0; i < WORKERS; ++i) {
      s.workers.emplace_back(worker_loop);
      std::string name = "bg-" + std::to_string(i);
      pthread_setname_np(s.workers.back().native_handle(), name.c_str());
    }
  } catch (...) {
    // Fewer workers than the pool promises are none: the started ones are ended again.
    {
      std::lock_guard q(s.queue_mu);
      s.stopping = true;
    }
    s.queue_cv.notify_all();
    for (auto& t : s.workers) t.join();
    s.workers.clear();
    std::lock_guard q(s.queue_mu);
    s.stopping = false;
    throw;
  }
}

void shutdown() {
  auto& s = state();
  // Let go only after every lock: what a dropped job holds may take locks of its own.
  std::deque<Job> dropped;
  std::map<std::string, Timer> disarmed;
  std::vector<std::thread> joining;
  {
    std::lock_guard lk(s.lock);
    {
      std::lock_guard q(s.queue_mu);
      s.stopping = true;
      dropped.swap(s.queue);
      disarmed.swap(s.timers);
    }
    joining.swap(s.workers);
  }
  s.queue_cv.notify_all();
  // Joined without the workers' lock: a job in hand that submits more is refused, not blocked.
  for (auto& t : joining) {
    if (t.get_id() == std::this_thread::get_id()) t.detach();  // called from a job: it ends with its job
    else t.join();
  }
  std::lock_guard q(s.queue_mu);
  s.stopping = false;
}

void submit_after(const std::string& key, double delay_seconds, Job job) {
  if (shutdown::requested()) return;
  ensure();
  job.run = ctx::wrap(std::move(job.run));
  const auto due = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(std::clamp(delay_seconds, 0.0, 1e7)));
  auto& s = state();
  Job replaced;  // dropped once the lock is let go: what it holds may take locks of its own
  {
    std::lock_guard lk(s.queue_mu);
    if (s.stopping) return;
    auto [it, fresh] = s.timers.try_emplace(key, Timer{due, {}});
    if (!fresh) {
      replaced = std::move(it->second.job);
      it->second.due = due;
    }
    it->second.job = std::move(job);
  }
  s.queue_cv.notify_all();
}

std::size_t timers_pending() {
  auto& s = state();
  std::lock_guard lk(s.queue_mu);
  return s.timers.size();
}

bool submit(Job job) {
  if (shutdown::requested()) return false;
  ensure();
  job.run = ctx::wrap(std::move(job.run));
  auto& s = state();
  {
    std::lock_guard lk(s.queue_mu);
    if (s.stopping) return false;
    if (s.queue.size() < QUEUE_MAX) {
      s.queue.push_back(std::move(job));
      s.queue_cv.notify_one();
      return true;
    }
  }
  log()->warn("[bg] queue full \u2014 dropping a refresh");
  return false;
}

std::size_t queue_depth() {
  auto& s = state();
  std::lock_guard lk(s.queue_mu);
  return s.queue.size();
}

bool in_warm_origin() { return ctx::current().warm_origin; }

WarmOrigin::WarmOrigin() : bind_(marked()) {}
WarmOrigin::~WarmOrigin() = default;

}  // namespace app::bg
