#pragma once
// What the import route tests share: a fresh SQLite store per test with the statement formats and
// the ledger installed, owners bound by hand, and the sources routes served over HTTP behind the
// launch guard with the launch secret.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "app/core/ctx.hpp"
#include "app/db/db.hpp"
#include "app/formats/catalogue.hpp"
#include "app/limits/ratelimit.hpp"
#include "app/routers/sources.hpp"
#include "app/session/record.hpp"
#include "app/store/store.hpp"
#include "app/txstore/txstore.hpp"
#include "app/web/server.hpp"
#include "support/served_app.hpp"
#include "support/test_support.hpp"

namespace importapi {

namespace src = app::routers::sources;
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
    ::setenv("MARKET_CACHE_DIR", dir.path().c_str(), 1);
    // Each test starts with the upload budget of a fresh process, as under ctest.
    app::limits::ratelimit::reset();
    qvtest::open_sqlite_store(dir.path());
    app::formats::register_all();
    app::txstore::install();
    app::store::set_owner_id_hook([](const app::session::Session& s) { return s.id; });
    src::set_engine_seam({[this] { ++rebuilds; }, [this] { ++fresh; }, {}});
    // Every test starts with no caller counted: the gates' windows outlive a test otherwise.
    app::limits::ratelimit::reset();
  }
  void TearDown() override {
    src::set_engine_seam({});
    src::set_degiro_files_seam({});
    app::limits::ratelimit::reset();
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
  // Counted by the route threads of served tests while the test thread reads them.
  std::atomic<int> rebuilds{0}, fresh{0};
};

// ---------------------------------------------------------------- HTTP with the launch secret

using Reply = qvtest::HttpReply;

class Served {
 public:
  // The sources routes, and whatever `more` mounts after them.
  explicit Served(const std::function<void(app::web::App&)>& more = {})
      : served(SECRET, [&more](app::web::App& a) {
          app::web::include_flat(a, src::router());
          if (more) more(a);
        }) {}
  Reply call(const std::string& method, const std::string& path, const std::string& body = "",
             const std::string& type = "application/json") {
    qvtest::HttpRequest rq;
    rq.method = method;
    rq.path = path;
    rq.body = body;
    rq.content_type = type;
    rq.timeout_seconds = 5;
    return served.call(rq);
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
  qvtest::GuardedApp served;
};

}  // namespace importapi
