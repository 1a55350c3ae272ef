#include "app/core/envfile.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <optional>

#include "app/compat/text.hpp"
#include "app/core/paths.hpp"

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

}  // namespace

std::string lookup(const std::filesystem::path& file, std::string_view name) {
  auto raw = read_all(file);
  if (!raw) return "";
  if (!compat::text::is_valid_utf8(*raw)) throw DecodeError("the .env file is not valid UTF-8");
  for (const std::string& line : compat::text::splitlines(*raw)) {
    std::string_view view(line);
    auto eq = view.find('=');
    if (eq == std::string_view::npos) continue;
    if (compat::text::strip_view(view.substr(0, eq)) != name) continue;
    return compat::text::strip(compat::text::strip(compat::text::strip_view(view.substr(eq + 1)), "\""), "'");
  }
  return "";
}

std::string get(std::string_view name) { return lookup(paths::root() / ".env", name); }

}  // namespace app::envfile
