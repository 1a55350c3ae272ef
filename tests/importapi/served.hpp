#pragma once
// What the import route tests share: a fresh SQLite store per test with the statement formats and
// the ledger installed, owners bound by hand, and the sources routes served over HTTP behind the
// launch guard with the launch secret.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "app/ctx.hpp"
#include "app/db.hpp"
#include "app/desktop_security.hpp"
#include "app/formats/catalogue.hpp"
#include "app/keycrypt.hpp"
#include "app/limits/identity.hpp"
#include "app/limits/request_limits.hpp"
#include "app/routers/sources.hpp"
#include "app/session/record.hpp"
#include "app/store.hpp"
#include "app/txstore.hpp"
#include "app/web/server.hpp"
#include "support/test_support.hpp"

namespace importapi {

namespace src = app::routers::sources;
namespace ds = app::desktop_security;
using Json = nlohmann::ordered_json;

inline const std::string SECRET(48, 'q');
inline const std::string REVOLUT =
    "Date,Ticker,Type,Quantity,Price per share,Total Amount,Currency,FX Rate\n"
    "2024-03-05T14:22:01.123Z,AAPL,BUY - MARKET,2,USD 170.50,USD 341,USD,1.08\n"
    "2024-03-08,AAPL,DIVIDEND,,,USD 1.20,USD,\n";

// The demo statements are read from the repository's copy (the bundle's is the same folder).
inline const bool kRoot = [] {
  ::setenv("QV_ROOT", qvtest::source_dir().c_str(), 1);
  return true;
}();

struct Owner {
  explicit Owner(const std::string& id) : session(std::make_shared<app::session::Session>(id, "/tmp")) {
    auto c = app::ctx::current();
    c.session = session;
    bind = std::make_unique<app::ctx::Bind>(std::move(c));
  }
  std::shared_ptr<app::session::Session> session;
  std::unique_ptr<app::ctx::Bind> bind;
};

class ImportApi : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kRoot);
    ::unsetenv("APP_SECRET");
    ::unsetenv("DATABASE_URL");
    ::setenv("MARKET_CACHE_DIR", dir.path().c_str(), 1);
    app::keycrypt::detail::reset();
    app::db::configure("sqlite:///" + (dir.path() / "main.db").string());
    app::db::upgrade(*app::db::get_engine(), qvtest::source_dir() / "backend" / "alembic");
    app::formats::register_all();
    app::txstore::install();
    app::store::set_owner_id_hook([](const app::session::Session& s) { return s.id; });
    src::set_engine_seam({[this] { ++rebuilds; }, [this] { ++fresh; }, {}});
  }
  void TearDown() override {
    src::set_engine_seam({});
    src::set_degiro_files_seam({});
    app::db::get_engine()->dispose();
  }
  static src::UploadRequest file(std::string bytes, std::string name = "statement.csv") {
    src::UploadRequest u;
    u.raw = std::move(bytes);
    u.filename = std::move(name);
    return u;
  }
  static int status_of(const std::function<void()>& f, std::string* detail = nullptr) {
    try {
      f();
    } catch (const app::web::HttpError& e) {
      if (detail) *detail = e.detail.is_string() ? e.detail.get<std::string>() : e.detail.dump();
      return e.status;
    }
    return 200;
  }
  qvtest::TempDir dir;
  int rebuilds = 0, fresh = 0;
};

// ---------------------------------------------------------------- HTTP with the launch secret

struct Reply {
  int status = 0;
  Json body;
};

class Served {
 public:
  Served() {
    ds::detail::reset();
    auto cred = dir.path() / "cred.json";
    qvtest::write_file(cred, R"({"secret": ")" + SECRET + R"("})");
    ::chmod(cred.c_str(), 0600);
    ::setenv("QV_DEV_CREDENTIAL_FILE", cred.c_str(), 1);
    app::limits::identity::set_ephemeral_for_tests(false);
    app::limits::request_limits::install(app);
    app.add_layer(ds::DesktopSecurityMiddleware{});
    ds::install_head_check(app);
    app::web::include_flat(app, src::router());
    server = std::make_unique<app::web::Server>(app, app::web::ServerOptions{});
    server->start();
    ::setenv("QV_PORT", std::to_string(server->port()).c_str(), 1);
  }
  ~Served() {
    server->stop();
    ds::detail::reset();
    app::limits::identity::set_ephemeral_for_tests(std::nullopt);
  }
  Reply call(const std::string& method, const std::string& path, const std::string& body = "",
             const std::string& type = "application/json") {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(server->port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    // A refused upload is answered before its body is read: sending then stops, reading goes on.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) +
                      "\r\nConnection: close\r\n" + std::string(ds::SECRET_HEADER) + ": " + SECRET +
                      "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    ::send(fd, body.data(), body.size(), MSG_NOSIGNAL);
    std::string out;
    char buf[8192];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    Reply r;
    r.status = std::stoi(out.substr(9, 3));
    auto at = out.find("\r\n\r\n");
    std::string payload = at == std::string::npos ? "" : out.substr(at + 4);
    if (out.find("chunked") != std::string::npos && out.find("chunked") < at) {  // de-chunk
      std::string plain;
      std::size_t p = 0;
      while (p < payload.size()) {
        auto eol = payload.find("\r\n", p);
        auto len = std::stoul(payload.substr(p, eol - p), nullptr, 16);
        if (!len) break;
        plain += payload.substr(eol + 2, len);
        p = eol + 2 + len + 2;
      }
      payload = plain;
    }
    r.body = Json::parse(payload, nullptr, false);
    return r;
  }
  Reply upload(const std::string& bytes, const std::string& name, const std::map<std::string, std::string>& fields = {}) {
    const std::string b = "qvboundary7";
    std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
                       "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n";
    for (const auto& [k, v] : fields)
      body += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
    body += "--" + b + "--\r\n";
    return call("POST", "/api/sources/upload", body, "multipart/form-data; boundary=" + b);
  }

 private:
  qvtest::TempDir dir;
  app::web::App app;
  std::unique_ptr<app::web::Server> server;
};

}  // namespace importapi
