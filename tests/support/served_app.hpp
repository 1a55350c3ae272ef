#pragma once
// An app served on 127.0.0.1 the way the desktop serves it (request limits, then the launch guard
// and its head check, then the routes), and a small HTTP/1.1 client that calls it.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/web/server.hpp"
#include "support/test_support.hpp"

namespace qvtest {

// One answer: its status (0 when nothing came back) and its body read as JSON (discarded when it
// is not JSON), de-chunked first when it came in chunks.
struct HttpReply {
  int status = 0;
  nlohmann::ordered_json body;
  // The "detail" text of a refusal, "" when there is none.
  std::string detail() const;
};

// One request over a fresh connection that the answer closes.
struct HttpRequest {
  std::string method = "GET";
  std::string path;
  std::string body;
  std::string content_type;          // no Content-Type header when empty
  std::vector<std::string> headers;  // further "Name: value" lines
  bool with_secret = true;           // send the launch secret
  int timeout_seconds = 20;          // for each send and each read
};

// The guarded app while it lives: the guard reads `secret` from a development credential file of
// its own, identities are not ephemeral, and QV_PORT names the bound port (the guard checks the
// Host header against it). `mount` adds the routes under test.
class GuardedApp {
 public:
  GuardedApp(std::string secret, const std::function<void(app::web::App&)>& mount,
             app::web::ServerOptions opts = {});
  ~GuardedApp();
  GuardedApp(const GuardedApp&) = delete;
  GuardedApp& operator=(const GuardedApp&) = delete;

  unsigned short port() const { return server_->port(); }
  app::web::Server& server() { return *server_; }
  const std::string& secret() const { return secret_; }
  HttpReply call(const HttpRequest& request) const;

 private:
  TempDir dir_;
  std::string secret_;
  app::web::App app_;
  std::unique_ptr<app::web::Server> server_;
};

}  // namespace qvtest
