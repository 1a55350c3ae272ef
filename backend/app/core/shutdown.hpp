#pragma once
// The service's stop, as every long-running piece of the process sees it. Once `request` has been
// called (the server does so as soon as it is told to stop), waits on the network end at once, a
// build gives up between its steps, and the background machinery takes no new work, so the
// threads that do that work can be joined within moments and nothing still runs while the process
// exits. The flag stays set until `reset`, which only a process that serves again (a test) calls.
#include <functional>
#include <stdexcept>

namespace app::shutdown {

// What a piece of work throws when it gives up because the service is stopping.
class Stopping : public std::runtime_error {
 public:
  Stopping() : std::runtime_error("the service is stopping") {}
};

// Sets the flag and runs every hook added by `on_request` (on the calling thread, once per call).
void request();
bool requested() noexcept;
// Throws Stopping once a stop was requested.
void check();

// Called by `request`: wakes a wait of its module that the flag alone would not end soon enough.
// Hooks are never removed; each must be cheap and must not call `request`.
void on_request(std::function<void()> hook);

// Clears the flag (hooks stay).
void reset();

}  // namespace app::shutdown
