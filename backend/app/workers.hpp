#pragma once
// Child workers: processes of our own executable started in a worker mode. A child is started as
//   <executable> --qv-worker <kind> [arguments...]
// and the entry point calls run_if_worker() before anything else, so a child never runs any of the
// service's start-up. Worker kinds are registered explicitly (register_all() for the built-in ones);
// tests may register kinds of their own in their own binaries.
#include <functional>
#include <string>
#include <vector>

namespace app::workers {

inline constexpr const char* MARKER = "--qv-worker";

// The body of one worker kind: receives the arguments after the kind, returns the exit status.
using Body = std::function<int(const std::vector<std::string>& args)>;

// Adds (or replaces) a worker kind.
void register_kind(const std::string& kind, Body body);
bool has_kind(const std::string& kind);

// Registers the built-in worker kinds: the document parser and its readers.
void register_all();

// When argv[1] is MARKER: runs the kind named by argv[2] and ends the process with its status
// (an unknown kind ends with status 2); never returns then. Otherwise returns false at once.
// desktop_main calls it first thing (after register_all()).
bool run_if_worker(int argc, char** argv);

}  // namespace app::workers
