#pragma once
// Child worker mode of the executable. Work that must not run inside the service process (parsing
// uploaded documents) runs in a fresh process of this same executable, started with the marker
// argument and a worker kind: `<exe> --qv-worker <kind> [args...]`. Such a process does only that
// kind's work and exits; it never assembles the service. Kinds are registered explicitly at start-up
// (`register_kind`), before the entry point looks at its arguments.
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace app::child_worker {

inline constexpr std::string_view MARKER = "--qv-worker";

// Exit status of a process started with the marker but no known kind.
inline constexpr int BAD_KIND_STATUS = 2;

// A worker kind's work: it receives the arguments after the kind and answers the exit status.
using Entry = std::function<int(const std::vector<std::string>& args)>;

class DuplicateKind : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// Registers a kind; registering the same kind twice is a programming error (DuplicateKind).
void register_kind(const std::string& kind, Entry entry);

// The argument list that starts a child of `kind` (without the executable's path).
std::vector<std::string> arguments(const std::string& kind, const std::vector<std::string>& args = {});

// When argv carries the marker as its first argument, runs that kind's work and answers its exit
// status (BAD_KIND_STATUS for a missing or unknown kind, with a line on stderr); nullopt otherwise.
std::optional<int> dispatch(int argc, const char* const* argv);

}  // namespace app::child_worker
