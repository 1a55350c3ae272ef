// Server behaviour: body caps settled on the headers, the bounded pool, streams and their close hook,
// request-head limits, hooks and the access log.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <condition_variable>
#include <future>
#include <thread>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include "app/core/ctx.hpp"
#include "app/core/logging.hpp"
#include "app/web/app.hpp"
#include "web/client.hpp"

using app::web::App;
using app::web::BodyPolicy;
using app::web::HttpError;
using app::web::Request;
using app::web::Response;
using webtest::Call;

namespace {

// Waits (without a time limit of its own; CTest's timeout guards) until `pred` holds.
template <class Pred>
void wait_until(Pred pred) {
  while (!pred()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

App& capped_app(std::atomic<int>& handled) {
  auto* app = new App();
  app->post("/api/small", [&handled](Request& r) {
    ++handled;
    std::size_t total = 0, chunks = 0;
    while (auto c = r.read_chunk()) {
      total += c->size();
      ++chunks;
    }
    return Response::json({{"bytes", total}, {"chunks", chunks}});
  });
  app->post("/api/upload", [&handled](Request&) {
    ++handled;
    return Response::json({{"ok", true}});
  });
  app->set_body_limit([](std::string_view method, std::string_view path, const app::web::Headers&) {
    BodyPolicy p;
    if (path == "/api/small") p.cap = 10;
    if (path == "/api/big") p.cap = 200000;
    if (path == "/api/upload" && method == "POST") {
      p.refuse = HttpError(503, "Too many concurrent uploads; retry shortly.", {{"Retry-After", "2"}});
    }
    return p;
  });
  app->post("/api/big", [](Request& r) {
    std::size_t chunks = 0;
    while (r.read_chunk()) ++chunks;
    return Response::json({{"bytes", r.body.size()}, {"chunks", chunks}});
  });
  // An outer layer still decorates answers refused on the headers.
  app->add_layer([](Request& r, const app::web::Next& next) {
    Response res = next(r);
    res.headers.set("X-Outer", "1");
    return res;
  });
  return *app;
}

TEST(BodyCap, RefusedOnTheHeadersBeforeTheBodyIsRead) {
  std::atomic<int> handled{0};
  std::unique_ptr<App> app(&capped_app(handled));
  webtest::Running s(*app);

  auto ok = s.fetch({"POST", "/api/small", {}, "0123456789"});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"bytes":10,"chunks":1})");

  auto big = s.fetch({"POST", "/api/big", {}, std::string(150000, 'x')});
  EXPECT_EQ(big.body, R"({"bytes":150000,"chunks":3})");

  // curl waits for "100 Continue" before it sends this body; the answer comes first.
  handled = 0;
  auto over = s.fetch({"POST", "/api/small", {"Expect: 100-continue"}, std::string(2000, 'x')});
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, R"({"detail":"The request is too large."})");
  EXPECT_EQ(over.header("x-outer"), "1");
  EXPECT_EQ(handled, 0);

  // A client that sends its body without waiting still reads the refusal (no reset).
  auto eager = s.fetch({"POST", "/api/small", {"Expect:"}, std::string(200000, 'x')});
  EXPECT_EQ(eager.status, 413);
  EXPECT_EQ(eager.body, R"({"detail":"The request is too large."})");

  // A declared length and no body at all: the answer still arrives.
  std::string raw = webtest::raw_exchange(
      s.port(), "POST /api/small HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n", "}");
  EXPECT_NE(raw.find("HTTP/1.1 413"), std::string::npos) << raw;
  EXPECT_NE(raw.find(R"({"detail":"The request is too large."})"), std::string::npos) << raw;

  // No declared length (chunked): refused once the count passes the cap.
  auto chunked = s.fetch({"POST", "/api/small", {"Transfer-Encoding: chunked"}, std::string(50, 'y')});
  EXPECT_EQ(chunked.status, 413);

  std::string bad = webtest::raw_exchange(
      s.port(), "POST /api/small HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", "}");
  EXPECT_NE(bad.find("HTTP/1.1 400"), std::string::npos) << bad;
  EXPECT_NE(bad.find(R"({"detail":"Invalid Content-Length."})"), std::string::npos) << bad;

  auto refused = s.fetch({"POST", "/api/upload", {"Expect: 100-continue"}, std::string(100, 'z')});
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.header("retry-after"), "2");
  EXPECT_EQ(refused.header("x-outer"), "1");
  EXPECT_EQ(s.fetch({"POST", "/api/upload"}).status, 503) << "refused without any body too";
  EXPECT_EQ(handled, 0);
}

TEST(WorkerPool, SlowRoutesAreRefusedWhenFullCheapOnesAreStillAnswered) {
  App app;
  std::promise<void> entered;
  std::shared_future<void> release_f;
  std::promise<void> release;
  release_f = release.get_future().share();
  std::atomic<int> slow_runs{0};
  app.get("/api/slow", [&](Request&) {
    if (slow_runs++ == 0) {
      entered.set_value();
      release_f.wait();
    }
    return Response::json({{"slow", true}});
  }).slow = true;
  app.get("/api/fast", [](Request&) { return Response::json({{"fast", true}}); });
  app::web::ServerOptions opts;
  opts.workers = 1;
  opts.queue = 0;
  webtest::Running s(app, opts);
  auto slow = std::async(std::launch::async, [&] { return s.get("/api/slow"); });
  entered.get_future().wait();
  // The pool is full: another slow request is refused, never queued ...
  auto busy = s.get("/api/slow");
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, R"({"detail":"The server is busy; retry shortly."})");
  EXPECT_EQ(busy.header("retry-after"), "2");
  // ... while a cheap one is answered on the I/O thread that read it.
  for (int i = 0; i < 20; ++i) {
    auto fast = s.get("/api/fast");
    EXPECT_EQ(fast.status, 200);
    EXPECT_EQ(fast.body, R"({"fast":true})");
  }
  release.set_value();
  EXPECT_EQ(slow.get().status, 200);
  EXPECT_EQ(s.get("/api/slow").status, 200);
}

struct StreamCounters {
  std::atomic<int> closes{0};
  std::atomic<int> pulled{0};
};

size_t cut_after_first(char*, size_t s, size_t n, void* ud) {
  auto* got = static_cast<std::size_t*>(ud);
  *got += s * n;
  return 0;  // hang up as soon as data arrives
}

TEST(Streaming, NdjsonFlushesChunksAndCloseHookRunsOnceHoweverItEnds) {
  App app;
  auto finite = std::make_shared<StreamCounters>();
  auto endless = std::make_shared<StreamCounters>();
  auto failing = std::make_shared<StreamCounters>();
  app.get("/api/finite", [finite](Request&) {
    auto n = std::make_shared<int>(0);
    return Response::ndjson(
        [finite, n]() -> std::optional<std::string> {
          ++finite->pulled;
          if (*n == 3) return std::nullopt;
          return "{\"n\":" + std::to_string((*n)++) + "}\n";
        },
        [finite] { ++finite->closes; });
  });
  app.get("/api/endless", [endless](Request& r) {
    auto gone = r.gone_flag();
    return Response::ndjson(
        [endless]() -> std::optional<std::string> {
          ++endless->pulled;
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
          return std::string("{\"tick\":1}\n");
        },
        [endless] { ++endless->closes; });
  });
  app.get("/api/failing", [failing](Request&) {
    auto n = std::make_shared<int>(0);
    return Response::ndjson(
        [failing, n]() -> std::optional<std::string> {
          if ((*n)++ == 1) throw std::runtime_error("source broke");
          return std::string("{\"a\":1}\n");
        },
        [failing] { ++failing->closes; });
  });
  webtest::Running s(app);

  auto r = s.get("/api/finite");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/x-ndjson");
  EXPECT_EQ(r.header("transfer-encoding"), "chunked");
  EXPECT_EQ(r.body, "{\"n\":0}\n{\"n\":1}\n{\"n\":2}\n");
  wait_until([&] { return finite->closes.load() == 1; });

  CURL* h = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(s.port()) + "/api/endless";
  std::size_t got = 0;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, cut_after_first);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &got);
  EXPECT_EQ(curl_easy_perform(h), CURLE_WRITE_ERROR);
  curl_easy_cleanup(h);
  EXPECT_GT(got, 0u);
  wait_until([&] { return endless->closes.load() >= 1; });
  int pulled = endless->pulled.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(endless->closes.load(), 1);
  EXPECT_LE(endless->pulled.load(), pulled + 1) << "the source is no longer pulled once the client left";

  EXPECT_THROW(s.get("/api/failing"), std::runtime_error);  // the answer is cut short
  wait_until([&] { return failing->closes.load() == 1; });
  EXPECT_EQ(s.get("/api/finite").status, 200) << "the server keeps serving";
  s.stop();
  EXPECT_EQ(finite->closes.load(), 2);
  EXPECT_EQ(endless->closes.load(), 1);
  EXPECT_EQ(failing->closes.load(), 1);
}

TEST(Streaming, ServerSentEventsKeepTheRouteContextAndLayerHeaders) {
  App app;
  app.get("/api/events", [](Request&) {
    auto n = std::make_shared<int>(0);
    return Response::sse([n]() -> std::optional<std::string> {
      if (*n == 2) return std::nullopt;
      return "data: " + std::to_string((*n)++) + " " + app::ctx::current().progress_run + "\n\n";
    });
  });
  app.add_layer([](Request& r, const app::web::Next& next) {
    app::ctx::Context c = app::ctx::current();
    c.progress_run = "run-1";
    app::ctx::Bind bind(c);
    Response res = next(r);
    res.headers.set("X-Accel-Buffering", "no");
    return res;
  });
  webtest::Running s(app);
  auto r = s.get("/api/events");
  EXPECT_EQ(r.body, "data: 0 run-1\n\ndata: 1 run-1\n\n");
  EXPECT_EQ(r.header("content-type"), "text/event-stream; charset=utf-8");
  EXPECT_EQ(r.header("x-accel-buffering"), "no");
}

TEST(RequestHead, LimitsAndUpgradeRefusals) {
  App app;
  app.get("/api/x", [](Request&) { return Response::json({{"x", 1}}); });
  app::web::ServerOptions opts;
  opts.max_target = 100;
  opts.max_header_count = 10;
  opts.max_header_bytes = 4096;
  webtest::Running s(app, opts);

  struct Case {
    Call call;
    long status;
  };
  std::vector<std::string> many;
  for (int i = 0; i < 12; ++i) many.push_back("X-H" + std::to_string(i) + ": v");
  const Case cases[] = {
      {{"GET", "/api/x?" + std::string(200, 'a')}, 414},
      {{"GET", "/api/x", many}, 431},
      {{"GET", "/api/x", {"X-Big: " + std::string(5000, 'b')}}, 431},
      {{"GET", "/api/x", {"Connection: Upgrade", "Upgrade: websocket", "Sec-WebSocket-Version: 13",
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="}},
       403},
      {{"GET", "/api/x"}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call.target.substr(0, 20));
    auto r = s.fetch(c.call);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("content-type"), "application/json");
  }
}

TEST(RequestHead, KeepAliveCarriesPipelinedRequests) {
  App app;
  app.get("/api/x", [](Request& r) { return Response::json({{"q", r.query}}); });
  webtest::Running s(app);
  std::string out = webtest::raw_exchange(s.port(),
                                          "GET /api/x?n=1 HTTP/1.1\r\nHost: x\r\n\r\n"
                                          "GET /api/x?n=2 HTTP/1.1\r\nHost: x\r\n\r\n"
                                          "GET /api/x?n=3 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::size_t a = out.find(R"({"q":"n=1"})"), b = out.find(R"({"q":"n=2"})"), c = out.find(R"({"q":"n=3"})");
  ASSERT_NE(a, std::string::npos) << out;
  ASSERT_NE(b, std::string::npos) << out;
  ASSERT_NE(c, std::string::npos) << out;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
}

TEST(Lifecycle, StartHooksBeforeServingStopHooksAfter) {
  App app;
  std::vector<std::string> events;
  std::mutex mu;
  app.on_start([&] {
    std::lock_guard lk(mu);
    events.push_back("start");
  });
  app.on_stop([&] {
    std::lock_guard lk(mu);
    events.push_back("stop");
  });
  app.on_stop([] { throw std::runtime_error("a failing stop hook"); });
  app.on_stop([&] {
    std::lock_guard lk(mu);
    events.push_back("stop2");
  });
  app.get("/api/x", [&](Request&) {
    std::lock_guard lk(mu);
    events.push_back("request");
    return Response::json({});
  });
  {
    webtest::Running s(app);
    EXPECT_NE(s.port(), 0);
    s.get("/api/x");
    s.stop();
  }
  EXPECT_EQ(events, (std::vector<std::string>{"start", "request", "stop", "stop2"}));
}

TEST(Lifecycle, SignalStopsTheForegroundServer) {
  App app;
  std::atomic<bool> stopped{false};
  app.on_stop([&] { stopped = true; });
  app.get("/api/x", [](Request&) { return Response::json({}); });
  app::web::Server server(app);
  std::thread t([&] { server.run(true); });
  wait_until([&] { return server.port() != 0; });
  EXPECT_EQ(webtest::get(server.port(), "/api/x").status, 200);
  ::kill(::getpid(), SIGTERM);
  t.join();
  EXPECT_TRUE(stopped);
}

TEST(AccessLog, OneRedactedLinePerAnsweredRequest) {
  App app;
  app.get("/share/{token}", [](Request&) { return Response::json({}); });
  webtest::Running s(app);
  auto cap = app::logging::capture();
  s.get("/share/abc?token=xyz&page=2");
  // Encoded "?" in the path: once decoded it must not split the logged target anew.
  s.get("/share/abc%3Fhidden");
  s.get("/x%3F?token=xyz");
  s.get("/nowhere");
  wait_until([&] { return cap->text().find("/nowhere") != std::string::npos; });
  std::string text = cap->text();
  EXPECT_NE(text.find("app.web.access: 127.0.0.1:"), std::string::npos) << text;
  EXPECT_NE(text.find("\"GET /share/[redacted]?token=[redacted]&page=2 HTTP/1.1\" 200"), std::string::npos) << text;
  EXPECT_NE(text.find("\"GET /share/[redacted] HTTP/1.1\" 200"), std::string::npos) << text;
  EXPECT_NE(text.find("\"GET /x%3F?token=[redacted] HTTP/1.1\" 404"), std::string::npos) << text;
  EXPECT_NE(text.find("\"GET /nowhere HTTP/1.1\" 404"), std::string::npos) << text;
  EXPECT_EQ(text.find("abc"), std::string::npos);
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  EXPECT_EQ(text.find("xyz"), std::string::npos);
}

}  // namespace

namespace {

// A body route behind a head guard that refuses any Host but "good" (as the launch guard refuses a
// foreign one), counting the requests that reached the route.
struct GuardedBodies {
  App app;
  std::atomic<int> handled{0};
  GuardedBodies() {
    app.add_head_guard([](Request& r) -> std::optional<HttpError> {
      if (r.headers.last("host").value_or("") != "good") return HttpError(403, "Invalid desktop origin.");
      return std::nullopt;
    });
    app.set_body_limit([](std::string_view, std::string_view, const app::web::Headers&) {
      BodyPolicy p;
      p.cap = 64u << 20;
      return p;
    });
    app.post("/api/body", [this](Request& r) {
      ++handled;
      return Response::json({{"bytes", r.body.size()}});
    });
  }
};

std::string post_head(const std::string& host, std::size_t length, const std::string& extra = "") {
  return "POST /api/body HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: " + std::to_string(length) + "\r\n" +
         extra + "\r\n";
}

}  // namespace

TEST(HeadGuard, RefusedOnTheHeadersWithoutReadingTheBodyOrSendingContinue) {
  GuardedBodies g;
  webtest::Running s(g.app);
  // Twenty foreign requests announce 32 MB each and send nothing more: each is answered at once.
  std::vector<std::unique_ptr<webtest::Raw>> conns;
  for (int i = 0; i < 20; ++i) {
    conns.push_back(std::make_unique<webtest::Raw>(s.port()));
    conns.back()->send(post_head("evil.example", 32u << 20, "Expect: 100-continue\r\n"));
  }
  for (auto& c : conns) {
    std::string answer = c->read_until("}");
    EXPECT_NE(answer.find("HTTP/1.1 403"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("100 Continue"), std::string::npos) << answer;
    EXPECT_NE(answer.find(R"({"detail":"Invalid desktop origin."})"), std::string::npos) << answer;
  }
  EXPECT_EQ(s.server().buffered_body_bytes(), 0u);
  EXPECT_EQ(g.handled, 0);
  auto ok = s.fetch({"POST", "/api/body", {"Host: good"}, std::string(1000, 'x')});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"bytes":1000})");
}

TEST(BodyBudget, BufferedBodiesAcrossConnectionsStayWithinTheBudget) {
  GuardedBodies g;
  app::web::ServerOptions opts;
  opts.body_budget = 100000;
  webtest::Running s(g.app, opts);

  // Past the whole budget: refused on the headers, before "100 Continue".
  webtest::Raw whole(s.port());
  whole.send(post_head("good", 200000, "Expect: 100-continue\r\n"));
  std::string answer = whole.read_until("}");
  EXPECT_NE(answer.find("HTTP/1.1 503"), std::string::npos) << answer;
  EXPECT_NE(answer.find("retry-after: 2"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("100 Continue"), std::string::npos) << answer;

  // A transfer under way holds its declared length; what is left is less than the next one needs.
  webtest::Raw first(s.port());
  first.send(post_head("good", 80000) + std::string(10, 'a'));
  wait_until([&] { return s.server().buffered_body_bytes() == 80000; });
  auto refused = s.fetch({"POST", "/api/body", {"Host: good"}, std::string(50000, 'b')});
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.header("retry-after"), "2");
  auto chunked = s.fetch({"POST", "/api/body", {"Host: good", "Transfer-Encoding: chunked"}, std::string(50000, 'c')});
  EXPECT_EQ(chunked.status, 503);
  first.send(std::string(80000 - 10, 'a'));
  std::string done = first.read_until("}");
  EXPECT_NE(done.find(R"({"bytes":80000})"), std::string::npos) << done;
  wait_until([&] { return s.server().buffered_body_bytes() == 0; });
  EXPECT_EQ(s.fetch({"POST", "/api/body", {"Host: good"}, std::string(50000, 'b')}).status, 200);
  EXPECT_EQ(s.fetch({"POST", "/api/body", {"Host: good", "Transfer-Encoding: chunked"}, std::string(50000, 'c')}).status,
            200);
}

TEST(Conformance, RequestHeadsAndBodiesHttpRequires) {
  App app;
  app.get("/api/where", [](Request& r) { return Response::json({{"path", r.path}, {"query", r.query}}); });
  app.post("/api/echo", [](Request& r) { return Response::json({{"bytes", r.body.size()}}); });
  webtest::Running s(app);
  const std::string port = std::to_string(s.port());
  struct Case {
    std::string request;
    std::string status;  // the status line's start
    std::string body;    // "" when any
  };
  const Case cases[] = {
      // A WebSocket upgrade is refused whatever the letter case of the token.
      {"GET /api/where HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: WEBSOCKET\r\n\r\n", "HTTP/1.1 403",
       R"({"detail":"WebSocket connections are not accepted."})"},
      {"GET /api/where HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: h2c, Websocket\r\n\r\n", "HTTP/1.1 403",
       ""},
      // The absolute form names the same resource as the origin form.
      {"GET http://127.0.0.1:" + port + "/api/where?a=1 HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n",
       "HTTP/1.1 200", R"({"path":"/api/where","query":"a=1"})"},
      {"GET HTTP://127.0.0.1:" + port + "/api/where HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n", "HTTP/1.1 200",
       R"({"path":"/api/where","query":""})"},
      // A malformed chunked body is answered 400 before the connection ends.
      {"POST /api/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", "HTTP/1.1 400",
       R"({"detail":"Malformed request body."})"},
      {"POST /api/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffffffffff\r\nabc\r\n",
       "HTTP/1.1 400", ""},
      // A length past the cap is too large however many digits it has.
      {"POST /api/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 9999999999999999999\r\n\r\n", "HTTP/1.1 413",
       R"({"detail":"The request is too large."})"},
      {"POST /api/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999999999\r\n\r\n", "HTTP/1.1 413",
       R"({"detail":"The request is too large."})"},
      {"POST /api/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 12a\r\n\r\n", "HTTP/1.1 400",
       R"({"detail":"Invalid Content-Length."})"},
  };
  for (const auto& c : cases) {
    webtest::Raw conn(s.port());
    conn.send(c.request);
    std::string answer = conn.read_until("}");
    EXPECT_EQ(answer.rfind(c.status, 0), 0u) << c.request << "\n---\n" << answer;
    if (!c.body.empty()) {
      EXPECT_NE(answer.find(c.body), std::string::npos) << c.request << "\n---\n" << answer;
    }
  }
}

TEST(Connections, PastTheCapAnsweredBusyAndServedAgainOnceOneCloses) {
  App app;
  app.get("/api/x", [](Request&) { return Response::json({{"ok", true}}); });
  app::web::ServerOptions opts;
  opts.max_connections = 2;
  webtest::Running s(app, opts);
  auto a = std::make_unique<webtest::Raw>(s.port());
  webtest::Raw b(s.port());
  wait_until([&] { return s.server().open_connections() == 2; });
  auto busy = s.get("/api/x");
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.header("retry-after"), "2");
  a.reset();
  wait_until([&] { return s.server().open_connections() < 2; });
  EXPECT_EQ(s.get("/api/x").status, 200);
}

// A deadline covers the read or write in flight only: a handler that runs past the time allowed for
// reading its request is still answered (here with the next request already waiting, so nothing
// else reads meanwhile), while a connection left idle or a head left unfinished is closed once its
// time is up.
TEST(Connections, DeadlinesCoverOnlyTheReadOrWriteInFlight) {
  App app;
  auto nap = [](Request&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return Response::json({{"slept", true}});
  };
  app.get("/api/nap", nap);
  app.get("/api/slow-nap", nap).slow = true;
  app.get("/api/x", [](Request&) { return Response::json({{"ok", true}}); });
  app::web::ServerOptions opts;
  opts.keep_alive_seconds = 1;
  opts.read_seconds = 1;
  opts.write_seconds = 1;
  webtest::Running s(app, opts);

  for (const char* path : {"/api/nap", "/api/slow-nap"}) {
    std::string out = webtest::raw_exchange(s.port(), std::string("GET ") + path +
                                                          " HTTP/1.1\r\nHost: x\r\n\r\n"
                                                          "GET /api/x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_NE(out.find(R"({"slept":true})"), std::string::npos) << path << "\n" << out;
    EXPECT_NE(out.find(R"({"ok":true})"), std::string::npos) << path << "\n" << out;
  }

  struct Case {
    const char* name;
    std::string sent;
    std::string answer;  // expected in what was read before the server closed
  };
  const Case cases[] = {
      {"idle after an answer", "GET /api/x HTTP/1.1\r\nHost: x\r\n\r\n", R"({"ok":true})"},
      {"unfinished head", "GET /api/x HTTP/1.1\r\nHost: x\r\n", ""},
  };
  for (const auto& c : cases) {
    webtest::Raw conn(s.port());
    const auto start = std::chrono::steady_clock::now();
    conn.send(c.sent);
    std::string out = conn.read_until();  // returns at the server's close (or after 30 s of silence)
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_NE(out.find(c.answer), std::string::npos) << c.name << "\n" << out;
    EXPECT_GE(waited, std::chrono::milliseconds(900)) << c.name;
    EXPECT_LT(waited, std::chrono::seconds(10)) << c.name;
  }
}

TEST(Connections, AcceptWaitsOutARunOutOfDescriptorsAndServesAfterwards) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' own checks open descriptors (a pipe to probe memory) and report false errors
  // when there are none; this case runs in the uninstrumented build (build-bench/test_web).
  GTEST_SKIP() << "needs a build without sanitizers";
#endif
  App app;
  app.get("/api/x", [](Request&) { return Response::json({{"ok", true}}); });
  // Attached before the server logs its first line, so that line has gone through every sink before
  // descriptors run out (the sanitizers' checks need descriptors of their own the first time).
  auto cap = app::logging::capture();
  webtest::Running s(app);
  EXPECT_EQ(s.get("/api/x").status, 200);

  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  int highest = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
    highest = std::max(highest, std::atoi(e.path().filename().c_str()));
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(highest + 64);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // Every descriptor taken but one, which the client's socket then takes.
  std::vector<int> filler;
  for (int fd; (fd = ::dup(0)) >= 0;) filler.push_back(fd);
  ::close(filler.back());
  filler.pop_back();
  std::optional<webtest::Raw> client;
  client.emplace(s.port());
  client->send("GET /api/x HTTP/1.1\r\nHost: x\r\n\r\n");
  // The server cannot accept it; it waits and tries again, saying so once.
  wait_until([&] { return cap->text().find("Cannot accept connections") != std::string::npos; });
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  std::string during = cap->text();
  for (int fd : filler) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &old);

  std::size_t lines = 0;
  for (std::size_t at = during.find("Cannot accept connections"); at != std::string::npos;
       at = during.find("Cannot accept connections", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << during;
  std::string answer = client->read_until("}");
  EXPECT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << answer;
  EXPECT_EQ(s.get("/api/x").status, 200);
}
