#pragma once
// The points where the process's outbound policies rule on every connection that `app::net` makes
// (HTTP and SMTP alike). A guard is installed once at start-up into a process-wide registry; tests
// install and remove their own. For each hop of a request the client, in this order:
//   1. asks every guard about the host name, before anything is resolved;
//   2. resolves the name itself through the installed resolver (the system resolver by default),
//      and pins the answer into the connection, so the library never resolves on its own;
//   3. asks every guard about every address, before any socket is opened, and lets the library
//      open sockets only to those vetted addresses;
//   4. on a redirect, asks every guard about the hop before following it, then starts again at 1.
// A guard refuses by throwing `Refusal` (or a type derived from it); the caller of the client then
// receives `Unreachable` with the refusal text as its message and the refusal as its cause. Any
// other exception from a guard reaches the caller unchanged. Checks that make requests of their own
// (a guard that resolves a name, say) run unchecked on that thread while the check is running.
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace app::net {

// Thrown by a guard to refuse a connection.
class Refusal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a guard is asked about.
struct Destination {
  std::string url;         // the hop's URL (may hold secrets: never log it unredacted)
  std::string scheme;      // "http", "https", "smtp", "smtps"
  std::string host;        // lower case, IPv6 literal without brackets
  int port = 0;
  bool host_is_address = false;  // the URL names an IP address, not a host name
  bool outside_url = false;      // the URL came from outside (a feed, a document, a setting)
};

// A redirect about to be followed.
struct RedirectHop {
  std::string method;      // method of the request that was answered by the redirect
  int status = 0;
  std::string from_url;
  std::string to_url;
  int hop = 0;             // 1 for the first redirect
  bool outside_url = false;
};

class Guard {
 public:
  virtual ~Guard() = default;
  // Before the host name is resolved (also for a URL that names an address).
  virtual void check_host(const Destination& destination) {}
  // For every address the host resolved to (or the literal address), before any connect.
  virtual void check_address(const Destination& destination, const std::string& address) {}
  // Before a redirect is followed; the target hop then goes through the checks above.
  virtual void check_redirect(const RedirectHop& hop) {}
};

// Installs a guard at the end of the registry; the returned id removes it.
int install_guard(std::shared_ptr<Guard> guard);
void uninstall_guard(int id);

// Resolves a host name to address texts ("127.0.0.1", "::1"), in the resolver's order. Throws
// Unreachable-worthy errors as std::runtime_error when the name does not resolve.
using Resolver = std::function<std::vector<std::string>(const std::string& host, int port)>;

// Replaces the resolver (an empty function restores the system resolver); returns the previous one.
Resolver set_resolver(Resolver resolver);

// The system resolver (getaddrinfo, TCP, any family; IPv6 zone indexes cut off).
std::vector<std::string> system_resolve(const std::string& host, int port);

// Scoped forms for tests.
class ScopedGuard {
 public:
  explicit ScopedGuard(std::shared_ptr<Guard> guard) : id_(install_guard(std::move(guard))) {}
  ~ScopedGuard() { uninstall_guard(id_); }
  ScopedGuard(const ScopedGuard&) = delete;
  ScopedGuard& operator=(const ScopedGuard&) = delete;

 private:
  int id_;
};

class ScopedResolver {
 public:
  explicit ScopedResolver(Resolver resolver) : previous_(set_resolver(std::move(resolver))) {}
  ~ScopedResolver() { set_resolver(std::move(previous_)); }
  ScopedResolver(const ScopedResolver&) = delete;
  ScopedResolver& operator=(const ScopedResolver&) = delete;

 private:
  Resolver previous_;
};

namespace detail {
// Used by the client: runs the checks of the installed guards (skipped on a thread already inside
// a check) and the installed resolver.
void run_host_checks(const Destination& destination);
void run_address_checks(const Destination& destination, const std::vector<std::string>& addresses);
void run_redirect_checks(const RedirectHop& hop);
std::vector<std::string> resolve(const std::string& host, int port);
}  // namespace detail

}  // namespace app::net
