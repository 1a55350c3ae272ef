#include "app/core/bg.hpp"

#include <condition_variable>
#include <cxxabi.h>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <typeinfo>
#include <vector>

#include "app/core/logging.hpp"

namespace app::bg {
namespace {

struct State {
  std::mutex queue_mu;
  std::condition_variable queue_cv;
  std::deque<Job> queue;

  std::mutex lock;  // guards `workers`
  std::vector<std::thread::id> workers;
};

// Never destroyed: detached workers keep waiting on the queue while the process exits.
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
  } catch (const std::exception& e) {
    log()->warn("[bg] refresh failed: {}{}\n{}: {}", job.name, job.args, demangle(&typeid(e)), e.what());
  } catch (...) {
    log()->warn("[bg] refresh failed: {}{}\n{}", job.name, job.args,
                demangle(abi::__cxa_current_exception_type()));
  }
}

void worker_loop() {
  auto& s = state();
  for (;;) {
    Job job;
    {
      std::unique_lock lk(s.queue_mu);
      s.queue_cv.wait(lk, [&] { return !s.queue.empty(); });
      job = std::move(s.queue.front());
      s.queue.pop_front();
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
  for (int i = 0; i < WORKERS; ++i) {
    std::thread t(worker_loop);
    std::string name = "bg-" + std::to_string(i);
    pthread_setname_np(t.native_handle(), name.c_str());
    s.workers.push_back(t.get_id());
    t.detach();
  }
}

bool submit(Job job) {
  ensure();
  job.run = ctx::wrap(std::move(job.run));
  auto& s = state();
  {
    std::lock_guard lk(s.queue_mu);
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
