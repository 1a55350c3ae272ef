// The per-host breaker of the outbound client on an injected clock, and the limit of name
// resolution, against a fake server on 127.0.0.1 and fake resolvers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "app/net/breaker.hpp"
#include "app/net/client.hpp"
#include "app/net/hooks.hpp"
#include "fakes/fake_http_server.hpp"

namespace {

using namespace std::chrono_literals;
using qvtest::Reply;
using TimePoint = std::chrono::steady_clock::time_point;

class NetBreakerTest : public ::testing::Test {
 protected:
  NetBreakerTest() {
    app::net::reset_breakers();
    saved = app::net::breaker_settings();
    app::net::BreakerSettings s;
    s.failures = 3;
    s.open_for = 30s;
    s.resolve_limit = 300ms;
    app::net::set_breaker_settings(s);
    previous_clock = app::net::set_breaker_clock([this] { return now; });
    server.route("GET", "/q", Reply::text("ok"));
  }
  ~NetBreakerTest() override {
    app::net::set_breaker_clock(previous_clock);
    app::net::set_breaker_settings(saved);
    app::net::reset_breakers();
  }

  std::string url() const { return "http://quotes.test:" + std::to_string(server.port()) + "/q"; }

  // "ok", or the kind of failure.
  std::string outcome() {
    try {
      return app::net::get(url()).body;
    } catch (const app::net::Unreachable&) {
      return "unreachable";
    } catch (const app::net::Timeout&) {
      return "timeout";
    }
  }

  qvtest::FakeHttpServer server;
  TimePoint now{};
  app::net::BreakerSettings saved;
  app::net::BreakerClock previous_clock;
};

// The resolver fails while `down` is set and counts every look-up; each step is one request.
TEST_F(NetBreakerTest, OpensAfterFailuresInARowProbesOnceAndClosesOnAnAnswer) {
  auto down = std::make_shared<std::atomic<bool>>(true);
  auto lookups = std::make_shared<std::atomic<int>>(0);
  app::net::ScopedResolver resolver([down, lookups](const std::string&, int) -> std::vector<std::string> {
    ++*lookups;
    if (*down) throw std::runtime_error("no such host");
    return {"127.0.0.1"};
  });
  struct Step {
    std::chrono::seconds later;  // the clock moves on this much first
    bool down;
    const char* outcome;
    int lookups;  // look-ups so far
    bool open;    // the breaker after the step
  };
  const Step steps[] = {
      {0s, true, "unreachable", 1, false},
      {0s, true, "unreachable", 2, false},
      {0s, true, "unreachable", 3, true},   // the third failure in a row opens it
      {0s, false, "unreachable", 3, true},  // answered at once: no look-up
      {29s, false, "unreachable", 3, true},
      {1s, true, "unreachable", 4, true},   // 30 s on: one probe, which fails and opens it again
      {10s, false, "unreachable", 4, true},
      {20s, false, "ok", 5, false},         // the next probe is answered: closed
      {0s, true, "unreachable", 6, false},  // one failure alone does not open it
      {0s, false, "ok", 7, false},          // and an answer starts the count afresh
      {0s, true, "unreachable", 8, false},
      {0s, true, "unreachable", 9, false},
  };
  int i = 0;
  for (const auto& s : steps) {
    now += s.later;
    *down = s.down;
    EXPECT_EQ(outcome(), s.outcome) << "step " << i;
    EXPECT_EQ(lookups->load(), s.lookups) << "step " << i;
    EXPECT_EQ(app::net::url_unreachable(url()), s.open) << "step " << i;
    ++i;
  }
  // Another port of the same host has a breaker of its own.
  EXPECT_FALSE(app::net::host_unreachable("quotes.test", server.port() + 1));
}

TEST_F(NetBreakerTest, RefusedConnectionsCountAndAGuardRefusalDoesNot) {
  // A port nothing listens on: the connection is refused at once.
  std::string closed;
  {
    qvtest::FakeHttpServer gone;
    closed = "http://127.0.0.1:" + std::to_string(gone.port()) + "/q";
  }
  for (int i = 0; i < 3; ++i) EXPECT_THROW(app::net::get(closed), app::net::Unreachable);
  EXPECT_TRUE(app::net::url_unreachable(closed));

  struct Refuse : app::net::Guard {
    void check_host(const app::net::Destination&) override { throw app::net::Refusal("offline"); }
  };
  app::net::reset_breakers();
  {
    app::net::ScopedGuard guard(std::make_shared<Refuse>());
    for (int i = 0; i < 5; ++i) EXPECT_THROW(app::net::get(server.url("/q")), app::net::Unreachable);
  }
  EXPECT_FALSE(app::net::url_unreachable(server.url("/q")));
  EXPECT_EQ(app::net::get(server.url("/q")).body, "ok");
}

TEST_F(NetBreakerTest, ANameLookUpThatHangsIsGivenUpAtTheLimit) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  app::net::ScopedResolver resolver([release](const std::string&, int) -> std::vector<std::string> {
    for (int i = 0; i < 100 && !*release; ++i) std::this_thread::sleep_for(20ms);
    return {"127.0.0.1"};
  });
  const auto t0 = std::chrono::steady_clock::now();
  try {
    app::net::get(url());
    ADD_FAILURE() << "a hanging look-up answered";
  } catch (const app::net::Unreachable& e) {
    EXPECT_NE(std::string(e.what()).find("could not resolve host quotes.test"), std::string::npos) << e.what();
  }
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 1500ms);
  *release = true;
}

}  // namespace
