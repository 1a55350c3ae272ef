#pragma once
// Header values are bytes read as Latin-1 (one character per byte); this trims the characters
// that count as white space in that reading.
#include <string_view>

namespace app::session::latin1 {

inline bool is_space(unsigned char c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f) || c == 0x85 || c == 0xa0;
}

inline std::string_view strip(std::string_view s) {
  while (!s.empty() && is_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && is_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace app::session::latin1
