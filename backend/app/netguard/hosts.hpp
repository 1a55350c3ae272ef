#pragma once
// How the network guard reads a host: its one normalised form, whether it is this machine,
// which outside-service group it belongs to (the longest matching listed suffix wins, the
// catalogue order breaks ties), and whether it is a local AI model server (Ollama, LM Studio) on
// this computer or the local network. Functions of their argument, the environment
// (QV_SERVER_URL, QV_HOSTED_URL, OLLAMA_URL, LMSTUDIO_URL, read at every call), the catalogue and,
// for the local AI host set, the owner's settings.
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/netguard/catalogue.hpp"

namespace app::netguard {

// Lower case, white space, IPv6 brackets, zone index ("%..." on) and trailing dots removed;
// bytes outside ASCII are dropped. May be empty.
std::string norm(std::string_view host);

// The host of a URL's authority ("//" up to "/", "?" or "#"), without user information, port and
// brackets, lower-cased; "" when the URL has no authority or an empty host; nullopt when the URL
// is malformed (unbalanced brackets, a bracketed host that is no IPv6 address).
std::optional<std::string> url_host(std::string_view url);

// The hosted service's hosts named by QV_SERVER_URL and QV_HOSTED_URL, in that order.
std::vector<std::string> env_hosts();

// The host suffixes of a group; the hosted-service group also takes the environment's hosts.
std::vector<std::string> hosts_of(const Service& service);

// The host equals the suffix or lies below it ("." + suffix at its end).
bool matches(std::string_view host, std::string_view suffix);

// The group a host belongs to, or nullptr.
const Service* service_for_host(std::string_view host);

// An IPv4 or IPv6 address (the text is cut at its first "%"; brackets or a port make it no address).
struct Address {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four bytes
};
std::optional<Address> parse_ip(std::string_view host);

// This machine: the empty host, "localhost" and names under ".localhost", loopback addresses
// (IPv4-mapped ones included) and the unspecified addresses.
bool is_loopback(std::string_view host);

// This machine, a private, link-local or tailnet address, a single-label name or a name under one
// of the local-network suffixes.
bool is_local_ai_host(std::string_view host);

// The local AI hosts named by OLLAMA_URL, LMSTUDIO_URL and, when given, the settings' ollamaUrl
// and lmstudioUrl: those that are local and belong to no group.
std::set<std::string> local_ai_hosts_from(const nlohmann::ordered_json* settings);

// The same, reading the settings through the registered provider (a failing read leaves them out).
std::set<std::string> read_local_ai_hosts();

// The local AI hosts of the current guard state.
std::set<std::string> local_ai_hosts();

}  // namespace app::netguard
