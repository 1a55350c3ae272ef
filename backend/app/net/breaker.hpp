#pragma once
// Fail-fast memory of outside hosts that cannot be reached, and the time limit of name resolution.
//
// The client keeps one breaker per origin host and port. A connection that cannot be made (the name
// does not resolve, the connect or TLS handshake fails) or a hop that times out before any answer
// counts as a failure; any answer, whatever its status, closes the breaker. After `failures` in a
// row the breaker opens: for `open_for` every request to that host is answered `Unreachable` at
// once, without resolving or connecting. Then one request goes out as a probe while the others are
// still answered at once; its answer closes the breaker, its failure opens it for another period.
// A refusal by a guard (offline mode, a blocked address) is policy, not an outage: it counts for
// nothing.
//
// Name resolution runs on a thread of its own and is given up after `resolve_limit`: a resolver
// that hangs (a broken VPN, a captive portal) costs each request at most that long, and the
// breaker soon spares the rest of them even that.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace app::net {

struct BreakerSettings {
  int failures = 3;                                  // failures in a row that open a breaker
  std::chrono::milliseconds open_for{30'000};        // how long an open breaker answers at once
  std::chrono::milliseconds resolve_limit{2'000};    // longest wait for one name resolution
};
BreakerSettings breaker_settings();
void set_breaker_settings(BreakerSettings settings);

// The clock the breakers read; tests inject one. Empty restores the steady clock. Returns the
// previous one.
using BreakerClock = std::function<std::chrono::steady_clock::time_point()>;
BreakerClock set_breaker_clock(BreakerClock clock);

// True while the breaker of the host and port is open (requests to it fail at once), a probe
// included: the host is not known to be reachable again until the probe answers.
bool host_unreachable(const std::string& host, int port);
// The same for the origin of a URL; false for a URL that cannot be parsed.
bool url_unreachable(const std::string& url);

// Forgets every breaker (tests).
void reset_breakers();

namespace detail {

// What the client does around one hop: `admit` throws Unreachable at once while the breaker is
// open (and while another request probes it); `Outcome` records the hop's result when it ends.
class BreakerTicket {
 public:
  BreakerTicket(std::string host, int port);  // admits or throws Unreachable
  ~BreakerTicket();                           // neither answered nor failed: a probe slot is freed
  BreakerTicket(const BreakerTicket&) = delete;
  BreakerTicket& operator=(const BreakerTicket&) = delete;
  void answered();
  void failed();

 private:
  std::string key_;
  bool probe_ = false;
  bool done_ = false;
};

// Runs `resolve` on a thread of its own and waits at most the resolve limit for its answer;
// std::runtime_error when it takes longer. Exceptions of the resolver reach the caller.
std::vector<std::string> resolve_within_limit(const std::function<std::vector<std::string>()>& resolve,
                                              const std::string& host);

}  // namespace detail

}  // namespace app::net
