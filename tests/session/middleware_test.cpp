// The session layer: the desktop's loopback refusal, the hosted resolution with its cookies, the
// sign-in resolver, pass-through paths and the gate's refusals.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "app/session/session.hpp"
#include "session/session_db.hpp"

namespace {

using namespace app::session;
using app::web::Headers;
using app::web::Request;
using app::web::Response;
using ordered_json = nlohmann::ordered_json;

struct Seen {
  bool called = false;
  std::string id;
  std::string client_ip;
  bool tester = false, bot = false;
  std::shared_ptr<Session> session;
};

// An application whose routes report the owner they ran for.
struct TestApp {
  explicit TestApp(MiddlewareOptions opts) {
    app.add_layer(SessionMiddleware(std::move(opts)));
    app.mount("/", "all", [this](Request& req) {
      seen.called = true;
      seen.session = current_session();
      seen.id = seen.session->id;
      seen.client_ip = client_ip();
      seen.tester = guest_tester();
      seen.bot = guest_bot();
      Response r = Response::json({{"ok", true}});
      if (auto cc = req.header("x-test-cache-control")) r.headers.set("Cache-Control", *cc);
      if (req.header("x-test-own-marker")) r.headers.add("Set-Cookie", "QV_SIGNEDIN=x; Path=/");
      if (req.header("x-test-own-marker")) r.headers.add("set-cookie", "qv_signedin=; Max-Age=0");
      return r;
    });
  }
  Response get(const std::string& path, Headers headers, std::string peer = "203.0.113.9") {
    seen = {};
    Request req;
    req.method = "GET";
    req.path = path;
    req.raw_path = path;
    req.headers = std::move(headers);
    req.client_host = std::move(peer);
    return app.handle(req);
  }
  app::web::App app;
  Seen seen;
};

std::vector<std::string> set_cookies(const Response& r) { return r.headers.get_all("set-cookie"); }

// ---------------------------------------------------------------- desktop

TEST(LocalSessionLayer, RefusesForeignHostOrOriginOnTheApiOnly) {
  struct Case {
    const char* name;
    std::string path;
    Headers headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"any-address host", "/api/divuruvav", {{"Host", "0.0.0.0:8787"}}, 403},
      {"loopback host", "/api/divuruvav", {{"Host", "127.0.0.1:8787"}}, 200},
      {"localhost with its own origin", "/api/x", {{"Host", "localhost:8787"}, {"Origin", "http://localhost:8787"}}, 200},
      {"foreign origin", "/api/x", {{"Host", "127.0.0.1:8787"}, {"Origin", "https://evil.example"}}, 403},
      {"rebinding host", "/api/x", {{"Host", "evil.example:8787"}}, 403},
      {"websocket upgrade", "/api/stream", {{"Host", "evil.example"}, {"Upgrade", "websocket"}, {"Connection", "Upgrade"}}, 403},
      {"page outside the api", "/", {{"Host", "0.0.0.0:8787"}}, 200},
      {"agent endpoint", "/mcp", {{"Host", "evil.example"}}, 200},
  };
  TestApp t({.local_mode = true});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = t.get(c.path, c.headers, "127.0.0.1");
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(set_cookies(r).empty());
    if (c.status == 403) {
      EXPECT_EQ(ordered_json::parse(r.body), (ordered_json{{"detail", "Invalid local API Host or Origin."}}));
      EXPECT_FALSE(t.seen.called);
    } else {
      EXPECT_TRUE(t.seen.called);
      EXPECT_EQ(t.seen.session, local_session());
    }
  }
}

// ---------------------------------------------------------------- hosted

class HostedLayer : public ::testing::Test {
 protected:
  void TearDown() override {
    set_auth_resolver({});
    unsetenv("CORS_ORIGINS");
  }
  qvtest::SessionDb db;  // guest visits are written on resolution
  TestApp t{MiddlewareOptions{.local_mode = false, .gate = std::make_shared<BoundedGate>(4, 4, 1.5)}};
};

// A resident guest whose cookie was last sent `renewed_ago` seconds ago.
std::shared_ptr<Session> resident_guest(double renewed_ago) {
  auto s = resolve(new_guest_id());
  s->_cookie_renewed = now_seconds() - renewed_ago;
  return s;
}

std::string guest_text(const std::string& id, bool secure = false) {
  return "qv_sid=" + id + "; Path=/; Max-Age=46800; HttpOnly; SameSite=Lax" + (secure ? "; Secure" : "");
}

TEST_F(HostedLayer, ResolvesGuestsAndSendsTheirCookies) {
  setenv("CORS_ORIGINS", "https://www.quorvella.example", 1);
  enum class Expect { New, Renewal, Nothing, Clear };
  struct Case {
    const char* name;
    std::string path;
    double renewed_ago;  // < 0: no guest cookie sent; otherwise a resident guest renewed that long ago
    Headers extra;
    Expect expect;
    bool secure = false;
  };
  const std::vector<Case> cases = {
      {"no cookie", "/api/portfolio", -1, {}, Expect::New},
      {"no cookie over https", "/api/portfolio", -1, {{"X-Forwarded-Proto", "https"}}, Expect::New, true},
      {"proto in capitals", "/api/portfolio", -1, {{"X-Forwarded-Proto", "HTTPS"}}, Expect::New},
      {"proto list", "/api/portfolio", -1, {{"X-Forwarded-Proto", "https, http"}}, Expect::New},
      {"malformed id", "/api/portfolio", -1, {{"Cookie", "qv_sid=ABCDEF"}}, Expect::New},
      {"new id on a public response", "/api/portfolio", -1, {{"x-test-cache-control", "public, max-age=60"}}, Expect::New},
      {"agent path below /mcp", "/mcp/mini", -1, {}, Expect::New},
      {"health with a slash", "/api/health/", -1, {}, Expect::New},
      {"renewed 3599 s ago", "/api/portfolio", 3599, {}, Expect::Nothing},
      {"renewed 3600 s ago", "/api/portfolio", 3600, {}, Expect::Renewal},
      {"renewal held back: max-age", "/api/portfolio", 4000, {{"x-test-cache-control", "max-age=60"}}, Expect::Renewal},
      {"renewal held back: public", "/api/portfolio", 4000, {{"x-test-cache-control", "Public"}}, Expect::Nothing},
      {"renewal held back: s-maxage", "/api/portfolio", 4000, {{"x-test-cache-control", "s-maxage=300"}}, Expect::Nothing},
      {"private response renews", "/api/portfolio", 4000, {{"x-test-cache-control", "private, max-age=60"}}, Expect::Renewal},
      {"telemetry without cookie", "/api/telemetry", -1, {}, Expect::Nothing},
      {"interacted without cookie", "/api/interacted", -1, {}, Expect::Nothing},
      {"from the web site", "/api/portfolio", -1, {{"Origin", "https://www.quorvella.example"}, {"Host", "app.quorvella.example"}}, Expect::Nothing},
      {"guest carrying the marker", "/api/portfolio", 10, {{"Cookie", "qv_signedin=1"}}, Expect::Clear},
      {"marker outside the api", "/app", 10, {{"Cookie", "qv_signedin=1"}}, Expect::Nothing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Headers h = c.extra;
    std::shared_ptr<Session> guest;
    if (c.renewed_ago >= 0) {
      guest = resident_guest(c.renewed_ago);
      std::string cookie = "qv_sid=" + guest->id;
      if (auto more = h.get("Cookie")) cookie += "; " + *more;
      h.set("Cookie", cookie);
    }
    const double before = guest ? guest->_cookie_renewed.load() : 0.0;
    Response r = t.get(c.path, h);
    ASSERT_TRUE(t.seen.called);
    const auto cookies = set_cookies(r);
    EXPECT_TRUE(is_guest_id(t.seen.id)) << t.seen.id;
    EXPECT_FALSE(t.seen.session->is_local);
    switch (c.expect) {
      case Expect::New:
        ASSERT_EQ(cookies.size(), 1u);
        EXPECT_EQ(cookies[0], guest_text(t.seen.id, c.secure));
        EXPECT_EQ(resident(t.seen.id), nullptr);  // entered only when the id comes back
        break;
      case Expect::Renewal:
        EXPECT_EQ(t.seen.session, guest);
        ASSERT_EQ(cookies.size(), 1u);
        EXPECT_EQ(cookies[0], guest_text(guest->id));
        EXPECT_GT(guest->_cookie_renewed.load(), before);
        break;
      case Expect::Nothing:
        EXPECT_TRUE(cookies.empty());
        if (guest) {
          EXPECT_EQ(t.seen.session, guest);
          EXPECT_EQ(guest->_cookie_renewed.load(), before);
        } else {
          EXPECT_EQ(resident(t.seen.id), nullptr);
        }
        break;
      case Expect::Clear:
        EXPECT_EQ(cookies, std::vector<std::string>{"qv_signedin=; Path=/; Max-Age=0; SameSite=Lax"});
        break;
    }
  }
}

TEST_F(HostedLayer, WebsiteRequestWithAKnownIdBindsItWithoutEnteringIt) {
  setenv("CORS_ORIGINS", "https://www.quorvella.example", 1);
  const std::string sid = new_guest_id();
  Response r = t.get("/api/portfolio", {{"Cookie", "qv_sid=" + sid}, {"Origin", "https://www.quorvella.example"}});
  EXPECT_EQ(t.seen.id, sid);
  EXPECT_EQ(resident(sid), nullptr);
  EXPECT_TRUE(set_cookies(r).empty());
}

TEST_F(HostedLayer, BindsAddressAndGuestFlagsOnlyForTheRequest) {
  const std::string before = app::ctx::current().client_ip;
  t.get("/api/portfolio", {{"Cookie", "qv_tester="}});
  EXPECT_EQ(t.seen.client_ip, "203.0.113.9");
  EXPECT_TRUE(t.seen.tester);  // presence counts, even empty
  EXPECT_TRUE(t.seen.bot);     // no User-Agent
  t.get("/api/portfolio", {{"User-Agent", "Mozilla/5.0"}});
  EXPECT_FALSE(t.seen.tester);
  EXPECT_FALSE(t.seen.bot);
  EXPECT_EQ(app::ctx::current().client_ip, before);
  EXPECT_EQ(current_session(), local_session());
}

TEST_F(HostedLayer, PassThroughPathsBindNothing) {
  for (const char* path : {"/api/health", "/api/visit", "/brand/logo.svg", "/share/abc", "/mcp", "/token",
                           "/mcp/demo", "/.well-known/oauth-authorization-server"}) {
    SCOPED_TRACE(path);
    Response r = t.get(path, {});
    EXPECT_EQ(t.seen.session, local_session());
    EXPECT_TRUE(set_cookies(r).empty());
  }
}

TEST_F(HostedLayer, SignInCookieWinsWhenTheResolverAcceptsIt) {
  set_auth_resolver([](const std::string& v) -> std::optional<Account> {
    if (v == "good") return Account{7, "seven@example.com"};
    if (v == "expired") throw app::web::HttpError(401, "Sign in again.");
    if (v == "broken") throw std::runtime_error("sign-in store down");
    return std::nullopt;
  });
  auto guest = resident_guest(10);

  Response r = t.get("/api/portfolio", {{"Cookie", "qv_auth=good; qv_sid=" + guest->id}});
  EXPECT_EQ(t.seen.id, "user:7");
  EXPECT_TRUE(t.seen.session->is_auth);
  EXPECT_EQ(t.seen.session->email(), "seven@example.com");
  EXPECT_EQ(set_cookies(r), std::vector<std::string>{"qv_signedin=1; Path=/; Max-Age=2592000; SameSite=Lax"});

  r = t.get("/api/portfolio", {{"Cookie", "qv_auth=good; qv_signedin=1"}});
  EXPECT_TRUE(set_cookies(r).empty());
  // The application's own marker header (any letter case) is not doubled.
  r = t.get("/api/portfolio", {{"Cookie", "qv_auth=good"}, {"x-test-own-marker", "1"}});
  EXPECT_EQ(set_cookies(r).size(), 2u);

  for (const char* value : {"broken", "unknown"}) {
    SCOPED_TRACE(value);
    r = t.get("/api/portfolio", {{"Cookie", std::string("qv_auth=") + value + "; qv_sid=" + guest->id}});
    EXPECT_EQ(t.seen.session, guest);
  }

  r = t.get("/api/portfolio", {{"Cookie", "qv_auth=expired"}});
  EXPECT_FALSE(t.seen.called);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(ordered_json::parse(r.body), (ordered_json{{"detail", "Sign in again."}}));
  EXPECT_TRUE(set_cookies(r).empty());
  drop_session("user:7");
}

// Holds every slot of a gate until released.
struct SlotHolder {
  SlotHolder(const std::shared_ptr<Gate>& gate, int slots) {
    for (int i = 0; i < slots; ++i) {
      auto entered = std::make_shared<std::promise<void>>();
      threads.emplace_back([gate, entered, f = release.get_future().share()] {
        gate->run([&] { entered->set_value(); f.wait(); }, {});
      });
      entered->get_future().wait();
    }
  }
  ~SlotHolder() {
    release.set_value();
    for (auto& th : threads) th.join();
  }
  std::promise<void> release;
  std::vector<std::thread> threads;
};

TEST(HostedGate, FullPoolAnswers503WithoutCookiesAndRestoresTheContext) {
  qvtest::SessionDb db;
  struct Case {
    const char* name;
    std::size_t waiters;
    double wait_seconds;
    bool client_gone;
  };
  // No waiting place; a waiting place whose client hangs up (the long wait is never served out).
  const std::vector<Case> cases = {{"no waiting place", 0, 1.5, false}, {"client hung up", 1, 600.0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto gate = std::make_shared<BoundedGate>(1, c.waiters, c.wait_seconds);
    TestApp t({.local_mode = false, .gate = gate});
    SlotHolder hold(gate, 1);
    const std::string ip_before = app::ctx::current().client_ip;
    Request req;
    req.method = "GET";
    req.path = "/api/portfolio";
    req.client_host = "198.51.100.4";
    auto gone = std::make_shared<std::atomic<bool>>(c.client_gone);
    req.set_gone_flag(gone);
    Response r = t.app.handle(req);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(ordered_json::parse(r.body), (ordered_json{{"detail", "The server is busy; retry shortly."}}));
    EXPECT_EQ(r.headers.get("retry-after"), "2");
    EXPECT_TRUE(set_cookies(r).empty());
    EXPECT_FALSE(t.seen.called);
    EXPECT_EQ(app::ctx::current().client_ip, ip_before);
  }
}

TEST(HostedGate, WaitingCallIsServedWhenASlotFrees) {
  auto gate = std::make_shared<BoundedGate>(1, 1, 600.0);
  auto hold = std::make_unique<SlotHolder>(gate, 1);
  std::atomic<bool> ran{false};
  std::thread waiter([&] { gate->run([&] { ran = true; }, [] { return false; }); });
  hold.reset();
  waiter.join();
  EXPECT_TRUE(ran);
}

}  // namespace
