#pragma once
// The idle-session sweep of the hosted server: drops sessions idle longer than the session lifetime
// from memory, deletes every stored row of expired guests (idle resident guests and guests whose
// record is older than the lifetime, never "local") with their guest records, lets their advertising
// data expire, deletes sign-ins and second-factor challenges past their expiry, and clears the
// per-owner folder tree. `Maintenance` runs it every _SWEEP_EVERY seconds; only the hosted server
// starts it, never the desktop.
#include <condition_variable>
#include <mutex>
#include <thread>

namespace app::session {

// Runs one sweep unless one ran less than _SWEEP_EVERY seconds before `now` (wall-clock seconds).
// The database work is one transaction: when it fails nothing is deleted and a warning is logged,
// and the idle sessions still leave the table. Safe to call from any thread.
void sweep(double now);
void sweep();

// The periodic sweep on a thread of its own: the first sweep at once, each later one a period after
// the previous one ended. Stops (and waits for a running sweep) on stop() or destruction. An error
// that escapes a sweep ends the loop and is logged.
class Maintenance {
 public:
  Maintenance();
  ~Maintenance();
  Maintenance(const Maintenance&) = delete;
  Maintenance& operator=(const Maintenance&) = delete;
  void stop();

 private:
  void loop();
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace app::session
