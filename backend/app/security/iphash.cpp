#include "app/security/iphash.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "app/security/ipaddr.hpp"
#include "app/security/keycrypt.hpp"

namespace app::iphash {

namespace {

std::string hmac(std::string_view key, std::string_view msg) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
            msg.size(), md, &len))
    throw std::runtime_error("HMAC-SHA256 failed");
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string key(std::string_view purpose) { return hmac(app::keycrypt::secret_material(), purpose); }

std::string pseudonym(std::string_view purpose, std::string_view text) {
  static const char* hex = "0123456789abcdef";
  auto mac = hmac(key(purpose), text);
  std::string out = PREFIX;
  for (std::size_t i = 0; i < 16; ++i) {
    auto c = static_cast<unsigned char>(mac[i]);
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// Python's str.strip() whitespace for the texts that reach here (ASCII and Latin-1/Unicode spaces).
std::string_view trim(std::string_view s) {
  auto ws_len_front = [](std::string_view v) -> std::size_t {
    if (v.empty()) return 0;
    auto c = static_cast<unsigned char>(v[0]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f)) return 1;
    if (v.size() >= 2 && c == 0xc2 && (static_cast<unsigned char>(v[1]) == 0x85 || static_cast<unsigned char>(v[1]) == 0xa0)) return 2;
    if (v.size() >= 3) {
      auto b1 = static_cast<unsigned char>(v[1]), b2 = static_cast<unsigned char>(v[2]);
      if (c == 0xe1 && b1 == 0x9a && b2 == 0x80) return 3;                                   // U+1680
      if (c == 0xe2 && b1 == 0x80 && (b2 <= 0x8a || b2 == 0xa8 || b2 == 0xa9 || b2 == 0xaf)) return 3;
      if (c == 0xe2 && b1 == 0x81 && b2 == 0x9f) return 3;                                   // U+205F
      if (c == 0xe3 && b1 == 0x80 && b2 == 0x80) return 3;                                   // U+3000
    }
    return 0;
  };
  while (auto n = ws_len_front(s)) s.remove_prefix(n);
  for (;;) {
    bool cut = false;
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
      auto tail = s.substr(s.size() - n);
      if (ws_len_front(tail) == n) {
        s.remove_suffix(n);
        cut = true;
        break;
      }
    }
    if (!cut) break;
  }
  return s;
}

}  // namespace

std::string canonical(std::string_view raw) {
  auto text = trim(raw);
  auto addr = app::ipaddr::parse(text);
  if (!addr) return std::string(text);
  if (addr->is_v4_mapped()) return addr->embedded_v4().text();
  return addr->text();
}

bool is_hash(const std::optional<std::string>& value) {
  return value && !value->empty() && value->rfind(PREFIX, 0) == 0;
}

std::string hash_ip(std::string_view raw) {
  if (is_hash(std::string(raw))) return std::string(raw);
  return pseudonym(IP_PURPOSE, canonical(raw));
}

std::string hash_install(std::string_view raw) {
  auto trimmed = trim(raw);
  std::string text;
  icu::UnicodeString::fromUTF8(icu::StringPiece(trimmed.data(), static_cast<int32_t>(trimmed.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(text);
  return pseudonym(INSTALL_PURPOSE, text);
}

}  // namespace app::iphash
