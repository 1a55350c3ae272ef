#pragma once
// Background job queue: short refresh work handed off by callers that must not wait for it.
// One bounded first-in-first-out queue feeds a fixed pool of worker threads "bg-0" to "bg-3",
// started together by the first submit. A caller never waits for room: a full queue drops the job
// with a warning and `submit` answers false. Jobs are fire-and-forget; a failing job is logged
// under "app.bg" and not retried. Keyed timers run a job on the same workers once its deadline has
// passed; arming a key again replaces its job and moves its deadline, so a burst of changes runs
// one job. `shutdown` ends the pool: the jobs and timers still waiting are dropped, the workers
// finish the job in hand and are joined. Once the service's stop is requested nothing is queued.
//
// A job runs inside the context its submitter had when it queued it (`app::ctx`), which carries
// the warm-origin mark: true inside a `WarmOrigin` scope and inside every job submitted from one,
// so code that warms caches can tell itself apart from work somebody waits for.
#include <cstddef>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "app/core/ctx.hpp"

namespace app::bg {

inline constexpr int WORKERS = 4;
inline constexpr std::size_t QUEUE_MAX = 500;

// One queued call. `name` and `args` only describe the job in the failure log line.
struct Job {
  std::string name;
  std::string args;  // printed argument list, e.g. "('AAPL', 5)"
  std::function<void()> run;
};

// Queues `job` inside the caller's current context. True when queued, false when the queue already
// held QUEUE_MAX waiting jobs (the job is then dropped and a warning logged). Starts the workers
// on first use; a worker that cannot be started throws before the job is queued.
bool submit(Job job);

namespace detail {
template <class T>
void print_arg(std::ostringstream& out, const T& v) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    out << (v ? "True" : "False");
  } else if constexpr (std::is_arithmetic_v<D>) {
    out << v;
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    out << '\'' << std::string_view(v) << '\'';
  } else {
    out << "<object>";
  }
}

template <class... Args>
std::string print_args(const Args&... args) {
  std::ostringstream out;
  out << '(';
  std::size_t i = 0;
  ((out << (i++ ? ", " : ""), print_arg(out, args)), ...);
  if (sizeof...(Args) == 1) out << ',';
  out << ')';
  return out.str();
}
}  // namespace detail

// Queues the call `fn(args...)`; the arguments are copied into the job. `name` names the job in
// the failure log line.
template <class Fn, class... Args>
bool submit(std::string name, Fn fn, Args... args) {
  Job job{std::move(name), detail::print_args(args...), {}};
  job.run = [fn = std::move(fn), ... args = std::move(args)]() mutable { std::invoke(fn, args...); };
  return submit(std::move(job));
}

// Runs `job` on a worker once `delay_seconds` have passed, inside the caller's current context.
// A timer of the same key still waiting is replaced (its job dropped unrun) and its deadline moves.
// Due timers run before queued jobs and never count against QUEUE_MAX. Throws when the workers
// cannot be started (nothing is armed then); does nothing once the service's stop is requested.
void submit_after(const std::string& key, double delay_seconds, Job job);

// Timers armed and not yet taken by a worker.
std::size_t timers_pending();

// Drops every waiting job and timer, wakes the workers and joins them once their job in hand has
// ended. A later submit starts the workers again (unless the service's stop was requested).
void shutdown();

// Starts the workers unless they are running.
void ensure();

// Number of jobs waiting in the queue; jobs that a worker has taken do not count.
std::size_t queue_depth();

// The current context's warm-origin mark.
bool in_warm_origin();

// Scope that sets the warm-origin mark for the current thread and restores it on leaving.
class WarmOrigin {
 public:
  WarmOrigin();
  ~WarmOrigin();
  WarmOrigin(const WarmOrigin&) = delete;
  WarmOrigin& operator=(const WarmOrigin&) = delete;

 private:
  ctx::Bind bind_;
};

}  // namespace app::bg
