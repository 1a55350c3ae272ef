// The Coinmate connector against a local fake that recomputes every signature and refuses a nonce
// not above the last: the process-wide nonce, the error rules with their shared repeats, the trade
// and transfer rows, history paging with its cursor, and the balances.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "app/connectors/coinmate.hpp"
#include "app/core/logging.hpp"
#include "fakes/fake_coinmate.hpp"
#include "fakes/fake_kraken.hpp"
#include "fakes/recording_clock.hpp"

namespace {

namespace cm = app::connectors::coinmate;
using app::connectors::ConnectorError;
using app::connectors::Json;
using qvtest::Reply;

constexpr double START = 1'704'164'645.0;
const std::string CLIENT = "12345", PUB = "pub-key-abc", PRIV = "priv-secret-xyz";

TEST(CoinmateNonce, UniqueAndIncreasingAcrossThreads) {
  qvtest::RecordingClock clock(START);
  const long long a = std::stoll(cm::_nonce()), b = std::stoll(cm::_nonce());
  EXPECT_EQ(b, a + 1) << "same millisecond";
  clock.set_now(START - 100);
  EXPECT_EQ(std::stoll(cm::_nonce()), b + 1) << "the clock stepped back";
  std::vector<std::vector<long long>> got(8);
  std::vector<std::thread> threads;
  for (auto& g : got)
    threads.emplace_back([&g] {
      for (int i = 0; i < 500; ++i) g.push_back(std::stoll(cm::_nonce()));
    });
  for (auto& t : threads) t.join();
  std::set<long long> all;
  for (const auto& g : got) {
    EXPECT_TRUE(std::is_sorted(g.begin(), g.end()));
    all.insert(g.begin(), g.end());
  }
  EXPECT_EQ(all.size(), 4000u);
}

TEST(CoinmateRows, TradesAndTransfers) {
  cm::CoinmateConnector c;
  const Json N = nullptr;
  const struct {
    Json rec;
    Json quantity, price, amount, currency, fee, fee_ccy;
  } trades[] = {
      {{{"transactionId", 1}, {"createdTimestamp", 1'700'000'000'000}, {"type", "BUY"}, {"currencyPair", "BTC_EUR"},
        {"amount", 2}, {"price", 100}, {"fee", -1}},
       2.0, 100.0, -201.0, "EUR", 1.0, "EUR"},
      {{{"transactionId", 2}, {"createdTimestamp", 1'700'000'000'000}, {"type", "sell"}, {"currencyPair", "BTC_EUR"},
        {"amount", "2"}, {"price", "100"}, {"fee", "1"}},
       -2.0, 100.0, 199.0, "EUR", 1.0, "EUR"},
      {{{"transactionId", 3}, {"createdTimestamp", 1'700'000'000'000}, {"type", "BUY"}, {"currencyPair", "LTC_BTC"},
        {"amount", 1}, {"price", 0.01}, {"fee", 0}},
       1.0, N, N, N, 0.0, N},
  };
  for (const auto& t : trades) {
    SCOPED_TRACE(t.rec.dump());
    const Json r = c._trade(t.rec);
    EXPECT_EQ(r["id"], "t-" + t.rec["transactionId"].dump());
    EXPECT_EQ(r["date"], "2023-11-14");
    EXPECT_EQ(r["quantity"], t.quantity);
    EXPECT_EQ(r["price"], t.price);
    EXPECT_EQ(r["amount"], t.amount);
    EXPECT_EQ(r["currency"], t.currency);
    EXPECT_EQ(r["fee"], t.fee);
    EXPECT_EQ(r["feeCurrency"], t.fee_ccy);
  }
  EXPECT_EQ(c._trade(trades[2].rec)["extra"], (Json{{"qAsset", "BTC"}, {"qQty", -0.01}}));
  for (const Json& bad : {Json{{"type", "HOLD"}, {"currencyPair", "BTC_EUR"}, {"createdTimestamp", 1}},
                          Json{{"type", "BUY"}, {"currencyPair", "BTCEUR"}, {"createdTimestamp", 1}},
                          Json{{"type", "BUY"}, {"currencyPair", "BTC_EUR"}},
                          Json{{"type", "BUY"}, {"currencyPair", "BTC_EUR"}, {"createdTimestamp", 1}, {"amount", "x"}},
                          Json{{"type", "BUY"}, {"currencyPair", "BTC_EUR"}, {"createdTimestamp", 1}, {"amount", "1e308"},
                               {"price", "1e308"}},
                          Json::array()})
    EXPECT_EQ(c._trade(bad), N) << bad.dump();

  const Json w = c._transfer(Json{{"transactionId", 5}, {"timestamp", 1'700'000'000'000}, {"transferType", "xWITHDRAWALx"},
                                  {"transferStatus", "ok"}, {"amountCurrency", "EUR"}, {"amount", 50}, {"fee", 2}});
  EXPECT_EQ(w, (Json{{"id", "x-5"}, {"date", "2023-11-14"}, {"ts", 1'700'000'000.0}, {"row", "cash"},
                     {"type", "withdrawal"}, {"asset", "EUR"}, {"assetType", "cash"}, {"quantity", 0.0},
                     {"price", nullptr}, {"amount", -50.0}, {"currency", "EUR"}, {"fee", 2.0}, {"feeCurrency", "EUR"}}));
  const Json d = c._transfer(Json{{"transactionId", 6}, {"timestamp", 1'700'000'000'000}, {"transferType", "DEPOSIT"},
                                  {"transferStatus", "COMPLETED"}, {"amountCurrency", "eur"}, {"amount", 0.5}});
  EXPECT_EQ(d["row"], "qty") << "a lower-case code is no fiat";
  EXPECT_EQ(d["quantity"], 0.5);
  EXPECT_EQ(d["amount"], N);
  EXPECT_EQ(c._transfer(Json{{"timestamp", 1}, {"transferType", "DEPOSIT"}, {"transferStatus", "PENDING"},
                             {"amountCurrency", "EUR"}, {"amount", 1}}),
            N);
  // Records without their id keep apart.
  const Json x1 = c._transfer(Json{{"timestamp", 1000}, {"transferType", "DEPOSIT"}, {"transferStatus", "OK"},
                                   {"amountCurrency", "BTC"}, {"amount", 1}});
  const Json x2 = c._transfer(Json{{"timestamp", 1000}, {"transferType", "DEPOSIT"}, {"transferStatus", "OK"},
                                   {"amountCurrency", "BTC"}, {"amount", 2}});
  EXPECT_NE(x1["id"], x2["id"]);
}

class Coinmate : public ::testing::Test {
 protected:
  Coinmate() { app::connectors::reset_stop(); }
  qvtest::RecordingClock clock{START};
  qvtest::FakeCoinmate fake{CLIENT, PUB, PRIV};
  app::connectors::Creds creds{{"clientId", " " + CLIENT + " "}, {"publicKey", PUB}, {"privateKey", PRIV + "\n"}};
  cm::CoinmateConnector conn;
};

TEST_F(Coinmate, SignedCallsAndErrors) {
  conn.verify(creds);
  EXPECT_TRUE(fake.refusals().empty());
  const auto body = qvtest::FakeKraken::form(fake.requests_to("/tradeHistory").at(0).body);
  ASSERT_EQ(body.size(), 5u);
  EXPECT_EQ(body[0], (std::pair<std::string, std::string>{"limit", "1"}));
  EXPECT_EQ(body[1].first + body[2].first + body[3].first + body[4].first, "clientIdpublicKeynoncesignature");

  const Reply rate = Reply::json(R"({"error":true,"errorMessage":"Too many requests"})");
  const Reply nonce = Reply::json(R"({"error":true,"errorMessage":"Invalid nonce"})");
  const struct {
    std::string name;
    std::vector<Reply> replies;
    std::string message;
    std::string kind;
    std::size_t requests;
    std::vector<double> waits;
  } cases[] = {
      {"rate limit x4", {rate, rate, rate, rate},
       "Coinmate kept rate-limiting the sync \u2014 try again in a few minutes.", "unreachable", 4, {15, 15, 15}},
      {"nonce then good", {nonce}, "", "", 2, {}},
      {"two nonces then two rate limits", {nonce, nonce, rate, rate},
       "Coinmate kept rate-limiting the sync \u2014 try again in a few minutes.", "unreachable", 4, {15}},
      {"access denied", {Reply::json(R"({"error":true,"errorMessage":"aCCess Denied"})")},
       "Coinmate rejected the API key \u2014 check that Client ID, public key and private key were copied completely "
       "and that the key has its read permissions enabled.",
       "rejected", 1, {}},
      {"no message", {Reply::json(R"({"error":true})")}, "Coinmate error: unknown error", "failed", 1, {}},
      {"not JSON", {Reply::text("bad gateway", 502)},
       "Coinmate answered with HTTP 502 instead of data \u2014 try again later.", "unreachable", 1, {}},
      {"a list", {Reply::json("[]")},
       "Coinmate sent an answer this sync does not understand \u2014 try again later.", "unreachable", 1, {}},
      {"no data", {Reply::json(R"({"error":false})")}, "", "", 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock.clear();
    const std::size_t before = fake.requests_to("/balances").size();
    for (const auto& r : c.replies) fake.script("/balances", r);
    try {
      conn._private("/balances", creds);
      EXPECT_EQ(c.message, "");
    } catch (const ConnectorError& e) {
      EXPECT_EQ(e.what(), c.message);
      EXPECT_EQ(e.kind(), c.kind);
    }
    EXPECT_EQ(fake.requests_to("/balances").size() - before, c.requests);
    EXPECT_EQ(clock.waits(), c.waits);
  }
}

TEST_F(Coinmate, FetchPagesCursorAndBalances) {
  for (int i = 0; i < cm::_PAGE; ++i)
    fake.trades.push_back(Json{{"transactionId", i}, {"createdTimestamp", 5000}, {"type", "BUY"},
                               {"currencyPair", "BTC_EUR"}, {"amount", 1}, {"price", 1}, {"fee", 0}});
  fake.trades.push_back(Json{{"transactionId", 5000}, {"createdTimestamp", 9000}, {"type", "BUY"},
                             {"currencyPair", "BTC_EUR"}, {"amount", 1}, {"price", 1}, {"fee", 0}});
  fake.transfers.push_back(Json{{"transactionId", 7}, {"timestamp", 9000}, {"transferType", "DEPOSIT"},
                                {"transferStatus", "OK"}, {"amountCurrency", "EUR"}, {"amount", 10}});
  fake.balances = Json{{"EUR", {{"balance", "10"}}}, {"CZK", {{"balance", 0}}}, {"BTC", {{"balance", 0.5}}},
                       {"BAD", {{"balance", "x"}}}, {"ADA", 3}};
  const auto r = conn.fetch(creds, std::nullopt);
  const auto pages = fake.requests_to("/tradeHistory");
  // Page two starts at the newest time of page one; being full of that same time, page three starts
  // a millisecond later.
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(qvtest::FakeKraken::form(pages[1].body).at(2), (std::pair<std::string, std::string>{"timestampFrom", "5000"}));
  EXPECT_EQ(qvtest::FakeKraken::form(pages[2].body).at(2), (std::pair<std::string, std::string>{"timestampFrom", "5001"}));
  ASSERT_EQ(r.activities.size(), 1002u);
  EXPECT_EQ(r.activities[1000]["id"], "t-5000");
  EXPECT_EQ(r.activities[1001]["id"], "x-7") << "a trade before a transfer of the same millisecond";
  EXPECT_EQ(r.cursor, (Json{{"tradesFrom", 9000}, {"transfersFrom", 9000}}));
  EXPECT_EQ(r.balances, (std::vector<Json>{app::connectors::balance_row("EUR", 10.0)}));
  EXPECT_EQ(r.positions, (std::vector<Json>{app::connectors::position_row("BTC", 0.5)}));

  // The next sync reads again from a day before the newest record; the same records keep one row each.
  const auto again = conn.fetch(creds, Json{{"tradesFrom", 90'000'000}, {"transfersFrom", 9000}, {"x", 1}});
  EXPECT_EQ(qvtest::FakeKraken::form(fake.requests_to("/tradeHistory").back().body).at(2).second, "3600000");
  EXPECT_EQ(again.cursor, (Json{{"tradesFrom", 90'000'000}, {"transfersFrom", 9000}}));
  // A cursor that is no number is a defect of the caller's data, not a Coinmate error.
  EXPECT_THROW(conn.fetch(creds, Json{{"tradesFrom", "soon"}}), std::invalid_argument);
}

TEST_F(Coinmate, NoSecretInErrorsOrLogs) {
  auto cap = app::logging::capture();
  std::vector<std::string> texts;
  for (const Reply& reply : {Reply::close(), Reply::close(), Reply::close(), Reply::close()})
    fake.script("/balances", reply);
  for (int i = 0; i < 2; ++i) {
    try {
      conn.verify(i == 0 ? creds : app::connectors::Creds{{"clientId", CLIENT}, {"publicKey", PUB}, {"privateKey", "x"}});
    } catch (const ConnectorError& e) {
      texts.push_back(e.what());
    }
  }
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(fake.refusals(), std::vector<std::string>{"signature"});
  texts.push_back(cap->text());
  const std::string sig = qvtest::FakeKraken::form(fake.requests_to("/balances").back().body).at(3).second;
  for (const auto& t : texts)
    for (const std::string& secret : {PRIV, sig}) EXPECT_EQ(t.find(secret), std::string::npos) << t;
}

}  // namespace
