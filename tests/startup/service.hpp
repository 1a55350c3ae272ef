#pragma once
// The built service run as the desktop shell runs it: a temporary bundle (the executable linked
// in beside backend/alembic and data/), an exact environment, stderr kept in a file, and a small
// HTTP client for 127.0.0.1.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace startuptest {

// A folder laid out like the shipped bundle, removed afterwards.
class TempBundle {
 public:
  TempBundle();
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path exe() const { return dir_.path() / "desktop_main"; }
  std::filesystem::path data() const { return dir_.path() / "data"; }

 private:
  qvtest::TempDir dir_;
};

// A port nobody listens on now.
unsigned short free_port();

// The launch secret a service started with `dev_env` accepts, and the header line that sends it.
inline const std::string DEV_SECRET = "dev-secret";
inline const std::string DEV_SECRET_HEADER = "x-quorvella-desktop: " + DEV_SECRET;

// The environment of a service serving on `port` whose launch guard reads DEV_SECRET from a
// development credential file in `bundle`, plus `extra`.
std::map<std::string, std::string> dev_env(const TempBundle& bundle, unsigned short port,
                                           std::map<std::string, std::string> extra = {});

class Service {
 public:
  // Starts `exe` with exactly `env` (plus the sanitizer settings); `inherit_fd` stays open in the
  // child under its own number. Unless `env` names them, the base URLs of the quote service and the
  // ECB reference rates are a closed port on 127.0.0.1, so a portfolio build inside the service
  // never reaches the internet.
  Service(const std::filesystem::path& exe, std::map<std::string, std::string> env, int inherit_fd = -1);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  pid_t pid() const { return pid_; }
  // Waits until the port accepts connections; false when the process ended first.
  bool wait_listening(unsigned short port);
  // Sends `sig` and answers the exit status (128 + signal when killed by one).
  int stop(int sig);
  // Waits for the process to end by itself.
  int wait();
  // The same for at most `limit`: nullopt when it still runs then.
  std::optional<int> wait_for(std::chrono::milliseconds limit);
  std::string log() const;

 private:
  qvtest::TempDir logdir_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

struct Reply {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // names lower-cased
};
// GET http://127.0.0.1:port/path with extra "Name: value" headers.
Reply get(unsigned short port, const std::string& path, const std::vector<std::string>& headers = {});
// POST of a JSON body to http://127.0.0.1:port/path with extra "Name: value" headers.
Reply post(unsigned short port, const std::string& path, const std::string& body,
           const std::vector<std::string>& headers = {});
// Any method, with a JSON body when `body` is given.
Reply call(unsigned short port, const std::string& method, const std::string& path, const std::string* body = nullptr,
           const std::vector<std::string>& headers = {});

}  // namespace startuptest
