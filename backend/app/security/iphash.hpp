#pragma once
// Keyed pseudonyms of client addresses and desktop install ids: "h1:" and the first 32 hexadecimal
// digits of an HMAC-SHA256 under a per-purpose key derived from the service's secret material.
// Records compare pseudonyms; the raw address or id is never stored.
#include <optional>
#include <string>
#include <string_view>

namespace app::iphash {

inline constexpr const char* PREFIX = "h1:";
inline constexpr const char* IP_PURPOSE = "qv-ip-hash-v1";
inline constexpr const char* INSTALL_PURPOSE = "qv-install-hash-v1";

std::string hash_ip(std::string_view raw);
std::string hash_install(std::string_view raw);
// Normalised address text (IPv4-mapped IPv6 as IPv4, RFC 5952 IPv6); other text trimmed.
std::string canonical(std::string_view raw);
bool is_hash(const std::optional<std::string>& value);

}  // namespace app::iphash
