#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <sys/resource.h>
#include <thread>

#include "app/core/logging.hpp"
#include "app/net/client.hpp"
#include "app/net/hooks.hpp"
#include "fakes/fake_http_server.hpp"

namespace {

using namespace std::chrono_literals;
using app::net::Request;
using qvtest::Reply;

// Refuses the hosts and addresses it is told to, and remembers what it was asked.
class ListGuard : public app::net::Guard {
 public:
  void check_host(const app::net::Destination& d) override {
    std::lock_guard l(lock);
    hosts.push_back(d.host);
    if (refused_hosts.count(d.host)) throw app::net::Refusal("Blocked by policy: " + d.host);
  }
  void check_address(const app::net::Destination& d, const std::string& address) override {
    std::lock_guard l(lock);
    addresses.push_back(address);
    if (refused_addresses.count(address)) throw app::net::Refusal("Blocked address " + address);
  }
  void check_redirect(const app::net::RedirectHop& hop) override {
    std::lock_guard l(lock);
    redirects.push_back(hop.to_url);
  }
  std::mutex lock;
  std::set<std::string> refused_hosts, refused_addresses;
  std::vector<std::string> hosts, addresses, redirects;
};

class NetClientTest : public ::testing::Test {
 protected:
  NetClientTest()
      : guard(std::make_shared<ListGuard>()),
        scoped_guard(guard),
        scoped_resolver([this](const std::string& host, int) {
          std::lock_guard l(resolve_lock);
          resolved.push_back(host);
          return std::vector<std::string>{"127.0.0.1"};
        }) {}

  // A URL on the fake under any host name (the test resolver sends every name to 127.0.0.1).
  std::string at(const std::string& host, const std::string& target) const {
    return "http://" + host + ":" + std::to_string(server.port()) + target;
  }

  std::vector<std::string> resolved_hosts() {
    std::lock_guard l(resolve_lock);
    return resolved;
  }

  qvtest::FakeHttpServer server;
  std::shared_ptr<ListGuard> guard;
  app::net::ScopedGuard scoped_guard;
  std::mutex resolve_lock;
  std::vector<std::string> resolved;
  app::net::ScopedResolver scoped_resolver;
};

TEST_F(NetClientTest, RequestCarriesMethodQueryHeadersAndBody) {
  server.route("POST", "/v1/orders", [](const qvtest::RecordedRequest& r) {
    return Reply::json(R"({"echo":")" + r.body + "\"}", 201).with_header("X-Trace", "t1").with_header("x-trace", "t2");
  });
  Request req;
  req.method = "post";
  req.url = at("api.example.test", "/v1/orders?fixed=1");
  req.query = {{"symbol", "A&B"}, {"n", "1 2"}};
  req.headers = {{"Content-Type", "application/json"}, {"X-Client", "qv"}};
  req.body = "abc";
  auto r = app::net::request(req);

  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, R"({"echo":"abc"})");
  EXPECT_EQ(r.headers.get("x-TRACE"), "t1");
  EXPECT_EQ(r.headers.get_all("X-Trace"), (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(r.headers.get("content-type"), "application/json");
  EXPECT_NO_THROW(r.raise_for_status());

  auto seen = server.last_request();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.query, "fixed=1&symbol=A%26B&n=1%202");
  EXPECT_EQ(seen.header("x-client"), "qv");
  EXPECT_EQ(seen.header("Host"), "api.example.test:" + std::to_string(server.port()));
  EXPECT_EQ(seen.body, "abc");
  EXPECT_EQ(resolved_hosts(), std::vector<std::string>{"api.example.test"});
  EXPECT_EQ(guard->addresses, std::vector<std::string>{"127.0.0.1"});
}

TEST_F(NetClientTest, HttpErrorStatusIsReturnedAndRaisedOnlyOnRequest) {
  server.route("GET", "/missing", Reply::text("nope", 404));
  auto r = app::net::get(server.url("/missing"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "nope");
  try {
    r.raise_for_status();
    FAIL();
  } catch (const app::net::HttpStatusError& e) {
    EXPECT_EQ(e.status(), 404);
    EXPECT_EQ(e.body(), "nope");
  }
  // A literal address is not resolved, but still checked.
  EXPECT_TRUE(resolved_hosts().empty());
  EXPECT_EQ(guard->hosts, std::vector<std::string>{"127.0.0.1"});
}

TEST_F(NetClientTest, EncodedPathSegmentsArriveAsEncoded) {
  server.route("GET", "/files/*", Reply::text("ok"));
  std::string url = app::net::build_url(at("files.test", "/files"), {"a/b", "..", "x?y#z%", "."}, {{"q", "../?#"}});
  auto r = app::net::get(url);
  EXPECT_EQ(r.status, 200);
  auto seen = server.last_request();
  EXPECT_EQ(seen.path, "/files/a%2Fb/%2E%2E/x%3Fy%23z%25/%2E");
  EXPECT_EQ(seen.query, "q=..%2F%3F%23");
}

TEST_F(NetClientTest, EveryResolvedAddressIsVettedAndPinned) {
  server.route("GET", "/x", Reply::text("ok"));
  // The fake listens on IPv4 only: the pinned IPv6 answer fails and the IPv4 one is used.
  app::net::ScopedResolver dual([](const std::string&, int) { return std::vector<std::string>{"::1", "127.0.0.1"}; });
  EXPECT_EQ(app::net::get(at("dual.test", "/x")).body, "ok");
  EXPECT_EQ(guard->addresses, (std::vector<std::string>{"::1", "127.0.0.1"}));

  guard->addresses.clear();
  guard->refused_addresses = {"::1"};
  try {
    app::net::get(at("dual.test", "/x"));
    FAIL();
  } catch (const app::net::Unreachable& e) {
    EXPECT_TRUE(e.refused());  // one refused answer refuses the host
  }
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(NetClientTest, RefusedHostIsNeverResolvedNorConnected) {
  guard->refused_hosts = {"blocked.test"};
  server.route("GET", "/x", Reply::text("should not be reached"));
  try {
    app::net::get(at("blocked.test", "/x"));
    FAIL() << "not refused";
  } catch (const app::net::Unreachable& e) {
    EXPECT_TRUE(e.refused());
    EXPECT_STREQ(e.what(), "Blocked by policy: blocked.test");
    EXPECT_THROW(std::rethrow_exception(e.cause()), app::net::Refusal);
  }
  EXPECT_TRUE(resolved_hosts().empty());
  EXPECT_EQ(server.connection_count(), 0u);
  EXPECT_TRUE(guard->addresses.empty());
}

TEST_F(NetClientTest, RefusedAddressIsNeverConnected) {
  guard->refused_addresses = {"127.0.0.1"};
  server.route("GET", "/x", Reply::text("should not be reached"));
  for (const std::string& host : {std::string("name.test"), std::string("127.0.0.1")}) {
    try {
      app::net::get(at(host, "/x"));
      FAIL() << host;
    } catch (const app::net::Unreachable& e) {
      EXPECT_TRUE(e.refused());
      EXPECT_STREQ(e.what(), "Blocked address 127.0.0.1");
    }
  }
  EXPECT_EQ(server.connection_count(), 0u);
}

TEST_F(NetClientTest, RedirectsAreFollowedHopByHopWithChecks) {
  server.route("GET", "/start", Reply::redirect(at("second.test", "/middle")));
  server.route("GET", "/middle", Reply::redirect("/end?x=1", 301));
  server.route("GET", "/end", Reply::text("arrived"));
  Request req;
  req.url = at("first.test", "/start");
  req.max_redirects = 5;
  req.headers = {{"Authorization", "Bearer tok-123456"}, {"Accept", "text/plain"}};
  auto r = app::net::request(req);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "arrived");
  EXPECT_EQ(r.url, at("second.test", "/end?x=1"));
  EXPECT_EQ(guard->hosts, (std::vector<std::string>{"first.test", "second.test", "second.test"}));
  EXPECT_EQ(guard->redirects, (std::vector<std::string>{at("second.test", "/middle"), at("second.test", "/end?x=1")}));
  EXPECT_EQ(resolved_hosts(), (std::vector<std::string>{"first.test", "second.test", "second.test"}));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok-123456");
  // The credential never follows a redirect to another origin; harmless headers do.
  EXPECT_FALSE(seen[1].header("Authorization"));
  EXPECT_FALSE(seen[2].header("Authorization"));
  EXPECT_EQ(seen[2].header("Accept"), "text/plain");
}

TEST_F(NetClientTest, RedirectToRefusedHostStopsBeforeItIsResolved) {
  guard->refused_hosts = {"evil.test"};
  server.route("GET", "/start", Reply::redirect(at("evil.test", "/steal")));
  server.route("GET", "/steal", Reply::text("should not be reached"));
  Request req;
  req.url = at("good.test", "/start");
  req.max_redirects = 3;
  try {
    app::net::request(req);
    FAIL();
  } catch (const app::net::Unreachable& e) {
    EXPECT_TRUE(e.refused());
    EXPECT_STREQ(e.what(), "Blocked by policy: evil.test");
  }
  EXPECT_EQ(resolved_hosts(), std::vector<std::string>{"good.test"});
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.connection_count(), 1u);
}

TEST_F(NetClientTest, RedirectPolicy) {
  server.route("GET", "/loop", Reply::redirect("/loop"));
  server.route("POST", "/see-other", Reply::redirect("/result", 303));
  server.route("POST", "/temporary", Reply::redirect("/result", 307));
  server.route("*", "/result", [](const qvtest::RecordedRequest& r) { return Reply::text(r.method + ":" + r.body); });

  Request none;
  none.url = server.url("/loop");
  auto r = app::net::request(none);
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.headers.get("location"), "/loop");

  Request limited = none;
  limited.max_redirects = 2;
  EXPECT_THROW(app::net::request(limited), app::net::RedirectError);
  EXPECT_EQ(server.request_count(), 4u);  // one unfollowed, then 1 + 2 hops

  struct Case {
    std::string path, expected;
  } cases[] = {{"/see-other", "GET:"}, {"/temporary", "POST:payload"}};
  for (const auto& c : cases) {
    Request post;
    post.method = "POST";
    post.url = server.url(c.path);
    post.body = "payload";
    post.max_redirects = 1;
    EXPECT_EQ(app::net::request(post).body, c.expected) << c.path;
  }
}

TEST_F(NetClientTest, TimeoutsAndSizeCapsHaveTheirOwnErrors) {
  server.route("GET", "/slow", Reply::text("late").after(5s));
  server.route("GET", "/big", Reply::text(std::string(5000, 'x')));
  server.route("GET", "/big-chunked", Reply::chunked({std::string(3000, 'x'), std::string(3000, 'y')}));
  server.route("GET", "/stall", Reply::chunked({"first\n", "never"}, 5s));

  Request slow;
  slow.url = server.url("/slow");
  slow.timeout = 200ms;
  EXPECT_THROW(app::net::request(slow), app::net::Timeout);

  for (const char* path : {"/big", "/big-chunked"}) {
    Request big;
    big.url = server.url(path);
    big.max_body = 4096;
    EXPECT_THROW(app::net::request(big), app::net::TooLarge) << path;
    big.max_body = 6000;
    EXPECT_EQ(app::net::request(big).body.size(), std::string(path) == "/big" ? 5000u : 6000u);
  }

  Request stall;
  stall.url = server.url("/stall");
  stall.timeout = 0ms;
  stall.idle_timeout = 1s;
  auto s = app::net::open_stream(stall);
  EXPECT_EQ(s.next_line(), "first");
  EXPECT_THROW(s.next_line(), app::net::Timeout);
}

// CPU time the calling thread has used so far.
std::chrono::microseconds thread_cpu() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

TEST_F(NetClientTest, WaitsOnTheSocketWhileALineIsIncomplete) {
  // A server that drips a line byte by byte: the reader holds a partial line the whole time and
  // must sleep on the socket, not spin.
  server.route("GET", "/drip", Reply::chunked({"d", "r", "i", "p", "\n"}, 250ms));
  // A line that stops half way with no total time-out: only the idle time-out can end it.
  server.route("GET", "/half", Reply::chunked({"first\npart", "late\n"}, 3s));

  Request drip;
  drip.url = server.url("/drip");
  drip.timeout = 0ms;
  drip.idle_timeout = 2s;
  auto start = std::chrono::steady_clock::now();
  auto cpu = thread_cpu();
  auto s = app::net::open_stream(drip);
  EXPECT_EQ(s.next_line(), "drip");
  auto wall = std::chrono::steady_clock::now() - start;
  EXPECT_GE(wall, 900ms);
  EXPECT_LT(thread_cpu() - cpu, 150ms) << "the reader spun while waiting for bytes";

  Request half;
  half.url = server.url("/half");
  half.timeout = 0ms;
  half.idle_timeout = 300ms;
  auto h = app::net::open_stream(half);
  EXPECT_EQ(h.next_line(), "first");
  start = std::chrono::steady_clock::now();
  cpu = thread_cpu();
  EXPECT_THROW(h.next_line(), app::net::Timeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "the idle time-out did not end the stalled line";
  EXPECT_LT(thread_cpu() - cpu, 100ms) << "the reader spun while the line was stalled";
}

TEST_F(NetClientTest, BrokenConnectionsAreNotSuccesses) {
  server.route("GET", "/close", Reply::close());
  server.route("GET", "/reset", Reply::reset());
  for (const char* path : {"/close", "/reset"}) {
    try {
      app::net::get(server.url(path));
      FAIL() << path;
    } catch (const app::net::Unreachable&) {
      FAIL() << path << " is a broken transfer, not an unreachable host";
    } catch (const app::net::NetError&) {
    }
  }
  qvtest::FakeHttpServer gone;
  std::string url = gone.url("/x");
  gone.stop();
  try {
    app::net::get(url);
    FAIL();
  } catch (const app::net::Unreachable& e) {
    EXPECT_FALSE(e.refused());
  }
}

TEST_F(NetClientTest, StreamsLinesAndEvents) {
  server.route("GET", "/lines", Reply::chunked({"one\r\ntw", "o\nthree\r", "\nfour"}, 10ms));
  server.route("GET", "/events", Reply::events({": comment\ndata: {\"a\":1}", "event: delta\ndata: x\ndata: y\nid: 7",
                                                "retry: 10\ndata: last"}, 10ms));
  Request lines;
  lines.url = server.url("/lines");
  std::vector<std::string> got;
  auto head = app::net::stream_lines(lines, [&](const std::string& l) {
    got.push_back(l);
    return true;
  });
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three", "four"}));

  Request events;
  events.url = server.url("/events");
  auto s = app::net::open_stream(events);
  EXPECT_EQ(s.headers().get("content-type"), "text/event-stream");
  auto e1 = s.next_event();
  ASSERT_TRUE(e1);
  EXPECT_EQ(e1->event, "message");
  EXPECT_EQ(e1->data, R"({"a":1})");
  auto e2 = s.next_event();
  ASSERT_TRUE(e2);
  EXPECT_EQ(e2->event, "delta");
  EXPECT_EQ(e2->data, "x\ny");
  EXPECT_EQ(e2->id, "7");
  auto e3 = s.next_event();
  ASSERT_TRUE(e3);
  EXPECT_EQ(e3->retry, 10);
  EXPECT_EQ(e3->data, "last");
  EXPECT_FALSE(s.next_event());
}

TEST_F(NetClientTest, StreamsCanBeCancelled) {
  // Two events, then a pause far longer than any test: only cancellation ends the wait.
  server.route("GET", "/endless", Reply::events({"data: 1", "data: 2", "data: never"}, 60s));
  Request req;
  req.url = server.url("/endless");
  req.timeout = 0ms;

  int seen = 0;
  app::net::stream_events(req, [&](const app::net::Event& e) {
    ++seen;
    return false;  // stop after the first
  });
  EXPECT_EQ(seen, 1);

  req.cancel = std::make_shared<app::net::CancelToken>();
  std::vector<std::string> data;
  std::thread canceller;
  EXPECT_THROW(app::net::stream_events(req,
                                       [&](const app::net::Event& e) {
                                         data.push_back(e.data);
                                         if (!canceller.joinable()) canceller = std::thread([t = req.cancel] { t->cancel(); });
                                         return true;
                                       }),
               app::net::Cancelled);
  canceller.join();
  EXPECT_FALSE(data.empty());
  EXPECT_NE(data.back(), "never");

  Request pulled;
  pulled.url = server.url("/endless");
  pulled.timeout = 0ms;
  auto s = app::net::open_stream(pulled);
  EXPECT_EQ(s.next_event()->data, "1");
  std::thread([&s] { s.cancel(); }).join();
  EXPECT_THROW(while (s.next_event()) {}, app::net::Cancelled);
}

TEST_F(NetClientTest, SecretsStayOutOfErrorsAndLogs) {
  auto log = app::logging::capture();
  app::logging::get("app.net")->set_level(spdlog::level::debug);
  server.route("GET", "/slow", Reply::text("late").after(5s));
  server.route("GET", "/big", Reply::text(std::string(100, 'x')));
  qvtest::FakeHttpServer gone;
  std::string gone_url = gone.url("/x");
  gone.stop();

  struct Case {
    std::string url;
    std::size_t max_body;
  } cases[] = {
      {server.url("/slow?symbol=A&api_key=KEY-0123456789&token=tok%2Fsecret99"), 1000},
      {server.url("/big?symbol=A&api_key=KEY-0123456789&token=tok%2Fsecret99"), 10},
      {gone_url + "?symbol=A&api_key=KEY-0123456789&token=tok%2Fsecret99", 1000},
      {"http://user:pw-0123456789@127.0.0.1:1/?api_key=KEY-0123456789", 1000},
  };
  for (const auto& c : cases) {
    Request req;
    req.url = c.url;
    req.timeout = 200ms;
    req.max_body = c.max_body;
    req.headers = {{"Authorization", "Bearer BEARER-0123456789"}, {"X-Api-Key", "HDR-0123456789"}};
    try {
      app::net::request(req);
      FAIL() << c.url;
    } catch (const std::exception& e) {
      std::string text = e.what();
      for (const char* secret : {"KEY-0123456789", "secret99", "BEARER-0123456789", "HDR-0123456789", "pw-0123456789"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << text;
      }
    }
  }
  std::string logged = log->text();
  for (const char* secret : {"KEY-0123456789", "secret99", "BEARER-0123456789", "HDR-0123456789"}) {
    EXPECT_EQ(logged.find(secret), std::string::npos) << logged;
  }
  app::logging::get("app.net")->set_level(spdlog::level::info);
}

}  // namespace
