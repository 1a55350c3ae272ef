#pragma once
// Per-request context: the values that follow a request or a job from thread to thread (the
// owner's session, the client address, the agent principal, the settings snapshot, the warm-origin
// mark, the progress run). Each thread has one bound context; `Bind` sets it for a scope and
// restores the previous one; work handed to another thread captures `current()` when it is
// submitted and binds it while it runs (`wrap`).
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace app::session {
struct Session;
}

namespace app::ctx {

struct Context {
  // The owner this work runs for; null means the local owner.
  std::shared_ptr<session::Session> session;
  // Client address of the request ("" outside a request).
  std::string client_ip;
  // Set while a job runs that a warm-up started, so it does not start warm-ups of its own.
  bool warm_origin = false;
  // Identifier of the multi-step run whose progress this work reports ("" when none).
  std::string progress_run;
  // Values of later subsystems (principal, engine view, settings snapshot), keyed by their module.
  std::map<std::string, std::shared_ptr<void>> slots;

  template <class T>
  std::shared_ptr<T> slot(const std::string& key) const {
    auto it = slots.find(key);
    return it == slots.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }
};

// The context bound to the calling thread (a default Context when none is bound).
const Context& current();

// The context bound to the calling thread for a change in place of one of its values (a value
// only later code of the same context reads); null when none is bound.
Context* bound();

// Binds a context for the lifetime of the object and restores the previous one afterwards.
class Bind {
 public:
  explicit Bind(Context c);
  ~Bind();
  Bind(const Bind&) = delete;
  Bind& operator=(const Bind&) = delete;

 private:
  std::unique_ptr<Context> previous_;
  bool had_previous_;
};

// Captures the caller's context now; the returned callable binds it around `fn`.
template <class Fn>
auto wrap(Fn fn) {
  return [c = current(), fn = std::move(fn)](auto&&... args) mutable {
    Bind b(c);
    return fn(std::forward<decltype(args)>(args)...);
  };
}

}  // namespace app::ctx
