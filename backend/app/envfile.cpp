#include "app/envfile.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <optional>

#include "app/paths.hpp"

namespace app::envfile {
namespace {

// The whole file, or nullopt on any operating-system error (missing, a folder, no permission).
std::optional<std::string> read_all(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Strict UTF-8 decoding: no overlong forms, no surrogates, nothing above U+10FFFF.
std::u32string decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  std::size_t i = 0;
  auto fail = [&] { throw DecodeError("the .env file is not valid UTF-8 (byte " + std::to_string(i) + ")"); };
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(c);
      ++i;
      continue;
    }
    int len = 0;
    char32_t cp = 0, min = 0;
    if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1F, min = 0x80;
    else if (c >= 0xE0 && c <= 0xEF) len = 3, cp = c & 0x0F, min = 0x800;
    else if (c >= 0xF0 && c <= 0xF4) len = 4, cp = c & 0x07, min = 0x10000;
    else fail();
    if (i + len > s.size()) fail();
    for (int k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) fail();
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) fail();
    out.push_back(cp);
    i += len;
  }
  return out;
}

std::string encode(std::u32string_view s) {
  std::string out;
  for (char32_t cp : s) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

bool is_line_break(char32_t c) {
  switch (c) {
    case U'\n': case U'\r': case 0x0B: case 0x0C: case 0x1C: case 0x1D: case 0x1E:
    case 0x85: case 0x2028: case 0x2029:
      return true;
    default:
      return false;
  }
}

// Unicode white space as str.strip() sees it (including the separators 0x1C-0x1F).
bool is_space(char32_t c) {
  if ((c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20)) return true;
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::u32string_view strip_if(std::u32string_view s, bool (*pred)(char32_t)) {
  while (!s.empty() && pred(s.front())) s.remove_prefix(1);
  while (!s.empty() && pred(s.back())) s.remove_suffix(1);
  return s;
}

std::u32string_view strip_char(std::u32string_view s, char32_t ch) {
  while (!s.empty() && s.front() == ch) s.remove_prefix(1);
  while (!s.empty() && s.back() == ch) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string lookup(const std::filesystem::path& file, std::string_view name) {
  auto raw = read_all(file);
  if (!raw) return "";
  const std::u32string text = decode(*raw);
  const std::u32string wanted = decode(name);
  std::u32string_view rest(text);
  while (!rest.empty()) {
    std::size_t end = 0;
    while (end < rest.size() && !is_line_break(rest[end])) ++end;
    std::u32string_view line = rest.substr(0, end);
    // A CR LF pair is one boundary; any other break character ends the line on its own.
    std::size_t skip = end;
    if (end < rest.size()) skip += (rest[end] == U'\r' && end + 1 < rest.size() && rest[end + 1] == U'\n') ? 2 : 1;
    rest.remove_prefix(skip);

    auto eq = line.find(U'=');
    if (eq == std::u32string_view::npos) continue;
    if (strip_if(line.substr(0, eq), is_space) != wanted) continue;
    auto value = strip_if(line.substr(eq + 1), is_space);
    value = strip_char(value, U'"');
    value = strip_char(value, U'\'');
    return encode(value);
  }
  return "";
}

std::string get(std::string_view name) { return lookup(paths::root() / ".env", name); }

}  // namespace app::envfile
