#include "support/worker_hook.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/core/child_worker.hpp"
#include "app/imports/document_limits.hpp"

namespace qvtest {

namespace {

// The process's own arguments, read before main has them.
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

}  // namespace

void serve_as_document_worker(const std::function<void()>& extra) {
  auto args = own_args();
  if (args.size() < 2 || args[1] != app::child_worker::MARKER) return;
  app::document_limits::register_all();
  if (extra) extra();
  std::vector<const char*> argv;
  for (auto& a : args) argv.push_back(a.c_str());
  auto status = app::child_worker::dispatch(static_cast<int>(argv.size()), argv.data());
  std::fflush(nullptr);
  ::_exit(status.value_or(1));
}

void register_wait_reader() {
  app::document_limits::register_reader("test_wait", [](const std::string& raw) {
    auto nl = raw.find('\n');
    std::ofstream(raw.substr(0, nl)) << "started";
    std::filesystem::path release = raw.substr(nl + 1);
    while (!std::filesystem::exists(release)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return app::document_limits::Value("released");
  });
}

}  // namespace qvtest
