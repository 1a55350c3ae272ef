#include "app/db_monitor/service.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "app/core/logging.hpp"

namespace app::db_monitor {

namespace {

std::shared_ptr<Monitor> default_monitor() { return std::make_shared<Monitor>(); }

// Liveness of one monitor thread; the thread is detached (it must not keep the process alive), so
// joining is done by waiting on this.
struct ThreadState {
  std::mutex mutex;
  std::condition_variable ended;
  bool alive = true;
};

// The stop event: a flag the thread waits on with a time-out.
struct StopEvent {
  std::mutex mutex;
  std::condition_variable changed;
  bool set = false;

  void raise() {
    {
      std::lock_guard lock(mutex);
      set = true;
    }
    changed.notify_all();
  }
  void clear() {
    std::lock_guard lock(mutex);
    set = false;
  }
  bool is_set() {
    std::lock_guard lock(mutex);
    return set;
  }
  // Waits in slices of at most a day: an interval of up to 2**40 seconds does not fit the clock's
  // nanosecond count in one wait.
  void wait(double seconds) {
    auto started = std::chrono::steady_clock::now();
    std::unique_lock lock(mutex);
    for (double left = seconds; left > 0 && !set;) {
      double slice = std::min(left, 86400.0);
      changed.wait_for(lock, std::chrono::duration<double>(slice), [this] { return set; });
      left = seconds - std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    }
  }
};

struct State {
  std::mutex monitor_mutex;  // guards only the pointer swap
  std::function<std::shared_ptr<Monitor>()> factory = default_monitor;
  std::shared_ptr<Monitor> monitor;
  std::shared_ptr<ThreadState> thread;
  StopEvent stop;
  std::mutex start_lock;
};

State& state() {
  // Never destroyed: a detached monitor thread may still reach it while the process exits.
  static State* s = [] {
    auto* st = new State;
    st->monitor = default_monitor();
    return st;
  }();
  return *s;
}

void replace_monitor() {
  auto& s = state();
  std::function<std::shared_ptr<Monitor>()> factory;
  {
    std::lock_guard lock(s.monitor_mutex);
    factory = s.factory;
  }
  auto fresh = factory();
  std::lock_guard lock(s.monitor_mutex);
  s.monitor = std::move(fresh);
}

bool alive(const std::shared_ptr<ThreadState>& t) {
  if (!t) return false;
  std::lock_guard lock(t->mutex);
  return t->alive;
}

void _run() {
  auto& s = state();
  auto logger = app::logging::get("app.db_monitor");
  while (!s.stop.is_set()) {
    try {
      current_monitor()->sample();
    } catch (const std::exception& e) {
      auto m = current_monitor();
      if (m->signal("host", "monitor", "critical", "Database monitor sample failed.", m->now()))
        logger->error("Database monitor sample failed: {}", e.what());
    } catch (...) {
      auto m = current_monitor();
      if (m->signal("host", "monitor", "critical", "Database monitor sample failed.", m->now()))
        logger->error("Database monitor sample failed: unknown error");
    }
    s.stop.wait(current_monitor()->config.interval_seconds);
  }
}

}  // namespace

bool enabled() {
  std::string value;
  if (const char* v = std::getenv("DB_MONITOR_ENABLED")) {
    value = v;
  } else {
    const char* app_name = std::getenv("FLY_APP_NAME");
    value = (app_name && *app_name) ? "1" : "0";
  }
  return value == "1";
}

std::shared_ptr<Monitor> current_monitor() {
  auto& s = state();
  std::lock_guard lock(s.monitor_mutex);
  return s.monitor;
}

void start() {
  if (!enabled()) return;
  auto& s = state();
  std::lock_guard lock(s.start_lock);
  if (alive(s.thread)) return;
  replace_monitor();
  s.stop.clear();
  auto t = std::make_shared<ThreadState>();
  s.thread = t;
  std::thread([t] {
    // The kernel keeps 15 characters of a thread name.
    pthread_setname_np(pthread_self(), std::string(THREAD_NAME).substr(0, 15).c_str());
    _run();
    {
      std::lock_guard lock(t->mutex);
      t->alive = false;
    }
    t->ended.notify_all();
  }).detach();
}

void stop() {
  auto& s = state();
  s.stop.raise();
  std::lock_guard lock(s.start_lock);
  if (!s.thread) return;
  auto t = s.thread;
  std::unique_lock wait(t->mutex);
  t->ended.wait_for(wait, std::chrono::seconds(1), [&] { return !t->alive; });
  // A thread still inside a sample keeps its handle; it ends by itself since the stop stays set.
  if (!t->alive) s.thread.reset();
}

bool running() {
  auto& s = state();
  std::lock_guard lock(s.start_lock);
  return alive(s.thread);
}

nlohmann::ordered_json snapshot() { return current_monitor()->snapshot(); }

void reset_for_tests() {
  stop();
  clear_meter();
  replace_monitor();
}

void set_monitor_factory_for_tests(std::function<std::shared_ptr<Monitor>()> factory) {
  auto& s = state();
  std::lock_guard lock(s.monitor_mutex);
  s.factory = factory ? std::move(factory) : default_monitor;
}

}  // namespace app::db_monitor
