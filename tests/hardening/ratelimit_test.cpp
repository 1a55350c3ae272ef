// The sliding-window limiter on an injected clock, and the feature gates on top of it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "app/core/ctx.hpp"
#include "app/limits/identity.hpp"
#include "app/limits/ratelimit.hpp"
#include "app/limits/upload_flag.hpp"
#include "app/web/http.hpp"

namespace rl = app::limits::ratelimit;
namespace identity = app::limits::identity;

namespace {

class Limiter : public ::testing::Test {
 protected:
  void SetUp() override {
    rl::reset();
    rl::set_clock([this] { return now; });
  }
  void TearDown() override {
    rl::set_clock({});
    rl::reset();
    identity::set_ephemeral_for_tests(std::nullopt);
    identity::install({});
    for (const char* v : {"LLM_RPM_PER_IP", "CONNECT_PER_IP", "FV_SCENARIO_RPM", "SCENARIO_RPM"}) unsetenv(v);
  }
  double now = 1'700'000'000.0;
};

// Runs `gate` and answers the refusal (status, detail, Retry-After) or nullopt when it passed.
struct Refusal {
  int status;
  std::string detail;
  std::string retry_after;
};
std::optional<Refusal> attempt(void (*gate)()) {
  try {
    gate();
    return std::nullopt;
  } catch (const app::web::HttpError& e) {
    return Refusal{e.status, e.detail.get<std::string>(), e.headers.get("Retry-After").value_or("")};
  }
}

// Binds a request context with this client address.
struct FromAddress {
  app::ctx::Bind bind;
  explicit FromAddress(const std::string& ip) : bind([&] {
    app::ctx::Context c;
    c.client_ip = ip;
    return c;
  }()) {}
};

}  // namespace

TEST_F(Limiter, SlidingWindowAdmitsUpToTheLimitAndCountsDown) {
  const rl::RateKey key("test", "a");
  const double start = now;
  for (int i = 0; i < 3; ++i) {
    now = start + i;
    EXPECT_EQ(rl::check(key, 3), 0.0);
  }
  EXPECT_EQ(rl::check(key, 3), 58.0);
  now = start + 20;
  EXPECT_EQ(rl::check(key, 3), 40.0);  // refused calls are not recorded: the wait counts down
  now = start + 59.7;
  EXPECT_EQ(rl::check(key, 3), 1.0);   // 0.3 s left answers 1, never 0
  now = start + 60;                    // the first hit is exactly one window old: it no longer counts
  EXPECT_EQ(rl::check(key, 3), 0.0);
  EXPECT_EQ(rl::check(key, 3), 1.0);   // the second is a second younger
}

TEST_F(Limiter, WaitsRoundHalfToEven) {
  struct Case {
    double left;
    double answer;
  };
  for (auto c : {Case{0.4, 1}, Case{2.5, 2}, Case{3.5, 4}, Case{10.0, 10}}) {
    SCOPED_TRACE(c.left);
    rl::reset();
    const rl::RateKey key("round");
    const double start = now;
    ASSERT_EQ(rl::check(key, 1, 60), 0.0);
    now = start + 60 - c.left;
    EXPECT_EQ(rl::check(key, 1, 60), c.answer);
    now = start;
  }
}

TEST_F(Limiter, LimitOfZeroRefusesWithTheWholeWindowAndLeavesNoKey) {
  const rl::RateKey key("zero", "x");
  EXPECT_EQ(rl::check(key, 0), 60.0);
  EXPECT_EQ(rl::check(key, -1, 600.0), 600.0);
  EXPECT_FALSE(rl::has_key(key));
}

TEST_F(Limiter, LoweredLimitRefusesUntilEnoughHitsAgeOut) {
  const rl::RateKey key("lower");
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(rl::check(key, 5), 0.0);
    now += 10;
  }
  EXPECT_EQ(rl::check(key, 1), 30.0);  // the earliest of the three leaves first
  now += 40;                           // two still live
  EXPECT_GT(rl::check(key, 1), 0.0);
  now += 20;
  EXPECT_EQ(rl::check(key, 1), 0.0);
}

TEST_F(Limiter, PeekForgetAndReset) {
  const rl::RateKey key("peek", std::int64_t{7});
  EXPECT_EQ(rl::peek(key, 1), 0.0);
  EXPECT_FALSE(rl::has_key(key));
  ASSERT_EQ(rl::check(key, 1), 0.0);
  EXPECT_EQ(rl::peek(key, 1), 60.0);
  EXPECT_EQ(rl::peek(key, 1), 60.0);  // records nothing
  rl::forget(rl::RateKey("absent"));
  rl::forget(key);
  EXPECT_TRUE(rl::allow(key, 1));
  rl::reset();
  EXPECT_EQ(rl::key_count(), 0u);
}

TEST_F(Limiter, KeysAreComparedByValueAcrossKinds) {
  ASSERT_EQ(rl::check(rl::RateKey("k", "1"), 1), 0.0);
  EXPECT_EQ(rl::check(rl::RateKey("k", std::int64_t{1}), 1), 0.0);  // text "1" and account 1 differ
  EXPECT_EQ(rl::check(rl::RateKey("k"), 1), 0.0);
  EXPECT_GT(rl::check(rl::RateKey("k", "1"), 1), 0.0);
}

TEST_F(Limiter, SweepDropsQuietKeysByTheirOwnWindow) {
  ASSERT_EQ(rl::check(rl::RateKey("short"), 5, 5.0), 0.0);
  ASSERT_EQ(rl::check(rl::RateKey("long"), 5, 600.0), 0.0);
  now += 30;
  ASSERT_EQ(rl::check(rl::RateKey("other"), 5), 0.0);  // sweeps: "short" is quiet, "long" is not
  EXPECT_FALSE(rl::has_key(rl::RateKey("short")));
  EXPECT_TRUE(rl::has_key(rl::RateKey("long")));
  now -= 100;  // clock set back: the next check sweeps at once, and later hits stay live
  ASSERT_EQ(rl::check(rl::RateKey("other"), 5), 0.0);
  EXPECT_TRUE(rl::has_key(rl::RateKey("long")));
}

TEST_F(Limiter, EnvIntReadsNumbersAndFallsBack) {
  struct Case {
    const char* value;  // null: unset
    std::int64_t expected;
  };
  const Case cases[] = {{nullptr, 9}, {"", 9},     {"abc", 9},   {"nan", 9},  {"inf", 9},  {" 7 ", 7},
                        {"12.9", 12}, {"-2.5", -2}, {"1e3", 1000}, {"0", 0},   {"-3", -3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value)
      setenv("QV_TEST_INT", c.value, 1);
    else
      unsetenv("QV_TEST_INT");
    EXPECT_EQ(rl::env_int("QV_TEST_INT", 9), c.expected);
  }
  unsetenv("QV_TEST_INT");
}

TEST_F(Limiter, ClientGateRefusesWith429AndRetryAfter) {
  FromAddress from("198.51.100.4");
  rl::client_gate("cg", 1);
  try {
    rl::client_gate("cg", 1);
    FAIL();
  } catch (const app::web::HttpError& e) {
    EXPECT_EQ(e.status, 429);
    EXPECT_EQ(e.detail, "Too many requests \xE2\x80\x94 try again shortly.");
    EXPECT_EQ(e.headers.get("Retry-After").value_or(""), "60");
  }
  EXPECT_TRUE(rl::has_key(rl::RateKey("cg", "198.51.100.4")));
}

TEST_F(Limiter, GatesCountNothingOnTheDesktop) {
  identity::set_ephemeral_for_tests(false);
  for (int i = 0; i < 50; ++i) {
    rl::llm_gate();
    rl::upload_gate();
    rl::ai_import_gate();
    rl::scenario_gate();
    rl::dca_gate();
    rl::connect_gate();
  }
  EXPECT_EQ(rl::key_count(), 0u);
}

TEST_F(Limiter, GuestsAndAccountsAreCountedApart) {
  identity::set_ephemeral_for_tests(true);
  FromAddress from("2001:db8:1:2:aaaa::1");
  for (int i = 0; i < rl::LLM_RPM_PER_IP; ++i) ASSERT_FALSE(attempt(rl::llm_gate)) << i;
  auto refused = attempt(rl::llm_gate);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 429);
  EXPECT_EQ(refused->detail, "too-many-requests");
  EXPECT_EQ(refused->retry_after, "60");
  {
    FromAddress neighbour("2001:db8:1:2:bbbb::9");  // same /64: same count
    EXPECT_TRUE(attempt(rl::llm_gate));
  }
  {
    FromAddress other("2001:db8:1:3::1");
    EXPECT_FALSE(attempt(rl::llm_gate));
  }

  identity::install({[] { return identity::Caller{"u1", true, 41}; }, {}});
  for (int i = 0; i < rl::LLM_RPM_PER_ACCOUNT; ++i) ASSERT_FALSE(attempt(rl::llm_gate)) << i;
  EXPECT_TRUE(attempt(rl::llm_gate));
  EXPECT_TRUE(rl::has_key(rl::RateKey("llm-acct", std::int64_t{41})));

  identity::install({[] { return identity::Caller{"u2", true, std::nullopt}; }, {}});
  EXPECT_TRUE(attempt(rl::llm_gate));  // signed in without an account id: the client count
  now += 60;
  EXPECT_FALSE(attempt(rl::llm_gate));
}

TEST_F(Limiter, LimitsComeFromTheEnvironmentAtEachCall) {
  identity::set_ephemeral_for_tests(true);
  FromAddress from("192.0.2.10");
  setenv("LLM_RPM_PER_IP", "5", 1);
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(attempt(rl::llm_gate));
  EXPECT_TRUE(attempt(rl::llm_gate));
  setenv("LLM_RPM_PER_IP", "abc", 1);
  EXPECT_FALSE(attempt(rl::llm_gate));  // back to 28
  rl::reset();
  setenv("LLM_RPM_PER_IP", "0", 1);
  auto refused = attempt(rl::llm_gate);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->retry_after, "60");

  setenv("SCENARIO_RPM", "1", 1);  // not the variable the scenario gate reads
  EXPECT_FALSE(attempt(rl::scenario_gate));
  EXPECT_FALSE(attempt(rl::scenario_gate));
  setenv("FV_SCENARIO_RPM", "2", 1);
  EXPECT_TRUE(attempt(rl::scenario_gate));
}

TEST_F(Limiter, UploadGateChargesNothingInsideAnAdmittedUpload) {
  identity::set_ephemeral_for_tests(true);
  FromAddress from("192.0.2.20");
  {
    app::limits::AdmitUpload admitted;
    EXPECT_TRUE(app::limits::upload_admitted());
    for (int i = 0; i < 20; ++i) rl::upload_gate();
  }
  EXPECT_FALSE(app::limits::upload_admitted());
  EXPECT_EQ(rl::key_count(), 0u);
  for (int i = 0; i < rl::UPLOAD_RPM_PER_IP; ++i) ASSERT_FALSE(attempt(rl::upload_gate));
  EXPECT_TRUE(attempt(rl::upload_gate));
  EXPECT_FALSE(attempt(rl::ai_import_gate));  // its own counts, same window
}

TEST_F(Limiter, ConnectGateNamesTheMinutesAndSkipsSignedInCallers) {
  identity::set_ephemeral_for_tests(true);
  FromAddress from("192.0.2.30");
  const double start = now;
  for (int i = 0; i < rl::CONNECT_PER_IP; ++i) ASSERT_FALSE(attempt(rl::connect_gate));
  struct Case {
    double age;
    const char* detail_minutes;
    const char* retry_after;
  };
  for (auto c : {Case{60, "9 minutes", "540"}, Case{570, "1 minute,", "30"}, Case{510, "2 minutes", "90"},
                 Case{450, "2 minutes", "150"}}) {
    now = start + c.age;
    auto refused = attempt(rl::connect_gate);
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->detail.find(std::string("try again in ") + c.detail_minutes), std::string::npos) << refused->detail;
    EXPECT_EQ(refused->retry_after, c.retry_after);
  }
  identity::install({[] { return identity::Caller{"u", true, std::nullopt}; }, {}});
  EXPECT_FALSE(attempt(rl::connect_gate));
}

TEST(Identity, ClientKeyBuckets) {
  struct Case {
    const char* address;
    const char* key;
  };
  for (auto c : {Case{"", "unknown"}, Case{"203.0.113.7", "203.0.113.7"}, Case{"::ffff:10.1.2.3", "10.1.2.3"},
                 Case{"2001:db8:a:b:c:d:e:f", "2001:db8:a:b::/64"}, Case{"  some-host ", "some-host"}}) {
    EXPECT_EQ(identity::ip_bucket(c.address), c.key) << c.address;
  }
}
