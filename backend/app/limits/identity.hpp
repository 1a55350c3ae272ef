#pragma once
// Who the running caller is, as the request limits see it: whether this is the hosted multi-owner
// server (`ephemeral()`, the opposite of LOCAL_MODE, fixed at first use), the running session
// (owner id, signed in, account id) and the caller's client key (the rate-limit identity of its
// address: IPv4 as is, IPv6 reduced to its /64, "unknown" outside a request). The session layer
// installs its own answers with `install`; until then the local owner's session is assumed and the
// client key is derived from the client address bound in the request context.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace app::limits::identity {

struct Caller {
  std::string id = "local";             // owner id keying every per-owner row
  bool is_auth = false;                 // a signed-in account
  std::optional<std::int64_t> user_id;  // the account's id, when signed in
};

struct Provider {
  std::function<Caller()> current;          // empty: the local owner
  std::function<std::string()> client_key;  // empty: derived from ctx::current().client_ip
};

// Replaces the provider (missing functions keep their defaults).
void install(Provider provider);

// True on the hosted server: LOCAL_MODE, lower-cased, is not "1", "true" or "yes". Read once.
bool ephemeral();
// For tests: forces the mode (nullopt restores the environment's answer).
void set_ephemeral_for_tests(std::optional<bool> value);

Caller current();
std::string client_key();

// The rate-limit bucket of an address text: IPv4 as dotted text, IPv6 as "<network>/64",
// IPv4-mapped IPv6 as the IPv4 address, other text stripped of white space, "" -> "unknown".
std::string ip_bucket(const std::string& address);

}  // namespace app::limits::identity
