#pragma once
// Strict textual IP addresses: IPv4 dotted decimal (no leading zeros) and the IPv6 forms of RFC 4291
// with an optional "%zone" suffix. No name is ever resolved.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace app::ipaddr {

struct Address {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first 4
  std::string zone;                      // IPv6 only, without the "%"

  bool is_v4_mapped() const;             // inside ::ffff:0:0/96
  Address embedded_v4() const;           // of a mapped address
  bool is_loopback() const;              // 127.0.0.0/8, or exactly ::1
  // Dotted decimal, or RFC 5952 compressed lower-case hexadecimal (no dotted tail) plus the zone.
  std::string text() const;
};

std::optional<Address> parse(std::string_view text);

}  // namespace app::ipaddr
