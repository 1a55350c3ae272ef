#pragma once
// A small libcurl client and a running-server helper for the web tests.
#include <curl/curl.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/web/server.hpp"

namespace webtest {

struct Reply {
  long status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string header(const std::string& lower_name) const {
    for (const auto& [k, v] : headers)
      if (k == lower_name) return v;
    return "";
  }
  bool has(const std::string& lower_name) const {
    for (const auto& [k, v] : headers)
      if (k == lower_name) return true;
    return false;
  }
};

struct Call {
  Call(std::string m = "GET", std::string t = "/", std::vector<std::string> h = {}, std::string b = "")
      : method(std::move(m)), target(std::move(t)), headers(std::move(h)), body(std::move(b)) {}
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
};

// Sends `call` as written (no path normalisation) to 127.0.0.1:port.
Reply fetch(unsigned short port, const Call& call);
inline Reply get(unsigned short port, const std::string& target) { return fetch(port, {"GET", target, {}, ""}); }

// Raw bytes over a TCP connection: sends `head`, then reads what the server answers until it closes
// or `until` appears in the text read so far.
std::string raw_exchange(unsigned short port, const std::string& head, const std::string& until = "");

// A TCP connection the test keeps open: bytes go out as written; reads stop at `until`, at the
// server's close, or after 30 s of silence.
class Raw {
 public:
  explicit Raw(unsigned short port);
  ~Raw();
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;
  void send(const std::string& bytes);
  std::string read_until(const std::string& until = "");
  void close();

 private:
  int fd_ = -1;
};

// An App served on 127.0.0.1 with an ephemeral port for the lifetime of the object.
class Running {
 public:
  explicit Running(app::web::App& app, app::web::ServerOptions opts = {});
  ~Running();
  unsigned short port() const { return server_.port(); }
  const app::web::Server& server() const { return server_; }
  Reply fetch(const Call& c) const { return webtest::fetch(port(), c); }
  Reply get(const std::string& target) const { return webtest::get(port(), target); }
  void stop();

 private:
  app::web::Server server_;
  bool stopped_ = false;
};

}  // namespace webtest
