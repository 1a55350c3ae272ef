#include "app/core/child_worker.hpp"

#include <cstdio>
#include <map>
#include <mutex>

namespace app::child_worker {
namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, Entry, std::less<>> kinds;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

void register_kind(const std::string& kind, Entry entry) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  if (!r.kinds.emplace(kind, std::move(entry)).second)
    throw DuplicateKind("child worker kind registered twice: " + kind);
}

std::vector<std::string> arguments(const std::string& kind, const std::vector<std::string>& args) {
  std::vector<std::string> out{std::string(MARKER), kind};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

std::optional<int> dispatch(int argc, const char* const* argv) {
  if (argc < 2 || std::string_view(argv[1]) != MARKER) return std::nullopt;
  if (argc < 3) {
    std::fprintf(stderr, "child worker: no worker kind given\n");
    return BAD_KIND_STATUS;
  }
  Entry entry;
  {
    auto& r = registry();
    std::lock_guard lk(r.mu);
    auto it = r.kinds.find(std::string_view(argv[2]));
    if (it != r.kinds.end()) entry = it->second;
  }
  if (!entry) {
    std::fprintf(stderr, "child worker: unknown worker kind\n");
    return BAD_KIND_STATUS;
  }
  return entry(std::vector<std::string>(argv + 3, argv + argc));
}

}  // namespace app::child_worker
