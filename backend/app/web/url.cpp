#include "app/web/url.hpp"
#include "app/net/url.hpp"

#include "app/compat/text.hpp"

namespace app::web {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

}  // namespace

std::string utf8_replace_invalid(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  const std::size_t n = s.size();
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < n) {
    unsigned char c = byte(i);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    int need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      out += REPLACEMENT;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool ok = true;
    for (int k = 0; k < need; ++k, ++j) {
      unsigned char b = j < n ? byte(j) : 0;
      unsigned char l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
      if (j >= n || b < l || b > h) {
        ok = false;
        break;
      }
    }
    if (ok) {
      out.append(s.substr(i, j - i));
    } else {
      out += REPLACEMENT;  // the maximal valid prefix is replaced by one mark
    }
    i = j;
  }
  return out;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int h = hex_value(s[i + 1]), l = hex_value(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

namespace {
std::string form_decode_bytes(std::string_view s) {
  std::string plus(s);
  for (char& c : plus)
    if (c == '+') c = ' ';
  return percent_decode(plus);
}
}  // namespace

std::string form_decode(std::string_view s) { return utf8_replace_invalid(form_decode_bytes(s)); }

std::string percent_encode_path(std::string_view path) { return net::percent_encode(path, "/"); }

std::optional<std::string> canonical_path(std::string_view raw) {
  if (raw.empty() || raw.front() != '/') return std::nullopt;
  // Refuse before decoding: an encoded "/" cannot be told apart from a real one afterwards.
  for (std::size_t i = 0; i + 2 < raw.size(); ++i) {
    if (raw[i] == '%' && raw[i + 1] == '2' && (raw[i + 2] == 'f' || raw[i + 2] == 'F')) return std::nullopt;
  }
  std::string decoded = percent_decode(raw);
  if (decoded.find('\0') != std::string::npos) return std::nullopt;
  // A path that is no text cannot name anything here; refusing it keeps every answer and log
  // line that repeats the path valid UTF-8.
  if (!compat::text::is_valid_utf8(decoded)) return std::nullopt;

  std::vector<std::string_view> segs;
  std::string_view d = decoded;
  bool trailing = false;
  std::size_t pos = 0;
  while (pos <= d.size()) {
    std::size_t next = d.find('/', pos);
    if (next == std::string_view::npos) next = d.size();
    std::string_view seg = d.substr(pos, next - pos);
    bool last = next == d.size();
    if (seg.empty() || seg == ".") {
      trailing = last;
    } else if (seg == "..") {
      if (!segs.empty()) segs.pop_back();
      trailing = last;
    } else {
      segs.push_back(seg);
      trailing = false;
    }
    pos = next + 1;
  }
  std::string out;
  for (auto seg : segs) {
    out.push_back('/');
    out.append(seg);
  }
  if (out.empty() || trailing) out.push_back('/');
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t pos = 0;
  while (pos <= q.size() && !q.empty()) {
    std::size_t amp = q.find('&', pos);
    if (amp == std::string_view::npos) amp = q.size();
    std::string_view part = q.substr(pos, amp - pos);
    if (!part.empty()) {
      std::size_t eq = part.find('=');
      if (eq == std::string_view::npos) {
        out.emplace_back(form_decode_bytes(part), "");
      } else {
        out.emplace_back(form_decode_bytes(part.substr(0, eq)), form_decode_bytes(part.substr(eq + 1)));
      }
    }
    pos = amp + 1;
  }
  return out;
}

}  // namespace app::web
