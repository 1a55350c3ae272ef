#include "app/core/paths.hpp"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace app::paths {
namespace {

std::filesystem::path find_bundle_dir() {
  std::error_code ec;
  auto exe = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) throw PathError("cannot find the executable's folder: " + ec.message());
  return exe.parent_path();
}

// An environment value that is set and not empty, else nullptr.
const char* non_empty_env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

}  // namespace

const std::filesystem::path& bundle_dir() {
  static const std::filesystem::path dir = find_bundle_dir();
  return dir;
}

std::filesystem::path data_dir() { return bundle_dir() / "data"; }

const std::filesystem::path& root() {
  static const std::filesystem::path dir = [] {
    if (const char* v = non_empty_env("QV_ROOT")) return std::filesystem::path(v);
    return bundle_dir();
  }();
  return dir;
}

std::filesystem::path market_cache_dir() {
  if (const char* v = non_empty_env("MARKET_CACHE_DIR")) return std::filesystem::path(v);
  return data_dir();
}

void create_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path at;
  for (const auto& part : dir.lexically_normal()) {
    at /= part;
    if (part.empty() || at == at.root_path()) continue;
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST)
      throw std::system_error(errno, std::generic_category(), "creating " + at.string());
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec))
    throw std::system_error(ENOTDIR, std::generic_category(), "creating " + dir.string());
}

void create_private_file(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return;
    throw std::system_error(errno, std::generic_category(), "creating " + file.string());
  }
  ::close(fd);
}

}  // namespace app::paths
