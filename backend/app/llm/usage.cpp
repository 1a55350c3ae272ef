#include "app/llm/usage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "app/compat/hashing.hpp"
#include "app/llm/keys.hpp"
#include "app/llm/subsidy.hpp"
#include "app/llm/windows.hpp"

namespace app::llm {

namespace {

std::int64_t count(const Json& object, const std::string& key) {
  const Json* v = given(object, key);
  if (!v) return 0;
  auto n = _int_of(*v);
  if (!n) throw std::invalid_argument("usage count '" + key + "' is no integer");
  return *n;
}

bool write_private(const std::filesystem::path& target, const std::string& text) {
  const std::filesystem::path tmp = target.string() + ".tmp" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) {
      ::close(fd);
      ::unlink(tmp.c_str());
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (std::rename(tmp.c_str(), target.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace

LlmUsage _usage_from(const Json& u, const std::string& in_key, const std::string& out_key,
                     const std::string& details_key) {
  static const Json empty = Json::object();
  const Json* d = given(u, details_key);
  const Json& details = d && d->is_object() ? *d : empty;
  LlmUsage usage;
  usage.in = count(u, in_key);
  usage.out = count(u, out_key);
  usage.cached = count(details, "cached_tokens");
  usage.cache_write = count(details, "cache_write_tokens");
  return usage;
}

std::string _prompt_cache_key() {
  std::string owner;
  try {
    owner = app::subsidy::owner_key();
  } catch (...) {
    owner = "anon";
  }
  return "qv-" + app::compat::hashing::sha256_hex(owner).substr(0, 16);
}

void _debug_dump_payload(const Json& payload) {
  try {
    const char* folder = std::getenv("QV_LLM_DEBUG_PAYLOADS");
    if (!folder || !*folder) return;
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%lld.%03lld", static_cast<long long>(ms / 1000), static_cast<long long>(ms % 1000));
    const std::filesystem::path target = std::filesystem::path(folder) / ("payload-" + std::string(stamp) + ".json");
    write_private(target, json_text(_scrub_keys(payload, _configured_keys())));
  } catch (...) {
    // A dump is a debugging aid: it never stops the request it describes.
  }
}

}  // namespace app::llm
