// The Binance connector against a local fake of its REST API that checks every signature: the
// signed client's pacing, back-offs and error mapping (waits recorded, never slept), the window
// walk, Earn and margin, the row mappers, and whole sweeps with their cursor.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "app/compat/hashing.hpp"
#include "app/connectors/binance.hpp"
#include "app/core/logging.hpp"
#include "app/net/url.hpp"
#include "fakes/fake_binance.hpp"
#include "fakes/recording_clock.hpp"

namespace {

namespace bn = app::connectors::binance;
using app::connectors::ConnectorError;
using app::connectors::Json;
using qvtest::Reply;

// 2024-07-03 12:00:20 UTC: the second field 20 shows in the weight pause.
constexpr double START = 1'720'008'020.0;
constexpr std::int64_t NOW_MS = 1'720'008'020'000;

Json J(const char* text) { return Json::parse(text); }

class Binance : public ::testing::Test {
 protected:
  void SetUp() override { app::connectors::reset_stop(); }
  qvtest::RecordingClock clock{START};
  qvtest::FakeBinance fake;
  app::connectors::Creds creds{{"apiKey", "binance-key"}, {"apiSecret", "binance-secret"}};
  bn::BinanceConnector conn;

  std::vector<double> waits() const { return clock.waits_except({0.25, 0.8}); }
  // Parameter names of a recorded request, in order.
  static std::vector<std::string> names(const qvtest::RecordedRequest& r) {
    std::vector<std::string> out;
    for (const auto& [k, v] : qvtest::FakeBinance::parse_query(r.query)) out.push_back(k);
    return out;
  }
  static std::string param(const qvtest::RecordedRequest& r, const std::string& name) {
    for (const auto& [k, v] : qvtest::FakeBinance::parse_query(r.query))
      if (k == name) return v;
    return "<none>";
  }
};

TEST(BinanceSigning, KnownVectors) {
  // RFC 4231, test case 2.
  EXPECT_EQ(app::compat::hashing::hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // Binance's documented example: the form encoder writes exactly the text that is signed.
  const std::string query = app::net::encode_form({{"symbol", "LTCBTC"}, {"side", "BUY"}, {"type", "LIMIT"},
                                                   {"timeInForce", "GTC"}, {"quantity", "1"}, {"price", "0.1"},
                                                   {"recvWindow", "5000"}, {"timestamp", "1499827319559"}});
  EXPECT_EQ(query,
            "symbol=LTCBTC&side=BUY&type=LIMIT&timeInForce=GTC&quantity=1&price=0.1&recvWindow=5000&timestamp="
            "1499827319559");
  EXPECT_EQ(app::compat::hashing::hmac_sha256_hex("NhqPtmdSJYdKjVHjA7PZj4Mge3R5YNiP1e3UZjInClVN65XAbvqqM6A7H5fATj0j",
                                                  query),
            "c8db56825ae71d6d79447849e617115f4a920fa2acdcab2b053c4b2838bd6b71");
}

TEST_F(Binance, SignedAndPublicRequestsOnTheWire) {
  fake.server_time_offset_ms = 5000;
  fake.trades["BTC USDT"] = {};
  bn::State state;
  conn._get(state, "/api/v3/myTrades", creds, {{"symbol", "BTC USDT"}, {"limit", "1000"}});
  conn._get(state, "/api/v3/account", creds);
  EXPECT_EQ(fake.requests_to("/api/v3/time").size(), 1u) << "one clock reading per sweep";
  EXPECT_EQ(state.offset, 5000);
  const auto trades = fake.requests_to("/api/v3/myTrades").at(0);
  EXPECT_EQ(names(trades), (std::vector<std::string>{"symbol", "limit", "timestamp", "recvWindow", "signature"}));
  EXPECT_EQ(param(trades, "timestamp"), std::to_string(NOW_MS + 5000));
  EXPECT_TRUE(trades.query.starts_with("symbol=BTC+USDT&")) << trades.query;
  EXPECT_EQ(fake.bad_signatures(), 0);

  bn::State fresh;
  fake.add_pair("BTCUSDT", "BTC", "USDT");
  const Json info = conn._get(fresh, "/api/v3/exchangeInfo", creds, {}, false);
  EXPECT_EQ(info["symbols"].size(), 1u);
  const auto pub = fake.requests_to("/api/v3/exchangeInfo").at(0);
  EXPECT_EQ(pub.query, "");
  EXPECT_FALSE(pub.header("X-MBX-APIKEY"));
  EXPECT_FALSE(fresh.offset) << "a public request leaves the clock offset alone";

  // The clock cannot be read: offset 0, and the request still goes out.
  for (int i = 0; i < 4; ++i) fake.script("/api/v3/time", Reply::close());
  bn::State blind;
  conn._get(blind, "/api/v3/account", creds);
  EXPECT_EQ(blind.offset, 0);
  fake.script("/api/v3/time", Reply::json(R"({"serverTime": "soon"})"));
  bn::State odd;
  conn._get(odd, "/api/v3/account", creds);
  EXPECT_EQ(odd.offset, 0);
}

TEST_F(Binance, WaitsOfPacingBackOffAndWeights) {
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    std::vector<double> want_waits;
    const char* error = nullptr;
  };
  auto limited = [](int status, const char* retry_after) {
    Reply r = Reply::json(R"({"code": -1003, "msg": "Too many requests"})", status);
    if (retry_after) r.with_header("Retry-After", retry_after);
    return r;
  };
  auto weighted = [](const char* name, const char* value, const char* name2 = nullptr, const char* value2 = nullptr) {
    Reply r = Reply::json(R"({"balances": []})");
    r.with_header(name, value);
    if (name2) r.with_header(name2, value2);
    return r;
  };
  std::vector<Case> cases;
  cases.push_back({"429 with Retry-After 3 waits 15", {limited(429, "3")}, {15}});
  cases.push_back({"429 with Retry-After 120", {limited(429, "120")}, {120}});
  cases.push_back({"418 without the header", {limited(418, nullptr)}, {15}});
  cases.push_back({"a Retry-After of a day is capped", {limited(429, "86400")}, {120}});
  cases.push_back({"a date is no whole number", {limited(429, "Wed, 21 Oct 2015 07:28:00 GMT")}, {15}});
  cases.push_back({"a decimal is no whole number", {limited(429, "30.5")}, {15}});
  cases.push_back({"five 429s",
                   {limited(429, nullptr), limited(429, nullptr), limited(429, nullptr), limited(429, nullptr),
                    limited(429, nullptr)},
                   {15, 15, 15, 15, 15},
                   "unreachable: Binance kept rate-limiting the sync — try again in a few minutes."});
  cases.push_back({"IP weight 4501 waits for the next minute", {weighted("X-MBX-USED-WEIGHT-1M", "4501")}, {41}});
  cases.push_back({"IP weight 4500 does not", {weighted("X-MBX-USED-WEIGHT-1M", "4500")}, {}});
  cases.push_back({"the first weight header wins when present",
                   {weighted("X-MBX-USED-WEIGHT-1M", "0", "X-SAPI-USED-IP-WEIGHT-1M", "5000")},
                   {}});
  cases.push_back({"the SAPI IP weight stands in", {weighted("X-SAPI-USED-IP-WEIGHT-1M", "5000")}, {41}});
  cases.push_back({"account weight 135001", {weighted("X-SAPI-USED-UID-WEIGHT-1M", "135001")}, {41}});
  std::vector<Reply> dropped(20, Reply::close());
  cases.push_back({"network failures on every attempt",
                   dropped,
                   {4, 8, 12, 10, 4, 8, 12, 20, 4, 8, 12, 30, 4, 8, 12, 40, 4, 8, 12},
                   "unreachable: Could not reach Binance (ConnectionError) — nothing was changed."});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock.set_now(START);
    clock.clear();
    for (auto& r : c.replies) fake.script("/api/v3/account", r);
    bn::State state;
    state.offset = 0;
    try {
      conn._get(state, "/api/v3/account", creds);
      EXPECT_FALSE(c.error);
    } catch (const ConnectorError& e) {
      ASSERT_TRUE(c.error) << e.what();
      EXPECT_EQ(e.kind() + ": " + e.what(), c.error);
    }
    EXPECT_EQ(waits(), c.want_waits);
  }
}

TEST_F(Binance, AnswersMappedToErrors) {
  struct Case {
    const char* name;
    std::string path;
    Reply reply;
    const char* error;   // kind + ": " + text, or nullptr
    const char* result;  // the JSON returned
  };
  const Case cases[] = {
      {"401 with a JSON body", "/api/v3/account", Reply::json(R"({"code": -2015, "msg": "x"})", 401),
       "rejected: Binance rejected the API key — check both values were copied completely, and that the key is "
       "still active at Binance.",
       nullptr},
      {"a refused key on 400", "/api/v3/account", Reply::json(R"({"code": -2015, "msg": "x"})", 400),
       "rejected: Binance refused the key (code -2015): the key, its read permission, or its IP whitelist does not "
       "match — if you restricted it to trusted IPs, make sure the IP shown above is on the list.",
       nullptr},
      {"-2014 likewise", "/api/v3/account", Reply::json(R"({"code": -2014, "msg": "x"})", 200),
       "rejected: Binance refused the key (code -2014): the key, its read permission, or its IP whitelist does not "
       "match — if you restricted it to trusted IPs, make sure the IP shown above is on the list.",
       nullptr},
      {"another error code", "/api/v3/account", Reply::json(R"({"code": -1121, "msg": "x"})", 400),
       "failed: Binance error -1121: x", nullptr},
      {"an error object from exchangeInfo is handed back", "/api/v3/exchangeInfo",
       Reply::json(R"({"code": -1121, "msg": "x"})", 400), nullptr, R"({"code": -1121, "msg": "x"})"},
      {"code 0 is an error too", "/api/v3/account", Reply::json(R"({"code": 0, "msg": "m"})"),
       "failed: Binance error 0: m", nullptr},
      {"a null code is none", "/api/v3/account", Reply::json(R"({"code": null, "msg": "m"})"), nullptr,
       R"({"code": null, "msg": "m"})"},
      {"HTML 502", "/api/v3/account", Reply::text("<html>Bad gateway</html>", 502, "text/html"),
       "unreachable: Binance answered with HTTP 502 instead of data — try again later.", nullptr},
      {"200 with a list", "/api/v3/account", Reply::json("[]"), nullptr, "[]"},
      {"404 with an empty object", "/api/v3/account", Reply::json("{}", 404), nullptr, "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.script(c.path, c.reply);
    bn::State state;
    try {
      const Json got = conn._get(state, c.path, creds, {}, c.path != "/api/v3/exchangeInfo");
      ASSERT_TRUE(c.result) << got.dump();
      EXPECT_EQ(got, J(c.result));
    } catch (const ConnectorError& e) {
      ASSERT_TRUE(c.error) << e.what();
      EXPECT_EQ(e.kind() + ": " + e.what(), c.error);
    }
  }

  // -1021: the clock is read again after each of the first four, then the answer is returned.
  for (int i = 0; i < 4; ++i) fake.script("/api/v3/account", Reply::json(R"({"code": -1021, "msg": "ts"})", 400));
  bn::State state;
  const auto before = fake.requests_to("/api/v3/time").size();
  EXPECT_EQ(conn._get(state, "/api/v3/account", creds), fake.account);
  EXPECT_EQ(fake.requests_to("/api/v3/time").size() - before, 5u);
  for (int i = 0; i < 5; ++i) fake.script("/api/v3/account", Reply::json(R"({"code": -1021, "msg": "ts"})", 400));
  try {
    bn::State s2;
    conn._get(s2, "/api/v3/account", creds);
    FAIL();
  } catch (const ConnectorError& e) {
    EXPECT_EQ(e.kind() + ": " + e.what(), "unreachable: Binance error -1021: ts");
  }

  // verify: nothing on a working key, the client's error otherwise.
  EXPECT_NO_THROW(conn.verify(creds));
  app::connectors::Creds wrong = creds;
  wrong["apiSecret"] = "other";
  try {
    conn.verify(wrong);
    FAIL();
  } catch (const ConnectorError& e) {
    EXPECT_EQ(std::string(e.what()), "Binance error -1022: Signature for this request is not valid.");
  }
}

TEST(BinanceTime, DatesAndWindowCounts) {
  EXPECT_EQ(bn::_date(0), "1970-01-01");
  EXPECT_EQ(bn::_date(1499990400000), "2017-07-14");
  EXPECT_EQ(bn::_date(1499990399999), "2017-07-13");
  EXPECT_EQ(bn::_date(Json("1499990400000")), "2017-07-14");
  EXPECT_THROW(bn::_date(std::numeric_limits<std::int64_t>::max()), std::invalid_argument);
  EXPECT_THROW(bn::_date(Json(-1e300)), std::invalid_argument);
  const struct {
    std::int64_t start, end, span, want;
  } cases[] = {{0, 10, 5, 2}, {0, 11, 5, 3}, {5, 5, 5, 0}, {10, 0, 5, 0}, {0, 3, 100, 1},
               {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                std::numeric_limits<std::int64_t>::max(), 3}};
  for (const auto& c : cases) EXPECT_EQ(bn::_windows_in(c.start, c.end, c.span), c.want);
  const std::set<std::string> listed{"BTC", "ETH", "LDETH", "btc"};
  EXPECT_EQ(bn::_unwrap("LDBTC", listed), "BTC");
  EXPECT_EQ(bn::_unwrap("LDETH", listed), "LDETH");
  EXPECT_EQ(bn::_unwrap("LDXRP", listed), "LDXRP");
  EXPECT_EQ(bn::_unwrap("LD", listed), "LD");
  EXPECT_EQ(bn::_unwrap("ldbtc", listed), "ldbtc");
}

struct Want {
  const char* name;
  std::function<std::vector<Json>()> rows;
  const char* want;
};

TEST(BinanceMapping, WorkedRows) {
  const Json buy = J(R"({"id": 28457, "orderId": 1234567, "time": 1709631296123, "qty": "0.5", "quoteQty": "15000",
                         "price": "30000", "isBuyer": true, "commission": "0.0005", "commissionAsset": "BTC"})");
  Json sell = buy;
  sell["isBuyer"] = false;
  Json euro_fee = buy;
  euro_fee["commissionAsset"] = "EUR";
  euro_fee["commission"] = "1.5";
  Json usdc_fee = buy;
  usdc_fee["commissionAsset"] = "USDC";
  usdc_fee["commission"] = "2";
  Json no_order = buy;
  no_order.erase("orderId");
  no_order["commission"] = "0";
  Json zero_price = no_order;
  zero_price["price"] = "0.00000000";
  Json order_zero = no_order;
  order_zero["orderId"] = 0;
  const Want cases[] = {
      {"a buy on a stable quote, fee in the base coin", [&] { return bn::_fill("BTCUSDT", "BTC", "USDT", buy); },
       R"([{"id": "t-BTCUSDT-28457-b", "date": "2024-03-05", "ts": 1709631296.123, "row": "trade", "type": "trade",
            "asset": "BTC", "assetType": "crypto", "quantity": 0.5, "price": 30000.0, "amount": -15000.0,
            "currency": "USD", "fee": 0.0, "feeCurrency": null, "order": "t-BTCUSDT-o1234567-B-2024-03-05-b"},
           {"id": "t-BTCUSDT-28457-q", "date": "2024-03-05", "ts": 1709631296.123, "row": "trade", "type": "trade",
            "asset": "USDT", "assetType": "crypto", "quantity": -15000.0, "price": 1.0, "amount": 15000.0,
            "currency": "USD", "fee": 0.0, "feeCurrency": null, "order": "t-BTCUSDT-o1234567-B-2024-03-05-q"},
           {"id": "t-BTCUSDT-28457-f", "date": "2024-03-05", "ts": 1709631296.123, "row": "qty", "type": "trade",
            "asset": "BTC", "assetType": "crypto", "quantity": -0.0005, "price": null, "amount": null,
            "currency": null, "fee": 0.0, "feeCurrency": null, "order": "t-BTCUSDT-o1234567-B-2024-03-05-f-BTC"}])"},
      {"the same as a sell", [&] { return bn::_fill("BTCUSDT", "BTC", "USDT", sell); },
       R"([{"id": "t-BTCUSDT-28457-b", "date": "2024-03-05", "ts": 1709631296.123, "row": "trade", "type": "trade",
            "asset": "BTC", "assetType": "crypto", "quantity": -0.5, "price": 30000.0, "amount": 15000.0,
            "currency": "USD", "fee": 0.0, "feeCurrency": null, "order": "t-BTCUSDT-o1234567-S-2024-03-05-b"},
           {"id": "t-BTCUSDT-28457-q", "date": "2024-03-05", "ts": 1709631296.123, "row": "trade", "type": "trade",
            "asset": "USDT", "assetType": "crypto", "quantity": 15000.0, "price": 1.0, "amount": -15000.0,
            "currency": "USD", "fee": 0.0, "feeCurrency": null, "order": "t-BTCUSDT-o1234567-S-2024-03-05-q"},
           {"id": "t-BTCUSDT-28457-f", "date": "2024-03-05", "ts": 1709631296.123, "row": "qty", "type": "trade",
            "asset": "BTC", "assetType": "crypto", "quantity": -0.0005, "price": null, "amount": null,
            "currency": null, "fee": 0.0, "feeCurrency": null, "order": "t-BTCUSDT-o1234567-S-2024-03-05-f-BTC"}])"},
      {"a fiat quote, fee in euros", [&] { return bn::_fill("BTCEUR", "BTC", "EUR", euro_fee); },
       R"([{"id": "t-BTCEUR-28457-b", "date": "2024-03-05", "ts": 1709631296.123, "row": "trade", "type": "trade",
            "asset": "BTC", "assetType": "crypto", "quantity": 0.5, "price": 30000.0, "amount": -15000.0,
            "currency": "EUR", "fee": 0.0, "feeCurrency": null, "order": "t-BTCEUR-o1234567-B-2024-03-05-b"},
           {"id": "t-BTCEUR-28457-q", "date": "2024-03-05", "ts": 1709631296.123, "row": "cash", "type": "trade",
            "asset": "EUR", "assetType": "cash", "quantity": 0.0, "price": null, "amount": -15000.0,
            "currency": "EUR", "fee": 0.0, "feeCurrency": null, "order": "t-BTCEUR-o1234567-B-2024-03-05-q"},
           {"id": "t-BTCEUR-28457-f", "date": "2024-03-05", "ts": 1709631296.123, "row": "cash", "type": "fee",
            "asset": "EUR", "assetType": "cash", "quantity": 0.0, "price": null, "amount": -1.5,
            "currency": "EUR", "fee": 1.5, "feeCurrency": "EUR", "order": "t-BTCEUR-o1234567-B-2024-03-05-f-EUR"}])"},
      {"a fiat base, fee in a stable coin", [&] { return bn::_fill("EURUSDT", "EUR", "USDT", usdc_fee); },
       R"([{"id": "t-EURUSDT-28457-b", "date": "2024-03-05", "ts": 1709631296.123, "row": "cash", "type": "trade",
            "asset": "EUR", "assetType": "cash", "quantity": 0.0, "price": null, "amount": 0.5,
            "currency": "EUR", "fee": 0.0, "feeCurrency": null, "order": "t-EURUSDT-o1234567-B-2024-03-05-b"},
           {"id": "t-EURUSDT-28457-q", "date": "2024-03-05", "ts": 1709631296.123, "row": "trade", "type": "trade",
            "asset": "USDT", "assetType": "crypto", "quantity": -15000.0, "price": 1.0, "amount": 15000.0,
            "currency": "USD", "fee": 0.0, "feeCurrency": null, "order": "t-EURUSDT-o1234567-B-2024-03-05-q"},
           {"id": "t-EURUSDT-28457-f", "date": "2024-03-05", "ts": 1709631296.123, "row": "trade", "type": "trade",
            "asset": "USDC", "assetType": "crypto", "quantity": -2.0, "price": 1.0, "amount": null,
            "currency": "USD", "fee": 0.0, "feeCurrency": null, "extra": {"feeAmt": 2.0, "feeCcy": "USD"},
            "order": "t-EURUSDT-o1234567-B-2024-03-05-f-USDC"}])"},
      {"two coins, no order, no fee", [&] { return bn::_fill("ETHBTC", "ETH", "BTC", no_order); },
       R"([{"id": "t-ETHBTC-28457-b", "date": "2024-03-05", "ts": 1709631296.123, "row": "trade", "type": "trade",
            "asset": "ETH", "assetType": "crypto", "quantity": 0.5, "price": null, "amount": null,
            "currency": null, "fee": 0.0, "feeCurrency": null, "extra": {"qAsset": "BTC", "qQty": -15000.0}},
           {"id": "t-ETHBTC-28457-q", "date": "2024-03-05", "ts": 1709631296.123, "row": "trade", "type": "trade",
            "asset": "BTC", "assetType": "crypto", "quantity": -15000.0, "price": null, "amount": null,
            "currency": null, "fee": 0.0, "feeCurrency": null, "extra": {"qAsset": "BTC", "qQty": 15000.0}}])"},
      {"a price of zero keeps the rows without a price", [&] { return bn::_fill("BTCEUR", "BTC", "EUR", zero_price); },
       R"([{"id": "t-BTCEUR-28457-b", "date": "2024-03-05", "ts": 1709631296.123, "row": "trade", "type": "trade",
            "asset": "BTC", "assetType": "crypto", "quantity": 0.5, "price": null, "amount": -15000.0,
            "currency": "EUR", "fee": 0.0, "feeCurrency": null},
           {"id": "t-BTCEUR-28457-q", "date": "2024-03-05", "ts": 1709631296.123, "row": "cash", "type": "trade",
            "asset": "EUR", "assetType": "cash", "quantity": 0.0, "price": null, "amount": -15000.0,
            "currency": "EUR", "fee": 0.0, "feeCurrency": null}])"},
      {"an order id of 0 still makes the key", [&] { return std::vector<Json>{bn::_fill("BTCEUR", "BTC", "EUR", order_zero).at(0)}; },
       R"([{"id": "t-BTCEUR-28457-b", "date": "2024-03-05", "ts": 1709631296.123, "row": "trade", "type": "trade",
            "asset": "BTC", "assetType": "crypto", "quantity": 0.5, "price": 30000.0, "amount": -15000.0,
            "currency": "EUR", "fee": 0.0, "feeCurrency": null, "order": "t-BTCEUR-o0-B-2024-03-05-b"}])"},
      {"fiat into a coin", [] { return bn::_convert(J(R"({"quoteId": "q1", "createTime": 1709631296000,
           "fromAsset": "EUR", "fromAmount": "100", "toAsset": "BTC", "toAmount": "0.5"})")); },
       R"([{"id": "cv-q1-cash", "date": "2024-03-05", "ts": 1709631296.0, "row": "cash", "type": "convert",
            "asset": "EUR", "assetType": "cash", "quantity": 0.0, "price": null, "amount": -100.0, "currency": "EUR",
            "fee": 0.0, "feeCurrency": null},
           {"id": "cv-q1-c", "date": "2024-03-05", "ts": 1709631296.0, "row": "trade", "type": "convert",
            "asset": "BTC", "assetType": "crypto", "quantity": 0.5, "price": 200.0, "amount": -100.0,
            "currency": "EUR", "fee": 0.0, "feeCurrency": null}])"},
      {"a coin into fiat, id from the order", [] { return bn::_convert(J(R"({"orderId": 77, "createTime": 1709631296000,
           "fromAsset": "BTC", "fromAmount": "0.5", "toAsset": "EUR", "toAmount": "100"})")); },
       R"([{"id": "cv-77-cash", "date": "2024-03-05", "ts": 1709631296.0, "row": "cash", "type": "convert",
            "asset": "EUR", "assetType": "cash", "quantity": 0.0, "price": null, "amount": 100.0, "currency": "EUR",
            "fee": 0.0, "feeCurrency": null},
           {"id": "cv-77-c", "date": "2024-03-05", "ts": 1709631296.0, "row": "trade", "type": "convert",
            "asset": "BTC", "assetType": "crypto", "quantity": -0.5, "price": 200.0, "amount": 100.0,
            "currency": "EUR", "fee": 0.0, "feeCurrency": null}])"},
      {"a stable coin into a coin", [] { return bn::_convert(J(R"({"createTime": 1709631296000,
           "fromAsset": "USDT", "fromAmount": "100", "toAsset": "BTC", "toAmount": "0.5"})")); },
       R"([{"id": "cv-1709631296000-s", "date": "2024-03-05", "ts": 1709631296.0, "row": "trade", "type": "convert",
            "asset": "USDT", "assetType": "crypto", "quantity": -100.0, "price": 1.0, "amount": 100.0,
            "currency": "USD", "fee": 0.0, "feeCurrency": null},
           {"id": "cv-1709631296000-c", "date": "2024-03-05", "ts": 1709631296.0, "row": "trade", "type": "convert",
            "asset": "BTC", "assetType": "crypto", "quantity": 0.5, "price": 200.0, "amount": -100.0,
            "currency": "USD", "fee": 0.0, "feeCurrency": null}])"},
      {"a swap of two coins", [] { return bn::_convert(J(R"({"quoteId": "s", "createTime": 1709631296000,
           "fromAsset": "ETH", "fromAmount": "2", "toAsset": "BTC", "toAmount": "0.1"})")); },
       R"([{"id": "cv-s-f", "date": "2024-03-05", "ts": 1709631296.0, "row": "qty", "type": "convert",
            "asset": "ETH", "assetType": "crypto", "quantity": -2.0, "price": null, "amount": null,
            "currency": null, "fee": 0.0, "feeCurrency": null, "extra": {"qAsset": "BTC", "qQty": 0.1}},
           {"id": "cv-s-t", "date": "2024-03-05", "ts": 1709631296.0, "row": "qty", "type": "convert",
            "asset": "BTC", "assetType": "crypto", "quantity": 0.1, "price": null, "amount": null,
            "currency": null, "fee": 0.0, "feeCurrency": null, "extra": {"qAsset": "ETH", "qQty": -2.0}}])"},
      {"a deposit of euros and of a coin", [] { return std::vector<Json>{bn::_move("dep-x-EUR", 1709631296123, "deposit", "EUR", 50),
                                                                           bn::_move("dv-1-BTC", 0, "reward", "BTC", 0.1)}; },
       R"([{"id": "dep-x-EUR", "date": "2024-03-05", "ts": 1709631296.123, "row": "cash", "type": "deposit",
            "asset": "EUR", "assetType": "cash", "quantity": 0.0, "price": null, "amount": 50.0, "currency": "EUR",
            "fee": 0.0, "feeCurrency": null},
           {"id": "dv-1-BTC", "date": "1970-01-01", "ts": 0.0, "row": "qty", "type": "reward",
            "asset": "BTC", "assetType": "crypto", "quantity": 0.1, "price": null, "amount": null, "currency": null,
            "fee": 0.0, "feeCurrency": null}])"},
      {"unreadable or hostile fills and converts give nothing",
       [] {
         std::vector<Json> out;
         for (const char* f : {R"({"time": "x", "qty": "1", "quoteQty": "1", "price": "1"})",
                               R"({"time": 1, "qty": "nan", "quoteQty": "1", "price": "1"})",
                               R"({"time": 1, "qty": "1", "quoteQty": "1e400", "price": "1"})",
                               R"({"time": 1, "qty": [1], "quoteQty": "1", "price": "1"})", R"([1, 2])"})
           for (auto& r : bn::_fill("BTCEUR", "BTC", "EUR", J(f))) out.push_back(r);
         for (const char* c : {R"({"createTime": 1, "fromAsset": "EUR", "fromAmount": "0", "toAsset": "BTC", "toAmount": "1"})",
                               R"({"createTime": 1, "fromAsset": "EUR", "fromAmount": "1", "toAsset": "", "toAmount": "1"})",
                               R"({"createTime": 1, "fromAsset": "EUR", "fromAmount": "1e300", "toAsset": "BTC", "toAmount": "1e-300"})",
                               R"({"createTime": "soon", "fromAsset": "EUR", "fromAmount": "1", "toAsset": "BTC", "toAmount": "1"})"})
           for (auto& r : bn::_convert(J(c))) out.push_back(r);
         return out;
       },
       "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Json(c.rows()), J(c.want)) << Json(c.rows()).dump(1);
  }
  Json bad_fee = buy;
  bad_fee["commission"] = "abc";
  EXPECT_THROW(bn::_fill("BTCEUR", "BTC", "EUR", bad_fee), std::invalid_argument);
  bad_fee["commission"] = "inf";
  EXPECT_THROW(bn::_fill("BTCEUR", "BTC", "EUR", bad_fee), std::invalid_argument);
}

TEST_F(Binance, WindowWalk) {
  const std::string path = "/sapi/v1/capital/deposit/hisrec";
  fake.history[path] = {{1, J(R"({"n": 1})")}, {6, J(R"({"n": 6})")}, {10, J(R"({"n": 10})")}, {11, J(R"({"n": 11})")}};
  auto walk = [&](std::int64_t start, std::int64_t end, int stop_after = -1) {
    fake.requests();  // (recorded per test)
    std::vector<std::string> seen;
    int ticks = 0;
    bn::State state;
    conn._windows(state, creds, path, start, end, 5, std::nullopt, 1000, [&] { seen.push_back("tick"); ++ticks; },
                  [&](const Json& row) {
                    seen.push_back(row["n"].dump());
                    return stop_after < 0 || static_cast<int>(seen.size()) < stop_after;
                  });
    return seen;
  };
  auto windows = [&] {
    std::vector<std::string> out;
    for (const auto& r : fake.requests_to(path)) out.push_back(param(r, "startTime") + ".." + param(r, "endTime"));
    return out;
  };
  EXPECT_EQ(walk(0, 10), (std::vector<std::string>{"tick", "1", "tick", "6"}));
  EXPECT_EQ(windows(), (std::vector<std::string>{"0..4", "5..9"}));
  const auto paused = clock.waits();
  EXPECT_EQ(std::count(paused.begin(), paused.end(), 0.8), 2);
  EXPECT_EQ(walk(0, 11), (std::vector<std::string>{"tick", "1", "tick", "6", "tick", "10", "11"}));
  EXPECT_EQ(walk(5, 5), (std::vector<std::string>{}));
  const auto before = fake.requests_to(path).size();
  EXPECT_EQ(walk(0, 11, 2), (std::vector<std::string>{"tick", "1"}));
  EXPECT_EQ(fake.requests_to(path).size() - before, 1u) << "a consumer that stops asks for nothing more";

  // A failure in the third window reaches the consumer after the rows of the first two.
  fake.script(path, Reply::json(R"([{"n": 1}, "text", 5])"));
  fake.script(path, Reply::json(R"({"rows": []})"));
  fake.script(path, Reply::json(R"({"code": -1, "msg": "boom"})", 400));
  std::vector<std::string> got;
  bn::State state;
  EXPECT_THROW(conn._windows(state, creds, path, 0, 100, 5, std::nullopt, 1000, nullptr,
                             [&](const Json& row) {
                               got.push_back(row["n"].dump());
                               return true;
                             }),
               ConnectorError);
  EXPECT_EQ(got, (std::vector<std::string>{"1"}));
}

TEST_F(Binance, EarnMarginAndCarryOver) {
  for (int i = 0; i < 140; ++i)
    fake.flexible.push_back(Json{{"asset", i % 2 ? "BTC" : "ETH"}, {"totalAmount", "0.5"}});
  fake.flexible.push_back(J(R"({"asset": "DOT", "totalAmount": "0"})"));
  fake.flexible.push_back(J(R"({"totalAmount": "1"})"));
  fake.flexible.push_back(J(R"({"asset": "ADA", "totalAmount": "inf"})"));
  fake.script("/sapi/v1/simple-earn/locked/position", Reply::json(R"({"code": -2015, "msg": "no"})", 400));
  bn::State state;
  const bn::EarnReading earn = conn._earn(state, creds);
  ASSERT_TRUE(earn.flexible);
  EXPECT_EQ(*earn.flexible, (bn::Amounts{{"ETH", 35.0}, {"BTC", 35.0}}));
  EXPECT_FALSE(earn.locked);
  EXPECT_EQ(fake.requests_to("/sapi/v1/simple-earn/flexible/position").size(), 2u);

  // Page 2 fails: page 1 still counts as a reading.
  fake.script("/sapi/v1/simple-earn/flexible/position", Reply::json(Json{{"rows", Json(std::vector<Json>(100, J(R"({"asset": "BTC", "totalAmount": "1"})")))}}.dump()));
  fake.script("/sapi/v1/simple-earn/flexible/position", Reply::text("<html/>", 502, "text/html"));
  EXPECT_EQ(*conn._earn(state, creds).flexible, (bn::Amounts{{"BTC", 100.0}}));

  fake.margin = J(R"({"userAssets": [{"asset": "BTC", "netAsset": "-0.2"}, {"asset": "ETH", "netAsset": "1"},
                                      {"asset": "ETH", "netAsset": 0.5}, {"asset": "X", "netAsset": "nan"}, 7]})");
  EXPECT_EQ(*conn._margin(state, creds), (bn::Amounts{{"BTC", -0.2}, {"ETH", 1.5}}));
  fake.script("/sapi/v1/margin/account", Reply::json(R"({"code": -2015, "msg": "no"})", 400));
  EXPECT_FALSE(conn._margin(state, creds));

  const std::int64_t now = NOW_MS;
  auto carried = [&](std::int64_t at, const char* units = R"({"DOT": 3, "BAD": "abc"})") {
    return Json{{"locked", Json{{"units", J(units)}, {"at", at}}}};
  };
  const bn::EarnReading flex_only{bn::Amounts{{"BTC", 1.0}}, std::nullopt};
  struct Case {
    const char* name;
    bn::EarnReading fresh;
    Json carried;
    std::optional<bn::Amounts> merged;
    const char* record;
  };
  const std::string at23 = std::to_string(now - 23 * 3600 * 1000);
  const std::string at24 = std::to_string(now - bn::_DAY_MS);
  const Case cases[] = {
      {"carried 23 hours", flex_only, carried(now - 23 * 3600 * 1000), bn::Amounts{{"BTC", 1.0}, {"DOT", 3.0}},
       nullptr},
      {"carried exactly 24 hours", flex_only, carried(now - bn::_DAY_MS), bn::Amounts{{"BTC", 1.0}, {"DOT", 3.0}},
       nullptr},
      {"carried 24 hours and 1 ms", flex_only, carried(now - bn::_DAY_MS - 1), bn::Amounts{{"BTC", 1.0}}, nullptr},
      {"both fresh and empty", {bn::Amounts{}, bn::Amounts{}}, Json(), bn::Amounts{}, nullptr},
      {"nothing read and nothing usable", {}, Json("junk"), std::nullopt, "{}"},
      {"a carried time that is not finite", {},
       Json{{"locked", Json{{"units", Json{{"A", 1}}}, {"at", std::numeric_limits<double>::infinity()}}}},
       std::nullopt, "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [merged, record] = bn::_merge_earn(c.fresh, c.carried, now);
    EXPECT_EQ(merged, c.merged);
    if (c.record) {
      EXPECT_EQ(record, J(c.record));
    }
  }
  EXPECT_EQ(bn::_merge_earn(flex_only, carried(now - 23 * 3600 * 1000), now).second,
            J((R"({"flexible": {"units": {"BTC": 1.0}, "at": )" + std::to_string(now) +
               R"(}, "locked": {"units": {"DOT": 3.0}, "at": )" + at23 + "}}")
                  .c_str()));
  EXPECT_EQ(bn::_merge_earn({bn::Amounts{}, bn::Amounts{}}, Json(), now).second,
            J((R"({"flexible": {"units": {}, "at": )" + std::to_string(now) + R"(}, "locked": {"units": {}, "at": )" +
               std::to_string(now) + "}}")
                  .c_str()));
}

// ---- whole sweeps ------------------------------------------------------------------------------

class BinanceSweep : public Binance {
 protected:
  void SetUp() override {
    Binance::SetUp();
    fake.add_pair("BTCUSDT", "BTC", "USDT");
    fake.add_pair("ETHBTC", "ETH", "BTC");
    fake.add_pair("XRPEUR", "XRP", "EUR");
    fake.account = J(R"({"balances": [
        {"asset": "BTC", "free": "1.0", "locked": "0.5"}, {"asset": "USDT", "free": "100", "locked": "0"},
        {"asset": "EUR", "free": "50", "locked": 0}, {"asset": "LDETH", "free": "2", "locked": "0"},
        {"asset": "ZERO", "free": "0", "locked": "0"}, {"asset": "BAD", "free": "abc", "locked": "1"},
        {"asset": "HUGE", "free": "1e400", "locked": "0"}, {"asset": "ODD", "free": {"v": 1}, "locked": "1"}, 42]})");
    fake.history["/sapi/v1/capital/deposit/hisrec"] = {
        {NOW_MS - 10 * bn::_DAY_MS, J(R"({"status": 1, "coin": "BTC", "insertTime": 1719144020000, "amount": "0.25"})")},
        {NOW_MS - 9 * bn::_DAY_MS, J(R"({"status": 0, "coin": "BTC", "insertTime": 1719230420000, "amount": "9"})")}};
    fake.history["/sapi/v1/capital/withdraw/history"] = {
        {NOW_MS - 8 * bn::_DAY_MS, J(R"({"status": 6, "id": "w1", "coin": "USDT", "amount": "1.5",
                                          "transactionFee": "0.0005", "completeTime": "2024-06-25 03:04:05"})")},
        {NOW_MS - 7 * bn::_DAY_MS, J(R"({"status": 4, "id": "w2", "coin": "USDT", "amount": "1"})")}};
    fake.history["/sapi/v1/asset/assetDividend"] = {
        {NOW_MS - 6 * bn::_DAY_MS, J(R"({"asset": "USDT", "divTime": 1719489620000, "amount": "0.01", "tranId": 99,
                                          "enInfo": "Launchpool"})")},
        {NOW_MS - 6 * bn::_DAY_MS, J(R"({"asset": "USDT", "divTime": 1719489620000, "amount": "0"})")}};
    fake.trades["BTCUSDT"] = {
        J(R"({"id": 5, "orderId": 1, "time": 1719489620000, "qty": "0.1", "quoteQty": "6000", "price": "60000",
              "isBuyer": true, "commission": "0", "commissionAsset": "BNB"})"),
        J(R"({"id": 6, "orderId": 2, "time": 1719489621000, "qty": "0.1", "quoteQty": "6100", "price": "61000",
              "isBuyer": false, "commission": "0", "commissionAsset": "BNB"})")};
  }

  struct Call {
    long rows;
    std::string phase;
    std::optional<long> done, total;
  };
  app::connectors::FetchResult run(const std::optional<Json>& cursor, double start = START) {
    clock.set_now(start);
    calls.clear();
    return conn.fetch(creds, cursor, [&](long rows, std::string_view phase, std::optional<long> done,
                                         std::optional<long> total) {
      calls.push_back({rows, std::string(phase), done, total});
    });
  }
  std::vector<std::string> trade_requests() {
    std::vector<std::string> out;
    for (const auto& r : fake.requests_to("/api/v3/myTrades")) out.push_back(param(r, "symbol") + "@" + param(r, "fromId"));
    fake_trades_seen += out.size();
    return out;
  }
  std::vector<Call> calls;
  std::size_t fake_trades_seen = 0;
};

TEST_F(BinanceSweep, FirstSyncThenIncremental) {
  const auto first = run(std::nullopt);
  EXPECT_EQ(fake.bad_signatures(), 0);
  // Every history from its epoch, every pair whose two assets are held from id 0 (XRP is not held).
  EXPECT_EQ(param(fake.requests_to("/sapi/v1/capital/deposit/hisrec").at(0), "startTime"), "1499990400000");
  EXPECT_EQ(param(fake.requests_to("/sapi/v1/convert/tradeFlow").at(0), "startTime"), "1572566400000");
  EXPECT_EQ(param(fake.requests_to("/sapi/v1/asset/assetDividend").at(0), "limit"), "500");
  EXPECT_EQ(trade_requests(), (std::vector<std::string>{"BTCUSDT@0", "ETHBTC@0"}));

  const std::string end = std::to_string(NOW_MS - bn::_DAY_MS);
  EXPECT_EQ(first.cursor, J((R"({"symbols": {"BTCUSDT": 6}, "balances": {"BTC": 1.5, "USDT": 100.0, "EUR": 50.0,
      "ETH": 2.0}, "earn": {"flexible": {"units": {}, "at": )" + std::to_string(NOW_MS) +
                             R"(}, "locked": {"units": {}, "at": )" + std::to_string(NOW_MS) +
                             R"(}}, "assets": ["BTC", "ETH", "EUR", "USDT"], "tradeRev": 2, "depositEnd": )" + end +
                             R"(, "withdrawEnd": )" + end + R"(, "convertEnd": )" + end + R"(, "dividendEnd": )" + end + "}")
                                .c_str()))
      << first.cursor.dump();
  EXPECT_EQ(Json(first.balances), J(R"([{"currency": "EUR", "cash": 50.0}])"));
  EXPECT_EQ(Json(first.positions), J(R"([
      {"asset": "BTC", "assetType": "crypto", "units": 1.5, "costBasis": null, "currency": null},
      {"asset": "ETH", "assetType": "crypto", "units": 2.0, "costBasis": null, "currency": null},
      {"asset": "USDT", "assetType": "crypto", "units": 100.0, "costBasis": null, "currency": null}])"));
  std::vector<std::string> ids;
  for (const auto& a : first.activities) ids.push_back(a["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"dep-1719144020000-BTC", "wd-w1-USDT", "dv-99-USDT", "t-BTCUSDT-5-b",
                                           "t-BTCUSDT-5-q", "t-BTCUSDT-6-b", "t-BTCUSDT-6-q"}));
  EXPECT_DOUBLE_EQ(first.activities[1]["quantity"].get<double>(), -1.5005);
  EXPECT_EQ(first.activities[1]["ts"], 1719284645.0);
  EXPECT_EQ(first.activities[2]["note"], "Launchpool");

  // Progress: balances, the window count, one tick per window, then the pairs.
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front().phase, "reading balances");
  EXPECT_FALSE(calls.front().done);
  const long windows = static_cast<long>(bn::_windows_in(bn::_CAPITAL_EPOCH, NOW_MS, bn::_CAPITAL_WINDOW) * 3 +
                                         bn::_windows_in(bn::_CONVERT_EPOCH, NOW_MS, bn::_CONVERT_WINDOW));
  const auto transfers = std::count_if(calls.begin(), calls.end(), [](auto& c) { return c.phase == "reading transfers"; });
  EXPECT_EQ(transfers, windows + 1);
  EXPECT_EQ(calls.back().phase, "scanning pairs");
  EXPECT_EQ(calls.back().done, 2);
  EXPECT_EQ(calls.back().total, 2);

  // Incremental: a day of overlap, the known pair resumes after its newest id, ETHBTC is left
  // alone while neither of its assets moved; one window per history.
  fake.trades["BTCUSDT"].push_back(J(R"({"id": 7, "time": 1719489622000, "qty": "0.1", "quoteQty": "6100",
                                         "price": "61000", "isBuyer": true, "commission": "0"})"));
  fake.clear_requests();
  Json cursor = first.cursor;
  cursor["junk"] = true;
  const auto second = run(cursor, START + 3600);
  EXPECT_EQ(trade_requests(), (std::vector<std::string>{"BTCUSDT@7"}));
  EXPECT_EQ(param(fake.requests_to("/sapi/v1/capital/deposit/hisrec").at(0), "startTime"), end);
  EXPECT_EQ(fake.requests_to("/sapi/v1/capital/deposit/hisrec").size(), 1u);
  EXPECT_FALSE(second.cursor.contains("junk"));
  EXPECT_EQ(second.cursor["symbols"], J(R"({"BTCUSDT": 7})"));

  // A moved ETH total brings ETHBTC in, from id 0.
  fake.account["balances"][3]["free"] = "3";
  fake.clear_requests();
  run(second.cursor);
  EXPECT_EQ(trade_requests(), (std::vector<std::string>{"BTCUSDT@8", "ETHBTC@0"}));

  // An older mapping revision sweeps everything again.
  Json old = second.cursor;
  old["tradeRev"] = 1;
  fake.clear_requests();
  run(old);
  EXPECT_EQ(trade_requests(), (std::vector<std::string>{"BTCUSDT@0", "ETHBTC@0"}));
}

TEST_F(BinanceSweep, PagesErrorsOfAPairAndRateLimits) {
  std::vector<Json> many;
  for (int id = 4001; id <= 5000; ++id)
    many.push_back(Json{{"id", id}, {"time", 1719489620000}, {"qty", "1"}, {"quoteQty", "1"}, {"price", "1"},
                        {"isBuyer", true}, {"commission", "0"}});
  fake.trades["BTCUSDT"] = many;
  // ETHBTC answers with an error of the exchange: that pair ends, the sweep goes on.
  fake.add_pair("ADAETH", "ADA", "ETH");
  fake.account["balances"].push_back(J(R"({"asset": "ADA", "free": "1", "locked": "0"})"));
  fake.script("/api/v3/myTrades", Reply::json(R"({"code": -1121, "msg": "Invalid symbol."})", 400));
  const auto r = run(std::nullopt);
  EXPECT_EQ(trade_requests(), (std::vector<std::string>{"ADAETH@0", "BTCUSDT@0", "BTCUSDT@5001", "ETHBTC@0"}));
  EXPECT_EQ(r.cursor["symbols"], J(R"({"BTCUSDT": 5000})"));
  EXPECT_EQ(calls.back().done, 3);

  // A rate limit that outlasts the retries ends the whole fetch.
  fake.clear_requests();
  for (int i = 0; i < 5; ++i) fake.script("/api/v3/myTrades", Reply::json("{}", 429));
  try {
    run(std::nullopt);
    FAIL();
  } catch (const ConnectorError& e) {
    EXPECT_STREQ(e.what(), "Binance kept rate-limiting the sync — try again in a few minutes.");
  }
}

TEST_F(BinanceSweep, EarnReceiptsAndCarryAcrossSweeps) {
  // LDETH unwraps to ETH; while Earn reports ETH the receipt is not counted twice.
  fake.flexible = {J(R"({"asset": "ETH", "totalAmount": "2"})")};
  fake.margin = J(R"({"userAssets": [{"asset": "SOL", "netAsset": "-0.2"}]})");
  auto r = run(std::nullopt);
  EXPECT_EQ(r.cursor["balances"]["ETH"], 2.0);
  EXPECT_EQ(r.cursor["balances"]["SOL"], -0.2);

  // The locked product fails now: its reading of exactly a day ago still counts, a millisecond
  // older does not.
  for (const auto& [age, counts] : {std::pair{bn::_DAY_MS, true}, std::pair{bn::_DAY_MS + 1, false}}) {
    Json cursor = r.cursor;
    cursor["earn"]["locked"] = Json{{"units", {{"DOT", 3.0}}}, {"at", NOW_MS - age}};
    fake.script("/sapi/v1/simple-earn/locked/position", Reply::json(R"({"code": -1, "msg": "down"})", 400));
    const auto next = run(cursor);
    EXPECT_EQ(next.cursor["balances"].contains("DOT"), counts) << age;
    EXPECT_EQ(next.cursor["earn"].contains("locked"), counts) << age;
    if (counts) {
      EXPECT_EQ(next.cursor["earn"]["locked"]["at"], NOW_MS - age);
    }
  }
}

TEST_F(BinanceSweep, HostileValuesAreRefusedNeverGuessed) {
  // Where the sweep has no rule for an unreadable value, the sync fails as unexpected.
  const struct {
    const char* name;
    std::function<void(qvtest::FakeBinance&, Json&)> spoil;
  } cases[] = {
      {"a deposit amount that is not finite",
       [](auto& f, Json&) {
         f.history["/sapi/v1/capital/deposit/hisrec"][0].second["amount"] = "inf";
       }},
      {"a deposit status that is no number",
       [](auto& f, Json&) { f.history["/sapi/v1/capital/deposit/hisrec"][0].second["status"] = "done"; }},
      {"a commission that is no number", [](auto& f, Json&) { f.trades["BTCUSDT"][0]["commission"] = "abc"; }},
      {"a withdrawal whose amount and fee overflow",
       [](auto& f, Json&) {
         auto& w = f.history["/sapi/v1/capital/withdraw/history"][0].second;
         w["amount"] = "1e308";
         w["transactionFee"] = "1e308";
       }},
      {"a stored pair id that is no number", [](auto&, Json& cursor) { cursor = J(R"({"tradeRev": 2, "symbols": {"BTCUSDT": "x"}})"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto history = fake.history;
    const auto trades = fake.trades;
    Json cursor = Json::object();
    c.spoil(fake, cursor);
    EXPECT_THROW(conn.fetch(creds, cursor), std::invalid_argument);
    fake.history = history;
    fake.trades = trades;
  }
}

TEST_F(Binance, NoSecretInErrorsOrLogs) {
  auto cap = app::logging::capture();
  std::vector<std::string> texts;
  for (const Reply& reply : {Reply::json(R"({"code": -2015, "msg": "k"})", 400), Reply::json("{}", 401),
                             Reply::text("<html/>", 502, "text/html"), Reply::json(R"({"code": -1, "msg": "m"})", 400)}) {
    fake.script("/api/v3/account", reply);
    try {
      conn.verify(creds);
    } catch (const ConnectorError& e) {
      texts.push_back(e.what());
    }
  }
  for (int i = 0; i < 20; ++i) fake.script("/api/v3/account", Reply::close());
  try {
    conn.verify(creds);
  } catch (const ConnectorError& e) {
    texts.push_back(e.what());
  }
  texts.push_back(cap->text());
  const std::string signature = param(fake.requests_to("/api/v3/account").at(0), "signature");
  for (const auto& t : texts)
    for (const std::string& secret : {std::string("binance-key"), std::string("binance-secret"), signature})
      EXPECT_EQ(t.find(secret), std::string::npos) << t;
}

}  // namespace
