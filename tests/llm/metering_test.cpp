// Metering of the hosted server's operator-funded key: the call-type registry, prices and call
// cost, the budget ledger, charging and the metered stream, and the usage meter's tallies (which
// lose no count when calls finish together, on SQLite and on PostgreSQL).
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "app/core/ctx.hpp"
#include "app/compat/json.hpp"
#include "app/db/db.hpp"
#include "app/db/migrations.hpp"
#include "app/limits/identity.hpp"
#include "app/llm/call_types.hpp"
#include "app/llm/subsidy.hpp"
#include "app/llm/usage_meter.hpp"
#include "app/session/record.hpp"
#include "app/web/http.hpp"
#include "llm/llm_fixture.hpp"

namespace llmtest {
namespace {

using namespace std::chrono;
namespace sub = app::subsidy;
namespace meter = app::usage_meter;

constexpr const char* DEPLOYMENT_KEY = "sk-deployment-key-0123456789";

class Metering : public LlmTest {
 protected:
  void SetUp() override {
    LlmTest::SetUp();
    for (const char* v : {"SUBSIDY_PRICES_JSON", "SUBSIDY_BILL_CACHE_WRITES", "SUBSIDY_BUDGET_USD",
                          "SUBSIDY_ACCOUNT_BUDGET_USD", "SUBSIDY_GLOBAL_USD_PER_DAY", "SUBSIDY_IP_BUDGETS_PER_DAY"})
      ::unsetenv(v);
    day(2026y / March / 2d);
  }
  void TearDown() override {
    sub::detail::set_clock(std::nullopt);
    meter::detail::set_now(std::nullopt);
    LlmTest::TearDown();
  }
  void day(year_month_day d) { sub::detail::set_clock(sys_days(d) + hours(10)); }
  void hosted() {
    app::limits::identity::set_ephemeral_for_tests(true);
    ::setenv("OPENAI_API_KEY_SUBSIDY", DEPLOYMENT_KEY, 1);
  }
  double spent(const std::string& key) {
    return app::db::with_session([&](app::db::Session& s) {
      auto r = s.query_one("SELECT spent_usd FROM subsidy_budgets WHERE owner_key = :k", {{"k", key}});
      return r ? (*r)[0].get<double>() : -1.0;
    });
  }
  std::int64_t rows(const char* table) {
    return app::db::with_session([&](app::db::Session& s) {
      return s.query(std::string("SELECT COUNT(*) FROM ") + table)[0][0].get<std::int64_t>();
    });
  }
};

TEST_F(Metering, CallTypesNormaliseAndPrice) {
  struct Case {
    std::string label;
    std::string valid;
    std::string_view payer;
    double multiplier;
  };
  const std::vector<Case> cases = {
      {"", "other", "user", 1.0},          {"   ", "other", "user", 1.0},
      {" ChAt ", "chat", "user", 1.0},     {"chat-fast", "other", "user", 1.0},
      {"other", "other", "user", 1.0},     {" ALERT ", "alert", "platform", 1.0},
      {"news_summary", "news_summary", "user", 1.0}, {"news_summary_batch", "news_summary_batch", "platform", 0.5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app::call_types::validate(c.label), c.valid) << c.label;
    EXPECT_EQ(app::call_types::payer_of(c.label), c.payer) << c.label;
    EXPECT_EQ(app::call_types::cost_multiplier(c.label), c.multiplier) << c.label;
  }
  for (const auto& [key, description] : app::call_types::CALL_TYPES) EXPECT_EQ(app::call_types::validate(key), key);
}

TEST_F(Metering, CostOfACall) {
  EXPECT_DOUBLE_EQ(sub::cost_usd("gpt-5.2", 1'000'000, 1'000'000), 15.75);
  EXPECT_DOUBLE_EQ(sub::cost_usd("gpt-5.2", 1'000'000, 1'000'000, 400'000), 15.12);
  EXPECT_DOUBLE_EQ(sub::cost_usd("gpt-5.2", 1'000'000, 1'000'000, 400'000, 100'000), 15.12);
  {
    ScopedEnv bill("SUBSIDY_BILL_CACHE_WRITES", "  TRUE ");
    EXPECT_DOUBLE_EQ(sub::cost_usd("gpt-5.2", 1'000'000, 1'000'000, 400'000, 100'000), 15.16375);
    EXPECT_DOUBLE_EQ(sub::cost_usd("gpt-5.2", 1'000'000, 1'000'000, 400'000, 900'000), 15.3825);
  }
  {
    ScopedEnv bill("SUBSIDY_BILL_CACHE_WRITES", "2");
    EXPECT_FALSE(sub::_bill_cache_writes());
  }
  // The time-limited price holds to the end of its last UTC day.
  day(2026y / November / 21d);
  EXPECT_NEAR(sub::cost_usd("gpt-5.6-sol", 12'000, 800, 10'000), 0.028, 1e-12);
  day(2026y / November / 22d);
  EXPECT_NEAR(sub::cost_usd("gpt-5.6-sol", 12'000, 800, 10'000), 0.039, 1e-12);
  // Unlisted ids (a suffix too) get the dearest row; cached beyond the input counts as the input.
  EXPECT_EQ(sub::price_for("gpt-5.2-2026-01-01"), (sub::Rates{5.0, 0.5, 6.25, 30.0}));
  EXPECT_DOUBLE_EQ(sub::cost_usd("gpt-5.6-luna", 100, 0, 500), 100 / 1e6 * 0.02);
  EXPECT_DOUBLE_EQ(sub::cost_usd("gpt-5.6-luna", -5, -1), 0.0);
}

TEST_F(Metering, PriceOverrides) {
  struct Case {
    const char* text;
    std::string model;
    sub::Rates rates;
    bool warns;
  };
  const std::vector<Case> cases = {
      {R"({"m1": [2, 8]})", "m1", {2, 0.2, 2.5, 8}, false},
      {R"({"m1": [2, 8, 99]})", "m1", {2, 0.2, 2.5, 8}, false},
      {R"({"m1": ["1", 2, 3, 4, 5]})", "m1", {1, 2, 3, 4}, false},
      {R"({"m1": [2, 8], "m2": [1]})", "m1", {5.0, 0.5, 6.25, 30.0}, true},
      {R"({"gpt-5.6-sol": [1, 1, 1, 1]})", "gpt-5.6-sol", {1, 1, 1, 1}, false},
      {"   ", "gpt-5.2", sub::PRICES()[4].second, true},
      {"null", "gpt-5.2", sub::PRICES()[4].second, false},
      {"{}", "gpt-5.2", sub::PRICES()[4].second, false},
      {R"({"big": [100, 100]})", "unlisted", {100, 10, 125, 100}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ScopedEnv o("SUBSIDY_PRICES_JSON", c.text);
    const std::size_t before = log_text().size();
    sub::Rates r = sub::price_for(c.model);
    EXPECT_NEAR(r.inp, c.rates.inp, 1e-12);
    EXPECT_NEAR(r.cached, c.rates.cached, 1e-12);
    EXPECT_NEAR(r.cache_write, c.rates.cache_write, 1e-12);
    EXPECT_NEAR(r.out, c.rates.out, 1e-12);
    const bool warned = log_text().find("SUBSIDY_PRICES_JSON is not valid", before) != std::string::npos;
    EXPECT_EQ(warned, c.warns);
  }
  ScopedEnv num("X_NUM", "0");
  EXPECT_EQ(sub::_env_num("X_NUM", 3), 0.0);
  ScopedEnv word("X_WORD", "lots");
  EXPECT_EQ(sub::_env_num("X_WORD", 3), 3.0);
}

TEST_F(Metering, LedgerStatusAndTiers) {
  EXPECT_EQ(sub::status("sid:abc")["enabled"], false);  // local mode: never a deployment key
  hosted();
  EXPECT_EQ(sub::tier_of("acct:7!"), "unverified");
  EXPECT_EQ(sub::tier_of("acct:7"), "free");
  EXPECT_EQ(sub::tier_of("sid:x!"), "guest");
  EXPECT_EQ(sub::budget_usd("acct:7"), 1.0);
  ASSERT_TRUE(sub::try_start_budget("sid:g1", "203.0.113.9"));
  sub::charge("sid:g1", "gpt-5.6-luna", 0, 0);  // nothing to charge
  app::db::write([](app::db::Session& s) {
    s.exec("UPDATE subsidy_budgets SET spent_usd = 0.123456 WHERE owner_key = 'sid:g1'");
  });
  Json st = sub::status("sid:g1");
  EXPECT_EQ(app::compat::json::dumps(st),
            R"({"enabled": true, "remaining_frac": 0.7531, "exhausted_reason": null, "tier": "guest", "refills_at": null})");
  // The day's cap pauses everybody, exhausted keys included; "paused" wins.
  app::db::write([](app::db::Session& s) {
    s.exec("UPDATE subsidy_budgets SET spent_usd = 0.6 WHERE owner_key = 'sid:g1'");
  });
  EXPECT_EQ(sub::status("sid:g1")["exhausted_reason"], "exhausted");
  app::db::write([](app::db::Session& s) {
    s.exec("INSERT INTO subsidy_global_days (day, spent_usd) VALUES ('2026-03-02', 8.0)");
  });
  EXPECT_EQ(sub::status("sid:g1")["exhausted_reason"], "paused");
  EXPECT_EQ(sub::status("sid:new")["exhausted_reason"], "paused");
}

TEST_F(Metering, NewBudgetsPerAddressBucketAndGraduation) {
  hosted();
  // Two IPv6 addresses of one /64 share a bucket; the fourth new key of the day is refused.
  EXPECT_TRUE(sub::try_start_budget("sid:a", "2001:db8::1"));
  EXPECT_TRUE(sub::try_start_budget("sid:b", "2001:db8::2"));
  EXPECT_TRUE(sub::try_start_budget("sid:c", "2001:db8:0:0:ffff::9"));
  EXPECT_EQ(sub::status("sid:d", "2001:db8::77")["exhausted_reason"], "ip-capped");
  EXPECT_EQ(sub::status("sid:d")["exhausted_reason"], nullptr);
  EXPECT_FALSE(sub::try_start_budget("sid:d", "2001:db8::77"));
  EXPECT_TRUE(sub::try_start_budget("sid:a", "2001:db8::1"));  // an existing budget always passes
  EXPECT_TRUE(sub::try_start_budget("sid:e", "2001:db8:1::1"));  // another /64
  // An IPv4-mapped address counts in its IPv4 bucket.
  for (const char* k : {"sid:v1", "sid:v2", "sid:v3"}) EXPECT_TRUE(sub::try_start_budget(k, "198.51.100.4"));
  EXPECT_FALSE(sub::try_start_budget("sid:v4", "::ffff:198.51.100.4"));
  // Graduation: the confirmed account opens beside its unverified budget, whatever the bucket says.
  EXPECT_TRUE(sub::try_start_budget("acct:42!", "198.51.100.4") == false);
  app::db::write([](app::db::Session& s) {
    s.exec("INSERT INTO subsidy_budgets (owner_key, spent_usd, created_at) VALUES ('acct:42!', 0.4, '2026-03-01 00:00:00.000000')");
  });
  EXPECT_TRUE(sub::try_start_budget("acct:42", "198.51.100.4"));
  EXPECT_EQ(spent("acct:42"), 0.0);
  EXPECT_EQ(spent("acct:42!"), 0.4);
  // The next UTC day the bucket opens again.
  day(2026y / March / 3d);
  EXPECT_TRUE(sub::try_start_budget("sid:d", "2001:db8::77"));
  // Starts without an address share the bucket "?", stored as a null address.
  ::setenv("SUBSIDY_IP_BUDGETS_PER_DAY", "1.9", 1);
  EXPECT_TRUE(sub::try_start_budget("sid:q1", ""));
  EXPECT_FALSE(sub::try_start_budget("sid:q2", "?"));
  ::unsetenv("SUBSIDY_IP_BUDGETS_PER_DAY");
  auto ip = app::db::with_session([](app::db::Session& s) {
    return s.query_one("SELECT created_ip FROM subsidy_budgets WHERE owner_key = 'sid:q1'");
  });
  ASSERT_TRUE(ip);
  EXPECT_TRUE((*ip)[0].is_null());
}

TEST_F(Metering, PrecheckRefusesInOrder) {
  hosted();
  auto guest = std::make_shared<app::session::Session>(std::string(32, 'a'), dir_->path());
  app::ctx::Context c;
  c.session = guest;
  c.client_ip = "192.0.2.1";
  app::ctx::Bind bound(c);
  EXPECT_EQ(sub::owner_key(), "sid:" + std::string(32, 'a'));
  sub::precheck();  // opens the guest's budget
  EXPECT_EQ(spent(sub::owner_key()), 0.0);
  app::db::write([](app::db::Session& s) { s.exec("UPDATE subsidy_budgets SET spent_usd = 1.0"); });
  auto refusal = [] {
    try {
      sub::precheck();
    } catch (const app::web::HttpError& e) {
      return std::make_pair(e.status, e.detail.get<std::string>());
    }
    return std::make_pair(0, std::string());
  };
  EXPECT_EQ(refusal(), std::make_pair(402, std::string("free-budget-exhausted")));
  ::setenv("SUBSIDY_GLOBAL_USD_PER_DAY", "0", 1);
  EXPECT_EQ(refusal(), std::make_pair(402, std::string("free-budget-paused")));
  ::unsetenv("SUBSIDY_GLOBAL_USD_PER_DAY");
}

TEST_F(Metering, ChargeAddsToTheBudgetAndTheDayAndLogsOneLine) {
  hosted();
  const double cost = sub::charge("sid:g", "gpt-5.2", 5000, 300, 1200, 0, "CHAT");
  EXPECT_NEAR(cost, 0.01106, 1e-5);
  EXPECT_NE(log_text().find("[subsidy] charged $0.01106 [chat] (gpt-5.2: 5000 in, 1200 cached / 300 out)"), std::string::npos)
      << log_text();
  sub::charge("sid:g", "gpt-5.2", 500, 2, 0, 250);
  EXPECT_NE(log_text().find("[subsidy] charged $0.00090 [chat] (gpt-5.2: 500 in, 250 written / 2 out)"), std::string::npos);
  EXPECT_EQ(log_text().find("sid:g"), std::string::npos);
  EXPECT_NEAR(spent("sid:g"), cost + 0.000903, 1e-9);
  {
    ScopedEnv zero("SUBSIDY_PRICES_JSON", R"({"free": [0, 0]})");
    EXPECT_EQ(sub::charge("sid:z", "free", 100, 100), 0.0);
    EXPECT_EQ(spent("sid:z"), -1.0);
  }
}

app::llm::Gen<Json> frames_of(std::vector<Json> frames, bool fail_at_end = false) {
  for (auto& f : frames) co_yield std::move(f);
  if (fail_at_end) throw std::runtime_error("connection reset");
}

TEST_F(Metering, MeteredStreamSettlesOnceHoweverItEnds) {
  hosted();
  meter::detail::set_now(1'772'445'600.0);
  struct Case {
    const char* name;
    std::vector<Json> frames;
    bool fail;
    std::size_t pull;  // frames taken before the consumer stops; 0: all
    double expect_in, expect_out;
    std::string model;
    bool booked;       // an estimate goes to the hourly statistics
  };
  const Json fin = {{"usage", {{"in", 1200}, {"out", 300}}}, {"model", "gpt-5.2"}};
  const std::vector<Case> cases = {
      {"reported usage", {Json{{"delta", "Hello"}}, fin}, false, 0, 1200, 300, "gpt-5.2", false},
      {"closed after ten characters", {Json{{"delta", "0123456789"}}, Json{{"delta", "more"}}, fin}, false, 1, 500, 2,
       "gpt-5.6-luna", true},
      {"zero usage after text", {Json{{"delta", "abc"}}, Json{{"usage", {{"in", 0}, {"out", 0}}}}}, false, 0, 500, 1,
       "gpt-5.6-luna", true},
      {"failure before any text", {}, true, 0, 0, 0, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app::db::write([](app::db::Session& s) {
      s.exec("DELETE FROM subsidy_budgets");
      s.exec("DELETE FROM llm_call_stats");
    });
    {
      auto m = sub::metered_stream(frames_of(c.frames, c.fail), "sid:s", "gpt-5.6-luna", 2000);
      std::size_t taken = 0;
      try {
        while (m.next()) {
          if (c.pull && ++taken == c.pull) break;
        }
      } catch (const std::runtime_error&) {
        EXPECT_TRUE(c.fail);
      }
    }
    if (c.expect_in == 0) {
      EXPECT_EQ(spent("sid:s"), -1.0);
      continue;
    }
    EXPECT_NEAR(spent("sid:s"), sub::cost_usd(c.model, static_cast<std::int64_t>(c.expect_in),
                                              static_cast<std::int64_t>(c.expect_out)), 1e-12);
    EXPECT_EQ(rows("llm_call_stats"), c.booked ? 1 : 0);
  }
}

TEST_F(Metering, UsageMeterTallies) {
  meter::detail::set_now(1'772'445'600.0);  // 2026-03-02T10
  EXPECT_EQ(meter::hour_bucket(), "2026-03-02T10");
  auto account = std::make_shared<app::session::Session>("user:5", dir_->path(), false, true);
  meter::record(account.get(), {{"in", 0}, {"out", 0}, {"cached", 9}}, "m");
  EXPECT_EQ(rows("llm_call_stats"), 0);
  meter::record(account.get(), {{"in", 100}, {"out", 7.9}, {"cached", 500}, {"cache_write", 300}}, " m1 ", "chat",
                {{"prefix", 120}, {"core", "40"}, {"tools", nullptr}, {"history", -5}, {"x", 1}});
  meter::record(nullptr, {{"in", "12"}, {"out", 1}}, std::nullopt, "weird");
  EXPECT_THROW(meter::record(nullptr, {{"in", "1.5"}, {"out", 1}}, "m"), std::invalid_argument);
  meter::record_call({{"in", 1}, {"out", 1}}, "m1", "chat", Json::array({1}));
  EXPECT_NE(log_text().find("[usage] ignoring unusable breakdown for chat: "), std::string::npos);
  auto r = app::db::with_session([](app::db::Session& s) {
    return s.query("SELECT call_type, model, calls, in_tokens, cached_tokens, cache_write_tokens, out_tokens, "
                   "prefix_tokens, core_tokens, tools_tokens, history_tokens FROM llm_call_stats ORDER BY model");
  });
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].get<std::string>(1), "m1");
  EXPECT_EQ(r[0].get<std::int64_t>(2), 2);
  EXPECT_EQ(r[0].get<std::int64_t>(3), 101);
  EXPECT_EQ(r[0].get<std::int64_t>(4), 100);  // cached at most the input
  EXPECT_EQ(r[0].get<std::int64_t>(5), 300);
  EXPECT_EQ(r[0].get<std::int64_t>(6), 8);
  EXPECT_EQ(r[0].get<std::int64_t>(7), 120);
  EXPECT_EQ(r[0].get<std::int64_t>(8), 40);
  EXPECT_EQ(r[0].get<std::int64_t>(10), 0);
  EXPECT_EQ(r[1].get<std::string>(0), "other");
  EXPECT_EQ(r[1].get<std::string>(1), "unknown");
  EXPECT_EQ(meter::last_breakdown(), Json({{"prefix", 120}, {"core", 40}, {"tools", 0}, {"history", 0}}));
  Json t = meter::totals("user:5");
  EXPECT_EQ(t["in"], 100);
  EXPECT_EQ(t["out"], 7);
  EXPECT_EQ(t["since"].get<std::string>().back(), 'Z');
  EXPECT_EQ(meter::totals("user:none"), nullptr);
}

// Eight threads record into the same hour, call type and model: not one count is lost.
void eight_threads_lose_no_count() {
  meter::detail::set_now(1'772'445'600.0);
  auto account = std::make_shared<app::session::Session>("user:8", std::filesystem::temp_directory_path(), false, true);
  constexpr int THREADS = 8, EACH = 25;
  std::vector<std::thread> pool;
  for (int t = 0; t < THREADS; ++t)
    pool.emplace_back([&] {
      for (int i = 0; i < EACH; ++i) meter::record(account.get(), {{"in", 3}, {"out", 2}}, "gpt-5.2");
    });
  for (auto& th : pool) th.join();
  auto r = app::db::with_session([](app::db::Session& s) {
    return s.query_one("SELECT calls, in_tokens, out_tokens FROM llm_call_stats WHERE model = 'gpt-5.2'");
  });
  ASSERT_TRUE(r);
  EXPECT_EQ((*r).get<std::int64_t>(0), THREADS * EACH);
  EXPECT_EQ((*r).get<std::int64_t>(1), 3 * THREADS * EACH);
  Json t = meter::totals("user:8");
  EXPECT_EQ(t["in"], 3 * THREADS * EACH);
  EXPECT_EQ(t["out"], 2 * THREADS * EACH);
}

TEST_F(Metering, EightThreadsInOneHourLoseNoCount) { eight_threads_lose_no_count(); }

class PgMetering : public Metering {
 protected:
  void SetUp() override {
    Metering::SetUp();
    const std::string url = qvtest::pg_url();
    if (url.empty()) GTEST_SKIP() << "no PostgreSQL test URL";
    schema_.emplace(url, "qv_meter");
    app::db::configure(schema_->url());
    app::db::upgrade(*app::db::get_engine(), qvtest::source_dir() / "backend" / "alembic");
  }
  void TearDown() override {
    Metering::TearDown();
    schema_.reset();
  }
  std::optional<qvtest::PgSchema> schema_;
};

TEST_F(PgMetering, EightThreadsInOneHourLoseNoCount) { eight_threads_lose_no_count(); }

TEST_F(PgMetering, ChargesAddUp) {
  hosted();
  std::vector<std::thread> pool;
  for (int t = 0; t < 4; ++t)
    pool.emplace_back([] {
      for (int i = 0; i < 5; ++i) sub::charge("sid:pg", "gpt-5.2", 1'000'000, 0);
    });
  for (auto& th : pool) th.join();
  EXPECT_NEAR(spent("sid:pg"), 20 * 1.75, 1e-6);
}

}  // namespace
}  // namespace llmtest
