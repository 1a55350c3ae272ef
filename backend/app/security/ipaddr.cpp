#include "app/security/ipaddr.hpp"

#include <arpa/inet.h>

#include <cstdio>

namespace app::ipaddr {

bool Address::is_v4_mapped() const {
  if (!v6) return false;
  for (int i = 0; i < 10; ++i)
    if (bytes[static_cast<std::size_t>(i)] != 0) return false;
  return bytes[10] == 0xff && bytes[11] == 0xff;
}

Address Address::embedded_v4() const {
  Address a;
  for (int i = 0; i < 4; ++i) a.bytes[static_cast<std::size_t>(i)] = bytes[static_cast<std::size_t>(12 + i)];
  return a;
}

bool Address::is_loopback() const {
  if (!v6) return bytes[0] == 127;
  for (int i = 0; i < 15; ++i)
    if (bytes[static_cast<std::size_t>(i)] != 0) return false;
  return bytes[15] == 1;
}

std::string Address::text() const {
  char buf[64];
  if (!v6) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
    return buf;
  }
  unsigned groups[8];
  for (int i = 0; i < 8; ++i)
    groups[i] = (static_cast<unsigned>(bytes[static_cast<std::size_t>(2 * i)]) << 8) | bytes[static_cast<std::size_t>(2 * i + 1)];
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  if (best_len < 2) best = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", groups[i]);
    out += buf;
  }
  if (!zone.empty()) out += "%" + zone;
  return out;
}

std::optional<Address> parse(std::string_view text) {
  std::string s(text);
  if (s.find('\0') != std::string::npos) return std::nullopt;
  Address a;
  if (s.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) != 1) return std::nullopt;
    return a;
  }
  auto pct = s.find('%');
  if (pct != std::string::npos) {
    a.zone = s.substr(pct + 1);
    if (a.zone.empty() || a.zone.find('%') != std::string::npos || a.zone.find('/') != std::string::npos)
      return std::nullopt;
    s.resize(pct);
  }
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) != 1) return std::nullopt;
  a.v6 = true;
  return a;
}

}  // namespace app::ipaddr
