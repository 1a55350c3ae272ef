#include "app/workers.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "app/document_limits.hpp"
#include "app/workers/pdf.hpp"

namespace app::workers {

namespace {

std::mutex& registry_lock() {
  static std::mutex m;
  return m;
}

std::map<std::string, Body>& kinds() {
  static std::map<std::string, Body> k;
  return k;
}

}  // namespace

void register_kind(const std::string& kind, Body body) {
  std::lock_guard lk(registry_lock());
  kinds()[kind] = std::move(body);
}

bool has_kind(const std::string& kind) {
  std::lock_guard lk(registry_lock());
  return kinds().count(kind) > 0;
}

void register_all() {
  app::document_limits::register_worker();
  app::workers::pdf::register_readers();
}

bool run_if_worker(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], MARKER) != 0) return false;
  // The child must not outlive the service that started it.
  pid_t parent = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(1);
  int status = 2;
  if (argc >= 3) {
    Body body;
    {
      std::lock_guard lk(registry_lock());
      auto it = kinds().find(argv[2]);
      if (it != kinds().end()) body = it->second;
    }
    if (body) {
      std::vector<std::string> args(argv + 3, argv + argc);
      try {
        status = body(args);
      } catch (...) {
        status = 1;
      }
    }
  }
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace app::workers
