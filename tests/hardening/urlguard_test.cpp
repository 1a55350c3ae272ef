// The outbound URL guard: address categories, URL vetting, and requests against a local fake that
// stands in for public hosts (names are mapped to it by a test resolver).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "app/net/hooks.hpp"
#include "app/security/urlguard.hpp"
#include "fakes/fake_http_server.hpp"

namespace ug = app::security::urlguard;
using qvtest::Reply;

namespace {

std::string blocked_message(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const ug::BlockedURL& e) {
    return e.what();
  }
  return "(not blocked)";
}

const std::string DASH = " \xE2\x80\x94 ";

// Names of the fake: "a.test" and "b.test" are two origins on the same local server.
class Guarded : public ::testing::Test {
 protected:
  qvtest::FakeHttpServer fake;
  ug::detail::ScopedExempt exempt{"127.0.0.1"};
  std::atomic<int> lookups{0};
  app::net::ScopedResolver resolver{[this](const std::string& host, int) -> std::vector<std::string> {
    ++lookups;
    if (host == "a.test" || host == "b.test") return {"127.0.0.1"};
    if (host == "mixed.test") return {"127.0.0.1", "10.1.2.3"};
    if (host == "dup.test") return {"127.0.0.1", "127.0.0.1"};
    if (host == "zone.test") return {"fe80::1%eth0"};
    if (host == "empty.test") return {};
    if (host == "bad.test") return {"not-an-address"};
    if (host == "rebind.test") return {lookups == 1 ? "127.0.0.1" : "127.0.0.2"};
    throw std::runtime_error("no such name");
  }};
  std::string at(const std::string& host, const std::string& path) {
    return "http://" + host + ":" + std::to_string(fake.port()) + path;
  }
};

}  // namespace

TEST(UrlGuard, AddressCategories) {
  struct Case {
    const char* address;
    std::vector<std::string> names;
  };
  const std::string ng = "not globally routable";
  const Case cases[] = {
      {"127.0.0.1", {"is_loopback", "is_private", ng}},
      {"169.254.169.254", {"is_private", "is_link_local", ng}},
      {"224.0.0.1", {"is_multicast"}},
      {"100.64.0.1", {ng}},
      {"10.0.0.1", {"is_private", ng}},
      {"0.0.0.0", {"is_private", "is_unspecified", ng}},
      {"255.255.255.255", {"is_private", "is_reserved", ng}},
      {"93.184.216.34", {}},
      {"::1", {"is_loopback", "is_private", "is_reserved", ng}},
      {"::", {"is_private", "is_reserved", "is_unspecified", ng}},
      {"fe80::1", {"is_private", "is_link_local", ng}},
      {"fd00::1", {"is_private", ng}},
      {"ff02::1", {"is_multicast"}},
      {"2001:db8::1", {"is_private", ng}},
      {"2606:4700::1111", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ug::categories(c.address), c.names) << c.address;
}

TEST_F(Guarded, UrlVetting) {
  struct Case {
    std::string url;
    std::string message;  // "" passes
  };
  const std::string form = "Outbound URL must be HTTP(S), without credentials";
  const Case cases[] = {
      {"", form},
      {"ftp://a.test/x", form},
      {"http://", form},
      {"http://user:pw@a.test/", form},
      {"http://user@a.test/", form},
      {"http://a.test:8a/", "Invalid outbound URL"},
      {"http://[::1/", "Invalid outbound URL"},
      {"http://127.0.0.2/", "refusing to fetch http://127.0.0.2/" + DASH + "127.0.0.2 is is_loopback, is_private, not globally routable"},
      {"http://[::ffff:127.0.0.2]/x", "refusing to fetch http://[::ffff:127.0.0.2]/x" + DASH + "127.0.0.2 is is_loopback, is_private, not globally routable"},
      {"http://mixed.test/", "refusing to fetch http://mixed.test/" + DASH + "10.1.2.3 is is_private, not globally routable"},
      {"http://zone.test/", "refusing to fetch http://zone.test/" + DASH + "fe80::1 is is_private, is_link_local, not globally routable"},
      {"http://nowhere.test/", "Outbound hostname could not be resolved"},
      {"http://empty.test/", "Outbound hostname has no addresses"},
      {"http://bad.test/", "Invalid outbound DNS answer"},
      {"https://a.test/page", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    if (c.message.empty()) {
      EXPECT_EQ(ug::check(c.url), c.url);
    } else {
      EXPECT_EQ(blocked_message([&] { ug::check(c.url); }), c.message);
    }
  }
  EXPECT_EQ(ug::addresses("http://dup.test/"), std::vector<std::string>{"127.0.0.1"});
}

TEST_F(Guarded, OperatorSwitch) {
  fake.route("GET", "/p", Reply::text("ok"));
  setenv("OUTBOUND_HTTP_DISABLED", "1", 1);
  lookups = 0;
  EXPECT_EQ(blocked_message([&] { ug::safe_get(at("a.test", "/p")); }), "Outbound HTTP is disabled by the operator");
  EXPECT_EQ(lookups, 0);
  EXPECT_EQ(ug::check(at("a.test", "/p")), at("a.test", "/p"));  // vetting still works
  for (const char* v : {"true", "yes", "01", " 1"}) {
    setenv("OUTBOUND_HTTP_DISABLED", v, 1);
    EXPECT_EQ(ug::safe_get(at("a.test", "/p")).body, "ok") << v;
  }
  unsetenv("OUTBOUND_HTTP_DISABLED");
}

TEST_F(Guarded, RedirectsAreFollowedByHandAndEveryHopIsVetted) {
  for (int i = 0; i < 4; ++i) fake.route("GET", "/r" + std::to_string(i), Reply::redirect("/r" + std::to_string(i + 1)));
  fake.route("GET", "/end", Reply::text("landed"));
  fake.route("GET", "/to-private", Reply::redirect("http://10.0.0.7/"));
  fake.route("GET", "/to-loopback", Reply::redirect("http://127.0.0.2/"));
  fake.route("GET", "/no-location", Reply::text("", 302));
  fake.route("GET", "/empty-location", Reply::redirect("", 301));
  fake.route("GET", "/big", Reply::text(std::string(4096, 'x')));

  // Three redirects followed; the fourth answer is a redirect again: refused after four requests.
  fake.clear_requests();
  EXPECT_EQ(blocked_message([&] { ug::safe_get(at("a.test", "/r0")); }), "Outbound request exceeded 3 redirects");
  EXPECT_EQ(fake.request_count(), 4u);
  fake.route("GET", "/r2", Reply::redirect("/end"));  // three redirects in all
  EXPECT_EQ(ug::safe_get(at("a.test", "/r0")).body, "landed");
  EXPECT_EQ(blocked_message([&] { ug::safe_get(at("a.test", "/r0"), {}, std::chrono::seconds(5), 0); }),
            "Outbound request exceeded 0 redirects");
  fake.clear_requests();
  EXPECT_EQ(blocked_message([&] { ug::safe_get(at("a.test", "/r0"), {}, std::chrono::seconds(5), -1); }),
            "Outbound request exceeded -1 redirects");
  EXPECT_EQ(fake.request_count(), 0u);

  EXPECT_EQ(blocked_message([&] { ug::safe_get(at("a.test", "/to-private")); }),
            "refusing to fetch http://10.0.0.7/" + DASH + "10.0.0.7 is is_private, not globally routable");
  EXPECT_NE(blocked_message([&] { ug::safe_get(at("a.test", "/to-loopback")); }).find("127.0.0.2 is is_loopback"),
            std::string::npos);
  EXPECT_EQ(ug::safe_get(at("a.test", "/no-location")).status, 302);
  EXPECT_EQ(ug::safe_get(at("a.test", "/empty-location")).status, 301);

  // Answers read whole are capped.
  ug::Options small;
  small.max_body = 1024;
  EXPECT_THROW(ug::safe_request(small, at("a.test", "/big")), app::net::TooLarge);
  EXPECT_EQ(ug::safe_request(ug::Options{}, at("a.test", "/big")).body.size(), 4096u);
}

TEST_F(Guarded, MethodAndOriginRules) {
  fake.route("POST", "/found", Reply::redirect(at("a.test", "/target"), 302));
  fake.route("POST", "/temp", Reply::redirect(at("a.test", "/target"), 307));
  fake.route("POST", "/perm", Reply::redirect(at("a.test", "/target"), 308));
  fake.route("POST", "/temp-away", Reply::redirect(at("b.test", "/target"), 307));
  fake.route("POST", "/target", Reply::text("posted"));
  fake.route("HEAD", "/moved", Reply::redirect(at("a.test", "/target"), 301));
  const std::string refused = "Refusing outbound POST redirect to another origin or method";

  ug::Options post;
  post.method = "post";
  post.body = R"({"q": 1})";
  post.headers.set("Content-Type", "application/json");
  EXPECT_EQ(blocked_message([&] { ug::safe_request(post, at("a.test", "/found")); }), refused);
  for (const char* path : {"/temp", "/perm"}) {
    fake.clear_requests();
    EXPECT_EQ(ug::safe_request(post, at("a.test", path)).body, "posted") << path;
    EXPECT_EQ(fake.last_request().method, "POST");
    EXPECT_EQ(fake.last_request().body, post.body);
  }
  EXPECT_EQ(blocked_message([&] { ug::safe_request(post, at("a.test", "/temp-away")); }), refused);
  ug::Options head;
  head.method = "HEAD";
  EXPECT_EQ(blocked_message([&] { ug::safe_request(head, at("a.test", "/moved")); }), refused);
}

TEST_F(Guarded, CrossOriginRedirectsDropCredentials) {
  fake.route("GET", "/away", Reply::redirect(at("b.test", "/there")));
  fake.route("GET", "/there", Reply::redirect(at("a.test", "/back")));
  fake.route("GET", "/back", Reply::text("home"));
  fake.route("GET", "/same", Reply::redirect("/back"));

  ug::Options o;
  o.headers.set("Authorization", "Bearer secret");
  o.headers.set("accept", "text/html");
  o.headers.set("User-Agent", "qv-test");
  o.headers.set("X-Api-Key", "k");
  EXPECT_EQ(ug::safe_request(o, at("a.test", "/away")).body, "home");
  auto last = fake.last_request();  // back at the first origin: the credentials stay dropped
  EXPECT_FALSE(last.header("Authorization"));
  EXPECT_FALSE(last.header("X-Api-Key"));
  EXPECT_EQ(last.header("Accept").value_or(""), "text/html");
  EXPECT_EQ(last.header("User-Agent").value_or(""), "qv-test");

  EXPECT_EQ(ug::safe_request(o, at("a.test", "/same")).body, "home");
  EXPECT_EQ(fake.last_request().header("Authorization").value_or(""), "Bearer secret");

  const std::string refused = "Refusing cross-origin redirect with explicit credentials or parameters";
  ug::Options with_params;
  with_params.params = {{"q", "1"}};
  EXPECT_EQ(blocked_message([&] { ug::safe_request(with_params, at("a.test", "/away")); }), refused);
  ug::Options with_auth;
  with_auth.auth = std::make_pair("u", "p");
  EXPECT_EQ(blocked_message([&] { ug::safe_request(with_auth, at("a.test", "/away")); }), refused);
  ug::Options with_cookies;
  with_cookies.cookies = {{"sid", "1"}};
  EXPECT_EQ(blocked_message([&] { ug::safe_request(with_cookies, at("a.test", "/away")); }), refused);
}

TEST_F(Guarded, ConnectionGoesOnlyWhereTheNameWasVetted) {
  fake.route("GET", "/p", Reply::text("ok"));
  lookups = 0;
  // Vetted as 127.0.0.1 (a stand-in public host), then answered as another loopback address when
  // the connection is opened: refused at connection time, nothing reaches the fake.
  fake.clear_requests();
  std::string message = blocked_message([&] { ug::safe_get(at("rebind.test", "/p")); });
  EXPECT_NE(message.find("127.0.0.2 is is_loopback"), std::string::npos) << message;
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(Guarded, AnswersReadWholeHaveATotalTimeLimit) {
  fake.route("GET", "/slow-redirect", Reply::redirect("/slow").after(std::chrono::milliseconds(300)));
  fake.route("GET", "/slow", Reply::text("late").after(std::chrono::milliseconds(300)));
  ug::Options o;
  o.timeout = std::chrono::seconds(10);  // each hop alone would be allowed
  o.total_timeout = std::chrono::milliseconds(400);
  EXPECT_THROW(ug::safe_request(o, at("a.test", "/slow-redirect")), app::net::Timeout);
}

TEST_F(Guarded, StreamedAnswer) {
  fake.route("GET", "/lines", Reply::chunked({"a\n", "b\n"}));
  fake.route("GET", "/go", Reply::redirect("/lines"));
  auto s = ug::safe_stream(ug::Options{}, at("a.test", "/go"));
  EXPECT_EQ(s.status(), 200);
  EXPECT_EQ(s.next_line().value_or(""), "a");
  EXPECT_EQ(s.next_line().value_or(""), "b");
  EXPECT_FALSE(s.next_line());
}
