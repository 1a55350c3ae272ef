// The session layer behind a real listening socket: what a browser on the desktop, or a page of
// another site, actually gets back, and the peer address reaching the request context when hosted.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/session/session.hpp"
#include "app/web/server.hpp"
#include "session/session_db.hpp"

namespace {

using namespace app::session;

struct Reply {
  long status = 0;
  std::string body;
  std::vector<std::string> set_cookies;
};

size_t on_body(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

size_t on_header(char* p, size_t size, size_t n, void* out) {
  std::string line(p, size * n);
  const std::string name = "set-cookie:";
  if (line.size() > name.size()) {
    std::string head = line.substr(0, name.size());
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (head == name) {
      std::string v = line.substr(name.size());
      while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.pop_back();
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      static_cast<std::vector<std::string>*>(out)->push_back(v);
    }
  }
  return size * n;
}

// GET http://127.0.0.1:<port><path> with the given extra header lines ("Name: value").
Reply fetch(unsigned short port, const std::string& path, const std::vector<std::string>& headers) {
  Reply r;
  CURL* h = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &r.set_cookies);
  curl_slist* list = nullptr;
  for (const auto& line : headers) list = curl_slist_append(list, line.c_str());
  if (list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  const CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(h);
  EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
  return r;
}

// An application whose only route names the owner and client address it ran with.
struct Served {
  explicit Served(bool local_mode) {
    app.add_layer(SessionMiddleware({.local_mode = local_mode, .gate = std::make_shared<BoundedGate>(2, 2, 1.5)}));
    app.mount("/", "all", [](app::web::Request&) {
      return app::web::Response::json({{"owner", current().id}, {"ip", client_ip()}});
    });
    server = std::make_unique<app::web::Server>(app);
    server->start();
  }
  ~Served() { server->stop(); }
  unsigned short port() const { return server->port(); }
  app::web::App app;
  std::unique_ptr<app::web::Server> server;
};

TEST(LiveSessionLayer, DesktopRefusesForeignHostOrOriginOverTheSocket) {
  Served s(true);
  const std::string own = "127.0.0.1:" + std::to_string(s.port());
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::string> headers;
    long status;
  };
  const std::vector<Case> cases = {
      {"loopback host as curl sends it", "/api/portfolio", {}, 200},
      {"own origin", "/api/portfolio", {"Origin: http://" + own}, 200},
      {"rebinding host", "/api/portfolio", {"Host: evil.example"}, 403},
      {"any-address host", "/api/portfolio", {"Host: 0.0.0.0:8787"}, 403},
      {"foreign origin", "/api/portfolio", {"Origin: https://evil.example"}, 403},
      {"page outside the api", "/index.html", {"Host: evil.example"}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = fetch(s.port(), c.path, c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.set_cookies.empty());
    if (c.status == 403)
      EXPECT_EQ(r.body, R"({"detail":"Invalid local API Host or Origin."})");
    else
      EXPECT_EQ(r.body, R"({"owner":"local","ip":""})");
  }
}

TEST(LiveSessionLayer, HostedGuestGetsItsCookieAndThePeerAddress) {
  qvtest::SessionDb db;
  Served s(false);
  const Reply r = fetch(s.port(), "/api/portfolio", {"User-Agent: Mozilla/5.0"});
  EXPECT_EQ(r.status, 200);
  ASSERT_EQ(r.set_cookies.size(), 1u);
  const std::string& cookie = r.set_cookies[0];
  ASSERT_EQ(cookie.rfind("qv_sid=", 0), 0u) << cookie;
  const std::string id = cookie.substr(7, 32);
  EXPECT_TRUE(is_guest_id(id));
  EXPECT_EQ(cookie.substr(39), "; Path=/; Max-Age=46800; HttpOnly; SameSite=Lax");
  EXPECT_EQ(r.body, R"({"owner":")" + id + R"(","ip":"127.0.0.1"})");
}

}  // namespace
