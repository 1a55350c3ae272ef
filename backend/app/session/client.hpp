#pragma once
// Where a request came from: its client address, and the client key under which per-client limits
// and counters are kept (an IPv4 address stands for itself, an IPv6 address for its /64 network).
// Also the per-request values the session layer binds before it resolves the owner: the client
// address and the guest-tester and guest-bot flags.
//
// Environment: TRUST_PROXY_HEADERS ("1", "true" or "yes", any letter case; read at each call) says
// the hosted service runs behind the proxy that sets Fly-Client-IP and X-Forwarded-For. Without it
// those headers are ignored and the peer address counts, since any client can send them.
#include <string>
#include <string_view>

#include "app/core/ctx.hpp"
#include "app/web/http.hpp"

namespace app::session {

bool trust_proxy_headers();

// The client address of a request: behind the trusted proxy the Fly-Client-IP header, else the first
// entry of X-Forwarded-For, else the peer; otherwise the peer. "" when nothing is known. A header
// that is repeated counts by its last field.
std::string request_ip(const app::web::Headers& headers, std::string_view peer);
std::string request_ip(const app::web::Request& req);

// The client key of an address: IPv4 (also IPv4-mapped IPv6) in dotted decimal, other IPv6 as its
// /64 network ("2001:db8::/64"), any other text trimmed as it came, "unknown" for a blank text.
std::string ip_bucket(std::string_view ip);

std::string client_key_for(const app::web::Headers& headers, std::string_view peer);
std::string client_key(const app::web::Request& req);
// The client key of the request being served ("unknown" outside a request).
std::string client_key();

// The client address of the request being served ("" outside a request).
std::string client_ip();

// Per-request guest flags: the request carries the tester cookie / comes from a recognised bot.
struct GuestFlags {
  bool tester = false;
  bool bot = false;
};
inline constexpr const char* GUEST_FLAGS_SLOT = "app.session.guest_flags";
bool guest_tester();
bool guest_bot();
// A copy of the current context with the client address and the guest flags replaced.
app::ctx::Context with_request_values(std::string ip, GuestFlags flags);

}  // namespace app::session
