// The front end's static files and cache headers, served by a real server.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>

#include "app/web/static_files.hpp"
#include "support/test_support.hpp"
#include "web/client.hpp"

namespace fs = std::filesystem;
using app::web::App;
using app::web::Request;
using app::web::Response;
using webtest::Call;

namespace {

const char* YEAR = "public, max-age=31536000, immutable";

class Frontend : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::path dist = tmp.path() / "frontend" / "dist";
    fs::create_directories(dist / "assets");
    fs::create_directories(dist / "guide");
    fs::create_directories(tmp.path() / "outside");
    qvtest::write_file(dist / "index.html", "<p>home</p>");
    qvtest::write_file(dist / "404.html", "<p>lost</p>");
    qvtest::write_file(dist / "assets" / "app.js", "console.log(1)");
    qvtest::write_file(dist / "guide" / "index.html", "<p>guide</p>");
    qvtest::write_file(tmp.path() / "outside" / "secret.txt", "top secret");
    fs::create_symlink(tmp.path() / "outside" / "secret.txt", dist / "leak.txt");
    fs::create_directory_symlink(tmp.path() / "outside", dist / "elsewhere");
    fs::create_symlink(dist / "index.html", dist / "alias.html");

    app.get("/api/json", [](Request&) {
      Response r = Response::json({{"ok", true}});
      r.headers.set("Cache-Control", "max-age=5");
      return r;
    });
    app.get("/api/plain", [](Request&) { return Response::json({{"ok", true}}); });
    app.get("/api/page", [](Request&) {
      Response r = Response::html("<p>api</p>");
      r.headers.set("Cache-Control", "max-age=99");
      return r;
    });
    app::web::install_frontend(app, tmp.path());
    server = std::make_unique<webtest::Running>(app);
  }

  qvtest::TempDir tmp;
  App app;
  std::unique_ptr<webtest::Running> server;
};

TEST_F(Frontend, ServesFilesWithinTheFolderWithCacheHeaders) {
  struct Case {
    Call call;
    long status;
    std::string body;
    std::string cache;  // expected Cache-Control, "-" for none
    std::string type_prefix;
  };
  const Case cases[] = {
      {{"GET", "/assets/app.js"}, 200, "console.log(1)", YEAR, "text/javascript"},
      {{"GET", "/assets/missing.js"}, 404, "<p>lost</p>", YEAR, "text/html"},
      {{"GET", "/index.html"}, 200, "<p>home</p>", "no-cache", "text/html; charset=utf-8"},
      {{"GET", "/"}, 200, "<p>home</p>", "no-cache", "text/html"},
      {{"GET", "/guide/"}, 200, "<p>guide</p>", "no-cache", "text/html"},
      {{"GET", "/alias.html"}, 200, "<p>home</p>", "no-cache", "text/html"},
      {{"GET", "/leak.txt"}, 404, "<p>lost</p>", "no-cache", "text/html"},
      {{"GET", "/elsewhere/secret.txt"}, 404, "<p>lost</p>", "no-cache", "text/html"},
      {{"GET", "/../outside/secret.txt"}, 404, "<p>lost</p>", "no-cache", "text/html"},
      {{"GET", "/%2e%2e/outside/secret.txt"}, 404, "<p>lost</p>", "no-cache", "text/html"},
      {{"GET", "/assets"}, 404, "<p>lost</p>", "no-cache", "text/html"},
      {{"HEAD", "/assets/app.js"}, 200, "", YEAR, "text/javascript"},
      {{"GET", "/assets/app.js/"}, 200, "console.log(1)", YEAR, "text/javascript"},
      {{"POST", "/index.html"}, 405, R"({"detail":"Method Not Allowed"})", "-", "application/json"},
      {{"GET", "/api/json"}, 200, R"({"ok":true})", "max-age=5", "application/json"},
      {{"GET", "/api/plain"}, 200, R"({"ok":true})", "-", "application/json"},
      {{"GET", "/api/page"}, 200, "<p>api</p>", "no-cache", "text/html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call.method + " " + c.call.target);
    auto r = server->fetch(c.call);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    if (c.cache == "-") {
      EXPECT_FALSE(r.has("cache-control"));
    } else {
      EXPECT_EQ(r.header("cache-control"), c.cache);
    }
    EXPECT_EQ(r.header("content-type").rfind(c.type_prefix, 0), 0u) << r.header("content-type");
  }
}

TEST_F(Frontend, FolderWithoutSlashRedirects) {
  auto r = server->get("/guide?x=1");
  EXPECT_EQ(r.status, 307);
  EXPECT_EQ(r.header("location"), "/guide/?x=1");
  // A doubled slash cannot turn the redirect into one to another host.
  auto d = server->get("//guide");
  EXPECT_EQ(d.header("location"), "/guide/");
}

TEST_F(Frontend, ValidatorsAnswer304WithoutContentType) {
  auto page = server->get("/index.html");
  auto asset = server->get("/assets/app.js");
  ASSERT_FALSE(page.header("etag").empty());
  ASSERT_FALSE(page.header("last-modified").empty());

  struct Case {
    Call call;
    long status;
    std::string cache;
  };
  const Case cases[] = {
      {{"GET", "/index.html", {"If-None-Match: " + page.header("etag")}}, 304, "-"},
      {{"GET", "/index.html", {"If-None-Match: W/" + page.header("etag") + ", \"other\""}}, 304, "-"},
      {{"GET", "/index.html", {"If-Modified-Since: " + page.header("last-modified")}}, 304, "-"},
      {{"GET", "/index.html", {"If-None-Match: \"stale\""}}, 200, "no-cache"},
      {{"GET", "/index.html", {"If-Modified-Since: Mon, 01 Jan 1990 00:00:00 GMT"}}, 200, "no-cache"},
      {{"GET", "/assets/app.js", {"If-None-Match: " + asset.header("etag")}}, 304, YEAR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call.target + " " + c.call.headers[0]);
    auto r = server->fetch(c.call);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 304) {
      EXPECT_EQ(r.body, "");
      EXPECT_FALSE(r.has("content-type"));
    }
    if (c.cache == "-") {
      EXPECT_FALSE(r.has("cache-control"));
    } else {
      EXPECT_EQ(r.header("cache-control"), c.cache);
    }
  }
}

TEST(FrontendMissing, NoFolderMeansApiOnly) {
  qvtest::TempDir tmp;
  App app;
  app.get("/api/x", [](Request&) { return Response::json({{"x", 1}}); });
  auto before = app.routes_version();
  app::web::install_frontend(app, tmp.path());
  EXPECT_EQ(app.routes_version(), before);
  webtest::Running s(app);
  EXPECT_EQ(s.get("/api/x").status, 200);
  auto r = s.get("/index.html");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"detail":"Not Found"})");
  EXPECT_FALSE(r.has("cache-control"));
}

TEST(FrontendMissing, AFileInPlaceOfTheFolderFailsAtRequestTime) {
  qvtest::TempDir tmp;
  fs::create_directories(tmp.path() / "frontend");
  qvtest::write_file(tmp.path() / "frontend" / "dist", "not a folder");
  App app;
  app::web::install_frontend(app, tmp.path());
  webtest::Running s(app);
  auto r = s.get("/x");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"detail":"Internal Server Error"})");
}

}  // namespace

// Small files are kept in memory; a file changed in place (same size, new time), replaced by
// another, or removed is never answered from the kept copy.
TEST_F(Frontend, KeptFilesFollowChangesOnDisk) {
  const fs::path file = tmp.path() / "frontend" / "dist" / "assets" / "app.js";
  auto first = server->get("/assets/app.js");
  EXPECT_EQ(first.body, "console.log(1)");
  EXPECT_EQ(server->get("/assets/app.js").body, "console.log(1)");

  qvtest::write_file(file, "console.log(2)");
  struct timespec later[2] = {{0, UTIME_OMIT}, {::time(nullptr) + 5, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), later, 0), 0);
  auto changed = server->get("/assets/app.js");
  EXPECT_EQ(changed.body, "console.log(2)");
  EXPECT_NE(changed.header("etag"), first.header("etag"));
  EXPECT_EQ(server->fetch({"GET", "/assets/app.js", {"If-None-Match: " + changed.header("etag")}}).status, 304);

  const fs::path other = tmp.path() / "replacement.js";
  qvtest::write_file(other, "console.log(3)");
  fs::rename(other, file);
  EXPECT_EQ(server->get("/assets/app.js").body, "console.log(3)");

  fs::remove(file);
  auto gone = server->get("/assets/app.js");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "<p>lost</p>");
}
