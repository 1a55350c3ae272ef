#pragma once
// The loopback Host/Origin guard of the local API: a request may be served only when its Host names
// the loopback interface (or is the authority of APP_BASE_URL) and its Origin, when present, is the
// request's own origin, APP_BASE_URL or an entry of CORS_ORIGINS. Pure decisions on header values;
// the session layer answers a refusal with 403 {"detail": "Invalid local API Host or Origin."}.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace app::local_security {

inline constexpr const char* REFUSAL_DETAIL = "Invalid local API Host or Origin.";

// What the guard reads of a request: its header pairs in arrival order (raw bytes) and URL scheme.
struct Scope {
  std::vector<std::pair<std::string, std::string>> headers;
  std::string scheme = "http";
};

// Bare host (no brackets, no port): "localhost", or an IP address inside 127.0.0.0/8 or ::1
// (IPv4-mapped addresses by their IPv4 part). Never resolves a name.
bool is_loopback(std::string_view host);

// The guard; reads APP_BASE_URL and CORS_ORIGINS on every call. Never throws on a malformed Host.
bool allowed(const Scope& scope);

}  // namespace app::local_security
