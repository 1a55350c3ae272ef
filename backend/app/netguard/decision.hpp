#pragma once
// The guard's verdict on a host about to be resolved or connected to, under the owner's
// Offline-mode choice: loopback hosts and the configured local AI hosts always pass; in full
// Offline mode (or when the choice cannot be read) every other host is refused, a bare address
// only while it is not remembered from a name the guard let through; otherwise a host is refused
// when its group is blocked. A refusal is counted per group (the pseudo id "unknown" for hosts of
// no group and bare addresses), logged at most once a minute per group, and raised as
// `NetworkBlocked`, whose text begins with "Blocked by Offline mode".
//
// Features that call an outside service ask `refused(id)` first and answer with `refusal(id)` or
// `blocked_error(id)`; `explain` turns an error text that came from a refused connection back
// into the guard's wording.
#include <map>
#include <netdb.h>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/net/hooks.hpp"
#include "app/web/http.hpp"

namespace app::netguard {

// The guard's refusal: a kind of `app::net::Refusal`, so the caller of `app::net` receives
// `Unreachable` with this text. Carries the resolver code of a name that cannot be resolved.
class NetworkBlocked : public app::net::Refusal {
 public:
  explicit NetworkBlocked(const std::string& message) : app::net::Refusal(message) {}
  int code() const { return EAI_NONAME; }
};

struct Decision {
  bool refuse = false;
  std::optional<std::string> service;  // a catalogue id, "unknown", or none (always allowed)

  bool operator==(const Decision&) const = default;
};

Decision decide(std::string_view host);

// Throws NetworkBlocked when the guard is in force and refuses the host (after counting it).
void check_host(std::string_view host);

// Checks the host of a URL; a malformed URL or one without a host is left to the later checks.
void check_url(std::string_view url);

// True (and counted) when that group is blocked now; always false while the guard is not in force.
bool refused(std::string_view service_id);

// "Blocked by Offline mode: <label> is blocked on this computer — turn it back on ..."
std::string refusal(std::string_view service_id);

// The detail of the 503 answer a route gives for a blocked group:
// {"error": "online_required", "blocked": true, "service": id, "message": refusal(id)}.
nlohmann::ordered_json blocked_detail(std::string_view service_id);
inline constexpr int BLOCKED_STATUS = 503;

// The 503 answer of a route whose group is blocked, with `blocked_detail(id)` as its detail; the
// caller raises it. Touches no ledger: the caller counted the refusal with `refused(id)`.
app::web::HttpError blocked_error(std::string_view service_id);

// The guard's wording for an error text that carries a refusal, or nullopt when it carries none.
std::optional<std::string> explain(std::string_view message);

// The refusal message of a host: "<mark>: <label> (<host>)" or "<mark>: <host> is not a listed
// service".
std::string message_for(std::string_view service_id, std::string_view host);

// A consistent copy of the refusal ledger.
struct Ledger {
  std::map<std::string, long> refused;        // id -> refusals since start
  std::map<std::string, double> last_refused; // id -> wall-clock time of the latest refusal
  std::optional<std::string> last_unknown_host;
};
Ledger ledger();

}  // namespace app::netguard
