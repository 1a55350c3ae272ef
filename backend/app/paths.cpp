#include "app/paths.hpp"

#include <cstdlib>
#include <system_error>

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

}  // namespace app::paths
