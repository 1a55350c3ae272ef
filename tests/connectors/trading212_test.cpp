// The Trading 212 connector against a local fake that checks the Authorization header: host and
// header choice, the 429 waits and error texts, pacing per path on the injected clock, the history
// walk with its cursor and page links (a link that would leave the host ends the list), and the
// order, dividend and cash transaction rows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/connectors/trading212.hpp"
#include "app/core/logging.hpp"
#include "fakes/fake_t212.hpp"
#include "fakes/recording_clock.hpp"

namespace {

namespace t2 = app::connectors::trading212;
using app::connectors::ConnectorError;
using app::connectors::Json;
using qvtest::Reply;

constexpr double START = 1'715'000'000.0;  // 2024-05-06T12:53:20Z
const std::string KEY = "t212-key-0123456789";

TEST(T212Auth, HostsAndHeaders) {
  t2::set_settings({"http://127.0.0.1:1", "http://127.0.0.1:2"});
  t2::Trading212Connector c;
  for (const auto& [env, host] : std::vector<std::pair<std::string, std::string>>{
           {" Practice ", "http://127.0.0.1:2"}, {"DEMO", "http://127.0.0.1:2"}, {"live", "http://127.0.0.1:1"},
           {"paper", "http://127.0.0.1:1"}, {"", "http://127.0.0.1:1"}})
    EXPECT_EQ(c._host({{"environment", env}}), host) << env;
  EXPECT_EQ(c._host({}), "http://127.0.0.1:1");
  t2::set_settings({});
  EXPECT_EQ(t2::Trading212Connector::_auth({{"apiKey", " k "}, {"apiSecret", "   "}}), "k");
  EXPECT_EQ(t2::Trading212Connector::_auth({{"apiKey", " key "}, {"apiSecret", " s3cret "}}), "Basic a2V5OnMzY3JldA==");
}

TEST(T212Values, TimesTickersAndPageLinks) {
  const Json z("2024-05-10T00:00:00Z"), off("2024-05-10T02:00:00+02:00"), day("2024-05-10"), bad("soon");
  EXPECT_EQ(t2::_ts(&z), 1'715'299'200.0);
  EXPECT_EQ(t2::_ts(&off), 1'715'299'200.0);
  EXPECT_EQ(t2::_ts(&day), 1'715'299'200.0);
  EXPECT_EQ(t2::_ts(&bad), std::nullopt);
  EXPECT_EQ(t2::_iso(1'715'299'200.0), "2024-05-10T00:00:00Z");
  EXPECT_EQ(t2::_iso(1'715'299'200.25), "2024-05-10T00:00:00.250000Z");
  const Json back(t2::_iso(1'715'299'200.123456));
  EXPECT_DOUBLE_EQ(*t2::_ts(&back), 1'715'299'200.123456);
  EXPECT_EQ(t2::_order_when(Json{{"dateExecuted", "x"}, {"dateModified", "2024-05-10"}}), std::nullopt);
  EXPECT_EQ(t2::_order_when(Json{{"dateExecuted", nullptr}, {"dateCreated", "2024-05-10"}}), 1'715'299'200.0);

  const struct {
    Json next;
    bool taken;
  } links[] = {
      {"/api/v0/history/dividends?limit=50&cursor=17", true},
      {"@other.host/x", false},
      {"//other.host/x", false},
      {"/a//b", false},
      {"/x@other.host", false},
      {"/a\\b", false},
      {"/a\nHost: x", false},
      {"http://other.host/x", false},
      {"", false},
      {17, false},
  };
  for (const auto& l : links) EXPECT_EQ(t2::_next_page(&l.next).has_value(), l.taken) << l.next.dump();
}

TEST(T212Rows, OrdersDividendsAndTransactions) {
  t2::Trading212Connector c;
  const double ts = 1'715'299'200.0;
  const Json N = nullptr;
  const struct {
    Json order;
    Json quantity, price, amount, fee, fee_ccy;
  } orders[] = {
      {{{"id", 7}, {"ticker", "VUSAl_EQ"}, {"filledQuantity", 2}, {"filledValue", 150}, {"fillPrice", 74}},
       2.0, 75.0, -150.0, 0.0, N},
      {{{"id", 8}, {"ticker", "AAPL_US_EQ"}, {"filledQuantity", -1.5}, {"filledValue", 300},
        {"taxes", Json::array({Json{{"quantity", 0.5}}, Json{{"quantity", 0.25}}, 3})}},
       -1.5, 200.0, 299.25, 0.75, "EUR"},
      {{{"id", 9}, {"ticker", "SAPd_EQ"}, {"filledValue", 100}, {"fillPrice", 50}}, 2.0, 50.0, -100.0, 0.0, N},
      {{{"id", 10}, {"ticker", "SAPd_EQ"}, {"filledQuantity", 3}, {"fillPrice", 10}}, 3.0, 10.0, -30.0, 0.0, N},
      {{{"id", 11}, {"ticker", "SAPd_EQ"}, {"filledQuantity", 3}}, 3.0, N, N, 0.0, N},
      {{{"id", 12}, {"ticker", "SAPd_EQ"}, {"filledValue", 40}}, 0.0, N, -40.0, 0.0, N},
      {{{"id", 13}, {"ticker", "X_EQ"}, {"filledQuantity", 1}, {"filledValue", 5}, {"taxes", "lots"}},
       1.0, 5.0, -5.0, 0.0, N},
  };
  for (const auto& o : orders) {
    SCOPED_TRACE(o.order.dump());
    const Json r = c._order(o.order, ts, "EUR");
    ASSERT_TRUE(r.is_object());
    EXPECT_EQ(r["id"], "o-" + o.order["id"].dump());
    EXPECT_EQ(r["date"], "2024-05-10");
    EXPECT_EQ(r["quantity"], o.quantity);
    EXPECT_EQ(r["price"], o.price);
    EXPECT_EQ(r["amount"], o.amount);
    EXPECT_EQ(r["fee"], o.fee);
    EXPECT_EQ(r["feeCurrency"], o.fee_ccy);
    EXPECT_EQ(r["note"], o.order["ticker"]);
  }
  EXPECT_EQ(c._order(Json{{"id", 1}, {"filledQuantity", 0}}, ts, "EUR"), N) << "nothing filled";
  EXPECT_EQ(c._order(Json{{"id", 1}, {"filledQuantity", "1e308"}, {"filledValue", "1e308"},
                          {"taxes", Json::array({Json{{"quantity", "1e308"}}, Json{{"quantity", "1e308"}}})}}, ts, "EUR"),
            N);
  // Orders without an id keep apart.
  const Json a = c._order(Json{{"ticker", "SAPd_EQ"}, {"filledQuantity", 1}, {"filledValue", 5}}, ts, "EUR");
  const Json b = c._order(Json{{"ticker", "SAPd_EQ"}, {"filledQuantity", 2}, {"filledValue", 9}}, ts, "EUR");
  EXPECT_NE(a["id"], b["id"]);
  EXPECT_EQ(a["asset"], "SAP.DE");

  const Json d = c._dividend(Json{{"ticker", "NESNs_EQ"}, {"amount", "-1.5"}}, ts + 0.7, "EUR");
  EXPECT_EQ(d["id"], "d-1715299200");
  EXPECT_EQ(d["asset"], "NESN.SW");
  EXPECT_EQ(d["amount"], 1.5);
  EXPECT_EQ(c._dividend(Json{{"amount", 2}}, ts, "EUR"), N);

  const struct {
    Json tx;
    std::string type;
    double amount;
    std::string currency;
    Json note;
  } txs[] = {
      {{{"type", "deposit"}, {"amount", -10}, {"reference", "r1"}}, "deposit", 10.0, "EUR", N},
      {{{"type", "WITHDRAW"}, {"amount", 10}, {"currency", "usd"}}, "withdrawal", -10.0, "USD", N},
      {{{"type", "FEE"}, {"amount", 1}}, "fee", -1.0, "EUR", N},
      {{{"type", "INTEREST_ON_FREE_CASH"}, {"amount", -0.5}}, "interest", 0.5, "EUR", N},
      {{{"type", "TRANSFER"}, {"amount", -4}}, "transfer", -4.0, "EUR", N},
      {{{"type", "card_debit"}, {"amount", -3}}, "cash", -3.0, "EUR", "CARD_DEBIT"},
  };
  for (const auto& t : txs) {
    SCOPED_TRACE(t.tx.dump());
    const Json r = c._transaction(t.tx, ts, "eur");
    EXPECT_EQ(r["type"], t.type);
    EXPECT_EQ(r["amount"], t.amount);
    EXPECT_EQ(r["currency"], t.currency);
    EXPECT_EQ(r["note"], t.note);
    EXPECT_EQ(r["row"], "cash");
  }
  EXPECT_EQ(c._transaction(Json{{"type", "FEE"}, {"amount", 0}}, ts, "EUR"), N);
}

class T212 : public ::testing::Test {
 protected:
  T212() { app::connectors::reset_stop(); }
  qvtest::RecordingClock clock{START};
  qvtest::FakeT212 fake{KEY};
  app::connectors::Creds creds{{"apiKey", KEY}, {"environment", "live"}};
  t2::Trading212Connector conn;
};

TEST_F(T212, RateLimitWaitsAndErrors) {
  const struct {
    std::string path;
    std::vector<Reply> replies;
    std::vector<double> waits;
    std::string message;  // "" = success
  } cases[] = {
      {t2::_DIVIDENDS, {Reply::json("{}", 429).with_header("Retry-After", "3")}, {10}, ""},
      {t2::_CASH, {Reply::json("{}", 429).with_header("Retry-After", "3")}, {5}, ""},
      {t2::_INFO, {Reply::json("{}", 429).with_header("Retry-After", "3")}, {30}, ""},
      {t2::_CASH, {Reply::json("{}", 429).with_header("Retry-After", "600")}, {120}, ""},
      {t2::_CASH, {Reply::json("{}", 429).with_header("x-ratelimit-reset", std::to_string(START + 40))}, {40}, ""},
      {t2::_CASH, {Reply::json("{}", 429).with_header("x-ratelimit-reset", std::to_string(START - 40))}, {5}, ""},
      {t2::_CASH,
       std::vector<Reply>(5, Reply::json("{}", 429)),
       {5, 5, 5, 5, 5},
       "Trading 212 kept rate-limiting the sync \u2014 try again in a few minutes."},
      {t2::_CASH, {Reply::json("{}", 500)}, {}, "Trading 212 answered with HTTP 500 \u2014 try again later."},
      {t2::_CASH, {Reply::text("", 204)}, {}, "Trading 212 answered with HTTP 204 \u2014 try again later."},
      {t2::_CASH, {Reply::text("<html/>", 200, "text/html")}, {},
       "Trading 212 answered with something other than data \u2014 try again later."},
      {t2::_CASH, {Reply::json("{}", 403)}, {},
       "The key works but lacks a permission \u2014 it needs the read scopes: account, portfolio and history "
       "(orders, dividends, transactions)."},
  };
  fake.pages[t2::_DIVIDENDS] = Json::object();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.message);
    clock.clear();
    clock.set_now(START);
    for (const auto& r : c.replies) fake.script(c.path, r);
    t2::PaceState state;
    try {
      const Json body = conn._get(state, creds, c.path);
      EXPECT_EQ(c.message, "");
      EXPECT_TRUE(body.is_object());
    } catch (const ConnectorError& e) {
      EXPECT_EQ(e.what(), c.message);
      EXPECT_NE(std::string(e.kind()), "failed");
    }
    EXPECT_EQ(clock.waits(), c.waits);
  }
  // A wrong key: the fake refuses it.
  EXPECT_THROW(conn.verify({{"apiKey", "other"}}), ConnectorError);
}

TEST_F(T212, SyncWalksHistoriesPacedWithCursor) {
  fake.portfolio = Json::array({Json{{"ticker", "VUSAl_EQ"}, {"quantity", 2}, {"averagePrice", 70}},
                                Json{{"ticker", "AAPL_US_EQ"}, {"quantity", -1}, {"averagePrice", 0}},
                                Json{{"ticker", "ZERO_EQ"}, {"quantity", 0}}, Json{{"quantity", 3}}, 5});
  const std::string orders = std::string(t2::_ORDERS) + "?limit=50";
  auto order = [](int id, const std::string& when) {
    return Json{{"id", id}, {"ticker", "SAPd_EQ"}, {"filledQuantity", 1}, {"filledValue", 10}, {"dateExecuted", when}};
  };
  fake.pages[orders] = Json{{"items", Json::array({order(3, "2024-05-09T10:00:00Z"), order(2, "2024-05-08T10:00:00Z")})},
                            {"nextPagePath", "/api/v0/equity/history/orders?limit=50&cursor=2"}};
  fake.pages[std::string(t2::_ORDERS) + "?limit=50&cursor=2"] =
      Json{{"items", Json::array({order(1, "2024-05-01T00:00:00Z"), "junk"})},
           {"nextPagePath", "/api/v0/equity/history/orders?limit=50&cursor=1"}};
  // The page after a stale page is never asked for.
  fake.pages[std::string(t2::_DIVIDENDS) + "?limit=50"] = Json{{"items", Json::array()}};
  fake.pages[std::string(t2::_TRANSACTIONS) + "?limit=50"] =
      Json{{"items", Json::array({Json{{"type", "DEPOSIT"}, {"amount", 100}, {"reference", "d1"},
                                       {"dateTime", "2024-05-07T08:00:00Z"}}})},
           {"nextPagePath", "@other.host/api/v0/history/transactions"}};

  std::vector<std::pair<long, std::string>> progress;
  auto record = [&](long rows, std::string_view phase, std::optional<long>, std::optional<long>) {
    progress.emplace_back(rows, std::string(phase));
  };
  const auto r = conn.fetch(creds, Json{{"ordersUntil", "2024-05-10T00:00:00+00:00"}, {"other", 1}}, record);

  ASSERT_EQ(r.activities.size(), 4u);
  EXPECT_EQ(r.activities[0]["id"], "o-3");
  EXPECT_EQ(r.activities[2]["id"], "o-1") << "the stale page's orders are still mapped";
  EXPECT_EQ(r.activities[3]["id"], "c-d1");
  EXPECT_EQ(r.cursor, (Json{{"ordersUntil", "2024-05-10T00:00:00Z"}, {"txUntil", "2024-05-07T08:00:00Z"}}));
  EXPECT_EQ(r.balances, (std::vector<Json>{app::connectors::balance_row("EUR", 100.5)}));
  ASSERT_EQ(r.positions.size(), 2u);
  EXPECT_EQ(r.positions[0], (Json{{"asset", "VUSA.L"}, {"assetType", "equity"}, {"units", 2.0}, {"costBasis", 70.0},
                                  {"currency", "EUR"}}));
  EXPECT_EQ(r.positions[1]["costBasis"], nullptr);

  const auto log = fake.log();
  std::vector<std::string> targets;
  for (const auto& [t, at] : log) targets.push_back(t);
  EXPECT_EQ(targets, (std::vector<std::string>{t2::_INFO, t2::_CASH, t2::_PORTFOLIO, orders,
                                               std::string(t2::_ORDERS) + "?limit=50&cursor=2",
                                               std::string(t2::_DIVIDENDS) + "?limit=50",
                                               std::string(t2::_TRANSACTIONS) + "?limit=50"}))
      << "the link off the host ended the list";
  EXPECT_GE(log[4].second - log[3].second, 10.0) << "two pages of one list are 10 s apart";
  EXPECT_EQ(log[5].second, log[4].second) << "another path does not wait";
  EXPECT_EQ(clock.waits(), (std::vector<double>{10}));

  using P = std::pair<long, std::string>;
  EXPECT_EQ(progress, (std::vector<P>{{0, "reading balances"}, {0, "reading orders"}, {0, "reading orders"},
                                      {2, "reading orders"}, {3, "reading orders"}, {3, "reading dividends"},
                                      {3, "reading dividends"}, {3, "reading dividends"}, {3, "reading transactions"},
                                      {3, "reading transactions"}, {4, "reading transactions"}}));
}

TEST_F(T212, FailuresAndNoSecretShown) {
  auto cap = app::logging::capture();
  fake.info = Json{{"id", 1}};
  try {
    conn.fetch(creds, std::nullopt);
    ADD_FAILURE();
  } catch (const ConnectorError& e) {
    EXPECT_STREQ(e.what(), "Trading 212 did not report the account currency \u2014 try again later.");
    EXPECT_EQ(e.kind(), "failed");
  }
  EXPECT_EQ(fake.log().size(), 1u) << "nothing else is read";
  std::vector<std::string> texts;
  for (const Reply& reply : {Reply::json("{}", 401), Reply::close(), Reply::close(), Reply::close(), Reply::close()})
    fake.script(t2::_CASH, reply);
  for (int i = 0; i < 2; ++i) {
    try {
      conn.verify({{"apiKey", KEY}, {"apiSecret", "sekrit-value"}});
    } catch (const ConnectorError& e) {
      texts.push_back(e.what());
    }
  }
  ASSERT_EQ(texts.size(), 2u);
  texts.push_back(cap->text());
  for (const auto& t : texts)
    for (const std::string& secret : {KEY, std::string("sekrit"), t2::Trading212Connector::_auth({{"apiKey", KEY}, {"apiSecret", "sekrit-value"}})})
      EXPECT_EQ(t.find(secret), std::string::npos) << t;
}

}  // namespace
