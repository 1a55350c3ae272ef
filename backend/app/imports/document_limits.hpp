#pragma once
// Reading uploaded documents outside the service process. parse(kind, raw) starts a fresh child of
// our own executable in worker mode, lets it read the document under a CPU limit, watches it under a
// wall-clock and a resident-memory limit, accepts one bounded answer over a pipe and makes sure the
// child is gone. At most two documents are parsed at once; a third request is refused, not queued.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace app::document_limits {

inline constexpr std::size_t MAX_OUTPUT = 16'777'216;
inline constexpr double WALL_SECONDS = 15.0;
inline constexpr const char* PASSWORD_PROTECTED = "PDF is password-protected.";
inline constexpr const char* IMAGE_LIBRARY_MISSING = "No image library in this build.";
// A reader whose answer would pass MAX_OUTPUT may refuse with this before building all of it.
inline constexpr const char* OUTPUT_TOO_LARGE = "Document output exceeds the safe limit.";

// A refusal meant for the user; what() is exactly the message.
class DocumentLimit : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The limits of one parse. The defaults are the service's; tests shorten them.
struct Limits {
  double wall_seconds = WALL_SECONDS;
  std::uint64_t memory_bytes = 536'870'912;  // sampled resident size of the child
  int cpu_seconds = 10;                       // RLIMIT_CPU, soft and hard
  double wait_step = 0.05;
};

// Result of a reader: text, an array of binary values (byte strings), objects (sheet records).
using Value = nlohmann::ordered_json;

// Blocks until the child answered or a limit stopped it. Throws DocumentLimit with the child's
// refusal or one of the limit messages; other parent-side failures (spawning, decoding) as themselves.
Value parse(const std::string& kind, const std::string& raw);
Value parse(const std::string& kind, const std::string& raw, const Limits& limits);

// A document reader run inside the child for one kind ("pdf", "pdf_images", "xlsx").
using Reader = std::function<Value(const std::string& raw)>;
void register_reader(const std::string& kind, Reader reader);

// Child-worker kind that reads one document: `<exe> --qv-worker document <kind> <cpu s> <as bytes>`.
inline constexpr const char* WORKER_KIND = "document";

// Registers the document worker kind (app::child_worker) and the readers "pdf", "pdf_images" and
// "xlsx". Start-up calls it from app::desktop::register_child_workers().
void register_all();

// Executable started as the child; "/proc/self/exe" (our own executable) unless set.
void set_worker_executable(std::filesystem::path exe);

// Current resident size of a process in bytes, 0 when it cannot be read.
std::uint64_t resident_bytes(int pid);

}  // namespace app::document_limits
