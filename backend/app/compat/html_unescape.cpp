// The decoding pass over the reference tables of html_entities.cpp.
#include <cstddef>

#include "app/compat/html_entities.hpp"

namespace app::compat::html {
namespace {

void put_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// Name characters: anything but tab, line feed, form feed, space, "<", "&", "#" and ";".
bool name_char(char c) { return c != '\t' && c != '\n' && c != '\f' && c != ' ' && c != '<' && c != '&' && c != '#' && c != ';'; }

}  // namespace

std::string unescape(std::string_view s) {
  if (s.find('&') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const std::size_t amp = s.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, amp - i));
    std::size_t j = amp + 1;
    if (j < n && s[j] == '#') {
      const bool hex = j + 1 < n && (s[j + 1] == 'x' || s[j + 1] == 'X');
      std::size_t k = j + (hex ? 2 : 1);
      const std::size_t digits_start = k;
      std::uint64_t num = 0;
      while (k < n && (hex ? is_hex(s[k]) : is_digit(s[k]))) {
        // Anything past the last code point is replaced alike, so the value is capped.
        if (num <= 0x10FFFF) num = num * (hex ? 16 : 10) + static_cast<std::uint64_t>(hex ? hex_value(s[k]) : s[k] - '0');
        ++k;
      }
      if (k == digits_start) {  // "&#" or "&#x" without digits is no reference
        out += '&';
        i = j;
        continue;
      }
      if (k < n && s[k] == ';') ++k;
      const auto code = static_cast<std::uint32_t>(num > 0x10FFFF ? 0x110000 : num);
      if (auto rep = invalid_numeric(code)) {
        out.append(*rep);
      } else if ((code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) {
        out.append("\xEF\xBF\xBD");
      } else if (!dropped_code_point(code)) {
        put_utf8(out, code);
      }
      i = k;
      continue;
    }
    // A named reference: up to 32 name characters (counted as code points) and an optional ";".
    std::size_t k = j;
    int chars = 0;
    while (k < n && name_char(s[k])) {
      const auto lead = static_cast<unsigned char>(s[k]);
      if ((lead & 0xC0) != 0x80) {
        if (chars == 32) break;
        ++chars;
      }
      ++k;
    }
    if (k == j) {
      out += '&';
      i = j;
      continue;
    }
    if (k < n && s[k] == ';') ++k;
    const std::string_view name = s.substr(j, k - j);
    // The whole name when the table has it, else its longest listed prefix of two characters or
    // more followed by the rest as written.
    const auto [len, value] = longest_named_prefix(name);
    if (len == name.size() || len >= 2) {
      out.append(value);
      out.append(name.substr(len));
    } else {
      out += '&';
      out.append(name);
    }
    i = k;
  }
  return out;
}

}  // namespace app::compat::html
