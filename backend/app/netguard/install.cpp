#include "app/netguard/install.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/net/hooks.hpp"
#include "app/netguard/decision.hpp"
#include "app/netguard/hosts.hpp"
#include "app/netguard/state.hpp"

namespace app::netguard {
namespace detail {
void reset_state();
void reset_ledger();
}  // namespace detail

namespace {

// The name a host check just let through on this thread, with the state generation read before
// the check: the addresses that name resolves to are remembered under that generation only.
struct Pending {
  std::string host;
  std::uint64_t generation = 0;
};
thread_local std::optional<Pending> pending;

class OfflineGuard : public app::net::Guard {
 public:
  void check_host(const app::net::Destination& d) override {
    pending = Pending{d.host, generation()};
    netguard::check_host(d.host);
  }

  void check_address(const app::net::Destination& d, const std::string& address) override {
    if (pending && pending->host == d.host && !parse_ip(norm(d.host)) && enforced()) {
      remember_addresses({address}, pending->generation);
    }
    netguard::check_host(address);
  }

  void check_redirect(const app::net::RedirectHop& hop) override { check_url(hop.to_url); }
};

std::mutex install_lock;
std::optional<int> guard_id;

}  // namespace

void install() {
  std::lock_guard lock(install_lock);
  if (guard_id) return;
  guard_id = app::net::install_guard(std::make_shared<OfflineGuard>());
}

void uninstall() {
  std::lock_guard lock(install_lock);
  if (!guard_id) return;
  app::net::uninstall_guard(*guard_id);
  guard_id.reset();
}

bool installed() {
  std::lock_guard lock(install_lock);
  return guard_id.has_value();
}

void reset_for_tests() {
  detail::reset_state();
  detail::reset_ledger();
}

}  // namespace app::netguard
