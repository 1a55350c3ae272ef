// This test binary doubles as the document worker, so an uploaded workbook is opened in a child
// exactly as the service opens it: started with the worker marker it registers the real readers
// and runs as the child before the test runner starts.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "app/child_worker.hpp"
#include "app/document_limits.hpp"

namespace {

std::vector<std::string> own_args() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string cur;
  for (char c; in.get(c);) {
    if (c == '\0') {
      args.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  return args;
}

struct WorkerHook {
  WorkerHook() {
    auto args = own_args();
    if (args.size() < 2 || args[1] != app::child_worker::MARKER) return;
    app::document_limits::register_all();
    std::vector<const char*> argv;
    for (auto& a : args) argv.push_back(a.c_str());
    auto status = app::child_worker::dispatch(static_cast<int>(argv.size()), argv.data());
    std::fflush(nullptr);
    ::_exit(status.value_or(1));
  }
} hook;

}  // namespace
