#include "app/net/hooks.hpp"

#include "app/net/breaker.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <mutex>
#include <utility>

namespace app::net {
namespace {

struct Registry {
  std::vector<std::pair<int, std::shared_ptr<Guard>>> guards;
  Resolver resolver;
};

std::mutex registry_lock;
int next_id = 1;
// Published as an immutable snapshot so a check never runs under the lock.
std::shared_ptr<const Registry> registry = std::make_shared<Registry>();

std::shared_ptr<const Registry> snapshot() {
  std::lock_guard lock(registry_lock);
  return registry;
}

thread_local bool in_check = false;

// Runs fn for every guard unless this thread is already inside a check.
template <class Fn>
void for_each_guard(Fn&& fn) {
  if (in_check) return;
  auto reg = snapshot();
  if (reg->guards.empty()) return;
  in_check = true;
  try {
    for (const auto& [id, guard] : reg->guards) fn(*guard);
  } catch (...) {
    in_check = false;
    throw;
  }
  in_check = false;
}

}  // namespace

int install_guard(std::shared_ptr<Guard> guard) {
  std::lock_guard lock(registry_lock);
  auto next = std::make_shared<Registry>(*registry);
  int id = next_id++;
  next->guards.emplace_back(id, std::move(guard));
  registry = std::move(next);
  return id;
}

void uninstall_guard(int id) {
  std::lock_guard lock(registry_lock);
  auto next = std::make_shared<Registry>(*registry);
  std::erase_if(next->guards, [id](const auto& entry) { return entry.first == id; });
  registry = std::move(next);
}

Resolver set_resolver(Resolver resolver) {
  std::lock_guard lock(registry_lock);
  auto next = std::make_shared<Registry>(*registry);
  Resolver previous = std::move(next->resolver);
  next->resolver = std::move(resolver);
  registry = std::move(next);
  return previous;
}

std::vector<std::string> system_resolve(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) throw std::runtime_error(std::string("name resolution failed: ") + gai_strerror(rc));
  std::vector<std::string> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (ai->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, buf, sizeof buf);
    } else if (ai->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, buf, sizeof buf);
    } else {
      continue;
    }
    std::string address(buf);
    if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
  }
  freeaddrinfo(res);
  return out;
}

namespace detail {

void run_host_checks(const Destination& destination) {
  for_each_guard([&](Guard& g) { g.check_host(destination); });
}

void run_address_checks(const Destination& destination, const std::vector<std::string>& addresses) {
  for_each_guard([&](Guard& g) {
    for (const auto& address : addresses) g.check_address(destination, address);
  });
}

void run_redirect_checks(const RedirectHop& hop) {
  for_each_guard([&](Guard& g) { g.check_redirect(hop); });
}

std::vector<std::string> resolve(const std::string& host, int port) {
  auto reg = snapshot();
  return resolve_within_limit(
      [reg, host, port] { return reg->resolver ? reg->resolver(host, port) : system_resolve(host, port); }, host);
}

}  // namespace detail
}  // namespace app::net
