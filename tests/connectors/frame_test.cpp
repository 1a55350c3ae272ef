// The connector frame: records, errors, the transport's tries and pauses, the form encoder, the
// loopback-only base URL rule, the finite number reader, the stop that wakes a sleeping sync, and
// the registry.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <set>
#include <cstdlib>
#include <thread>

#include "app/connectors/connectors.hpp"
#include "app/core/logging.hpp"
#include "app/net/hooks.hpp"
#include "app/net/url.hpp"
#include "app/txstore/txstore.hpp"
#include "fakes/fake_http_server.hpp"
#include "fakes/recording_clock.hpp"

namespace {

using app::connectors::ConnectorError;
using app::connectors::CredField;
using app::connectors::Json;
using qvtest::FakeHttpServer;
using qvtest::RecordingClock;
using qvtest::Reply;

TEST(ConnectorFrame, ErrorKindsFieldsAndResults) {
  const struct {
    const char* kind;
    const char* want;
  } kinds[] = {{"failed", "failed"}, {"rejected", "rejected"}, {"malformed", "malformed"},
               {"unreachable", "unreachable"}, {"duplicate", "failed"}, {"Rejected", "failed"}};
  for (const auto& k : kinds) {
    const ConnectorError e("x", k.kind);
    EXPECT_EQ(e.kind(), k.want) << k.kind;
    EXPECT_STREQ(e.what(), "x");
  }
  EXPECT_EQ(ConnectorError("x").kind(), "failed");

  try {
    CredField("apiKey", "API key", true, "", "", false, /*identity=*/true);
    FAIL() << "a secret identity field was made";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "CredField 'apiKey' cannot be both secret and identity — identity fields are read back out to the "
                 "owner.");
  }
  EXPECT_NO_THROW(CredField("apiKey", "API key", false, "", "", false, true));

  app::connectors::FetchResult a, b;
  a.activities.push_back(Json::object());
  EXPECT_TRUE(b.activities.empty() && b.positions.empty() && b.balances.empty());
  EXPECT_EQ(b.cursor, Json::object());
  app::connectors::no_progress()(5, "", std::nullopt, std::nullopt);
  app::connectors::no_progress()(5, app::connectors::PHASE_PAIRS, 1, 3);
  EXPECT_EQ(app::connectors::IMPORT_MODES(), (std::vector<std::string>{"csv-then-api", "csv-only", "api-only"}));
}

TEST(ConnectorFrame, FormEncoderWritesBlankAsPlus) {
  EXPECT_EQ(app::net::encode_form({{"symbol", "LTCBTC"}, {"note", "a b+c/é~_.-"}}),
            "symbol=LTCBTC&note=a+b%2Bc%2F%C3%A9~_.-");
  EXPECT_EQ(app::net::encode_query({{"note", "a b"}}), "note=a%20b");
  EXPECT_EQ(app::net::encode_form({}), "");
}

class Transport : public ::testing::Test {
 protected:
  void SetUp() override { app::connectors::reset_stop(); }
  void TearDown() override { app::connectors::reset_stop(); }
  RecordingClock clock;
  FakeHttpServer server;
};

TEST_F(Transport, AnswersPassAtOnceNetworkFailuresArePausedAndNamed) {
  // Any status is an answer: no second try, no pause.
  server.route("GET", "/error", Reply::json(R"({"e": 1})", 500));
  const auto r = app::connectors::http_get(server.url("/error"), {}, {}, "Kraken");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(clock.waits().empty());

  // Two dropped connections, then an answer: pauses of 4 and 8 seconds.
  int calls = 0;
  server.route("GET", "/flaky", [&](const qvtest::RecordedRequest&) {
    return ++calls <= 2 ? Reply::close() : Reply::json("{}");
  });
  EXPECT_EQ(app::connectors::http_get(server.url("/flaky"), {}, {}, "Kraken").status, 200);
  EXPECT_EQ(clock.waits(), (std::vector<double>{4, 8}));

  // Four failures: three pauses and one "unreachable" error naming the service and the failure.
  clock.clear();
  server.route("GET", "/down", Reply::close());
  try {
    app::connectors::http_get(server.url("/down"), {}, {}, "Kraken");
    FAIL();
  } catch (const ConnectorError& e) {
    EXPECT_EQ(e.kind(), "unreachable");
    EXPECT_EQ(std::string(e.what()), "Could not reach Kraken (ConnectionError) — nothing was changed.");
  }
  EXPECT_EQ(clock.waits(), (std::vector<double>{4, 8, 12}));
  try {
    app::connectors::http_get("http://127.0.0.1:1/x");
    FAIL();
  } catch (const ConnectorError& e) {
    EXPECT_EQ(std::string(e.what()), "Could not reach the exchange (ConnectionError) — nothing was changed.");
  }
}

TEST_F(Transport, OfflineModeIsNotRetried) {
  struct Refuse : app::net::Guard {
    void check_host(const app::net::Destination&) override {
      throw app::net::Refusal("Blocked by Offline mode: Broker & exchange APIs (127.0.0.1)");
    }
  };
  app::net::ScopedGuard guard(std::make_shared<Refuse>());
  server.route("GET", "/p", Reply::json("{}"));
  try {
    app::connectors::http_get(server.url("/p"), {}, {}, "Binance");
    FAIL();
  } catch (const app::connectors::OfflineRefusal& e) {
    EXPECT_EQ(e.kind(), "unreachable");
    EXPECT_STREQ(e.what(), "Blocked by Offline mode: Broker & exchange APIs (127.0.0.1)");
  }
  EXPECT_TRUE(clock.waits().empty());
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(Transport, ParametersKeepTheirOrderAndPostBodies) {
  server.route("*", "/p", Reply::json("{}"));
  app::connectors::http_get(server.url("/p"));
  EXPECT_EQ(server.last_request().target, "/p");
  app::connectors::http_get(server.url("/p"), {}, {{"symbol", "BTC EUR"}, {"limit", "1000"}, {"fromId", "7"}});
  EXPECT_EQ(server.last_request().query, "symbol=BTC+EUR&limit=1000&fromId=7");
  app::connectors::http_post(server.url("/p"), {}, app::net::QueryParams{{"nonce", "1"}, {"a", "x y"}});
  EXPECT_EQ(server.last_request().body, "nonce=1&a=x+y");
  EXPECT_EQ(server.last_request().header("Content-Type"), "application/x-www-form-urlencoded");
  app::connectors::http_post(server.url("/p"), {}, std::string(R"({"a":1})"));
  EXPECT_EQ(server.last_request().body, R"({"a":1})");
  app::connectors::http_post(server.url("/p"));
  EXPECT_EQ(server.last_request().method, "POST");
  EXPECT_EQ(server.last_request().body, "");
}

TEST_F(Transport, StopWakesASleepingSyncAndEndsLaterWaits) {
  app::connectors::set_time_source(nullptr);  // the real sleeper
  std::optional<std::string> error;
  std::thread sync([&] {
    try {
      app::connectors::sleep(3600);
    } catch (const ConnectorError& e) {
      error = e.kind() + std::string(": ") + e.what();
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  app::connectors::request_stop();
  sync.join();
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, "unreachable: The sync stopped because the service is shutting down — nothing was changed.");
  EXPECT_THROW(app::connectors::sleep(0.01), ConnectorError);
  EXPECT_THROW(app::connectors::http_get(server.url("/p")), ConnectorError);
}

TEST(ConnectorFrame, BaseUrlFollowsTheEnvironmentOnlyForLoopback) {
  const struct {
    const char* value;
    const char* want;
  } cases[] = {
      {nullptr, "https://api.example.com"},
      {"", "https://api.example.com"},
      {"http://127.0.0.1:8123/", "http://127.0.0.1:8123"},
      {"http://localhost:9", "http://localhost:9"},
      {"http://[::1]:9", "http://[::1]:9"},
      {"https://evil.example.net", "https://api.example.com"},
      {"http://127.0.0.1.evil.net", "https://api.example.com"},
      {"http://user:pw@127.0.0.1:9", "https://api.example.com"},
      {"not a url", "https://api.example.com"},
  };
  auto cap = app::logging::capture();
  for (const auto& c : cases) {
    if (c.value) ::setenv("QV_TEST_CONNECTOR_URL", c.value, 1);
    else ::unsetenv("QV_TEST_CONNECTOR_URL");
    EXPECT_EQ(app::connectors::base_url_from_env("QV_TEST_CONNECTOR_URL", "https://api.example.com"), c.want)
        << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("QV_TEST_CONNECTOR_URL");
  EXPECT_EQ(cap->text().find("evil"), std::string::npos) << "the ignored value was logged";
  EXPECT_NE(cap->text().find("QV_TEST_CONNECTOR_URL ignored"), std::string::npos);
}

TEST(ConnectorFrame, NumbersThatAreNotFiniteAreUnreadable) {
  const struct {
    Json value;
    std::optional<double> want;
  } cases[] = {
      {Json("0.00150000"), 0.0015}, {Json(2), 2.0}, {Json(-0.5), -0.5}, {Json(), 0.0}, {Json(""), 0.0},
      {Json(false), 0.0},           {Json("1e400"), std::nullopt},     {Json("inf"), std::nullopt},
      {Json("-Infinity"), std::nullopt}, {Json("nan"), std::nullopt},   {Json("abc"), std::nullopt},
      {Json::array({1}), std::nullopt},  {Json("1e999"), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app::connectors::finite_of(&c.value), c.want) << c.value.dump();
    if (!c.want) {
      EXPECT_THROW(app::connectors::float_of(&c.value), std::invalid_argument) << c.value.dump();
    }
  }
  const Json inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(app::connectors::finite_of(&inf), std::nullopt);
  EXPECT_THROW(app::connectors::finite(1e308 * 10), std::invalid_argument);

  const struct {
    Json value;
    std::optional<std::int64_t> want;
  } ints[] = {{Json(5), 5}, {Json("12"), 12}, {Json(" 7 "), 7}, {Json(3.9), 3}, {Json(), 0}, {Json(""), 0},
              {Json("1.5"), std::nullopt}, {Json("x"), std::nullopt}, {Json(1e30), std::nullopt},
              {Json::object({{"a", 1}}), std::nullopt}};
  for (const auto& c : ints) {
    if (c.want) {
      EXPECT_EQ(app::connectors::int_of(&c.value), *c.want) << c.value.dump();
    } else {
      EXPECT_THROW(app::connectors::int_of(&c.value), std::invalid_argument) << c.value.dump();
    }
  }
}

// ---- registry ----------------------------------------------------------------------------------

class StubConnector : public app::connectors::Connector {
 public:
  explicit StubConnector(std::string i) { id = std::move(i); }
  void verify(const app::connectors::Creds&) const override {}
  app::connectors::FetchResult fetch(const app::connectors::Creds&, const std::optional<Json>&,
                                     const app::connectors::Progress&) const override {
    return {};
  }
};

TEST(ConnectorRegistry, FixedOrderLookupsAndTheLedgersAnchorBrokers) {
  app::connectors::register_all();
  const auto& reg = app::connectors::REGISTRY();
  std::vector<std::string> ids;
  for (const auto& c : reg) ids.push_back(c->id);
  EXPECT_EQ(ids, (std::vector<std::string>{"kraken", "binance", "coinbase", "coinmate", "trading212", "ibkr_flex"}));

  EXPECT_EQ(app::connectors::get("binance").label, "Binance");
  const struct {
    const char* id;
    const char* text;
  } misses[] = {{"Binance", "No native connector for 'Binance'."}, {"", "No native connector for ''."}};
  for (const auto& m : misses) {
    try {
      app::connectors::get(m.id);
      FAIL() << m.id;
    } catch (const ConnectorError& e) {
      EXPECT_STREQ(e.what(), m.text);
      EXPECT_EQ(e.kind(), "failed");
    }
  }

  // The ledger knows every connector's anchor broker before the registry is filled: both tables
  // must name the same modules and, for every built connector, the same broker.
  const auto& anchors = app::txstore::CONNECTOR_CSV_BROKERS();
  std::set<std::string> modules;
  for (const auto& [name, factory] : app::connectors::MODULES()) modules.insert(name);
  std::set<std::string> anchored;
  for (const auto& [id, broker] : anchors) anchored.insert(id);
  EXPECT_EQ(modules, anchored);
  for (const auto& c : reg) EXPECT_EQ(anchors.at(c->id), c->csv_broker) << c->id;
}

TEST(ConnectorRegistry, AThrowingFactoryIsLoggedAndSkipped) {
  auto cap = app::logging::capture();
  const std::vector<std::pair<std::string, app::connectors::Factory>> modules{
      {"kraken", [] { return std::make_shared<const StubConnector>("kraken"); }},
      {"binance", []() -> std::shared_ptr<const app::connectors::Connector> { throw std::runtime_error("no libs"); }},
      {"coinbase", [] { return std::make_shared<const StubConnector>("coinbase"); }},
      {"coinmate", nullptr},
      {"trading212", [] {
         return std::make_shared<const StubConnector>((CredField("k", "K", true, "", "", false, true), "x"));
       }},
      {"ibkr_flex", [] { return std::make_shared<const StubConnector>("ibkr_flex"); }},
  };
  const auto reg = app::connectors::build_registry(modules);
  std::vector<std::string> ids;
  for (const auto& c : reg) ids.push_back(c->id);
  EXPECT_EQ(ids, (std::vector<std::string>{"kraken", "coinbase", "ibkr_flex"}));
  EXPECT_EQ(reg.find("binance"), nullptr);
  const std::string log = cap->text();
  EXPECT_NE(log.find("[connectors] binance unavailable: std::runtime_error: no libs"), std::string::npos) << log;
  EXPECT_NE(log.find("[connectors] trading212 unavailable: std::invalid_argument: CredField 'k'"), std::string::npos)
      << log;
}

}  // namespace
