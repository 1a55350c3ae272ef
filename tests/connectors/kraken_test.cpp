// The Kraken connector against a local fake that recomputes every API-Sign: the signature against
// Kraken's documented example, the asset codes, the error-list rules with their rate-limit
// repeats, ledger paging with its cursor, and the pairing of trade legs by refid.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/compat/hashing.hpp"
#include "app/connectors/connectors.hpp"
#include "app/connectors/kraken.hpp"
#include "app/core/logging.hpp"
#include "fakes/fake_kraken.hpp"
#include "fakes/recording_clock.hpp"

namespace {

namespace kr = app::connectors::kraken;
using app::connectors::ConnectorError;
using app::connectors::Json;
using qvtest::Reply;

constexpr double START = 1'704'164'645.0;  // 2024-01-02T03:04:05Z
// Kraken's documented signing example.
const std::string DOC_KEY =
    "kQH5HW/8p1uGOVjbgWA7FunAmGO8lsSUXNsu3eow76sz84Q18fWxnyRzBHCd3pd5nE9qa99HAZtuZuj6F1huXg==";
const std::string API_KEY = "key-abc-123";

TEST(KrakenSign, DocumentedExampleAndHmacSha512) {
  EXPECT_EQ(kr::_sign(DOC_KEY, "/0/private/AddOrder", "1616492376594",
                      "nonce=1616492376594&ordertype=limit&pair=XBTUSD&price=37500&type=buy&volume=1.25"),
            "4/dpxb3iT4tp/ZCVEwSnEsLxx0bqyhLpdfOpc6fn7OR8+UClSV5n9E6aSS8MPtnRfp32bAb0nmbRn6H8ndwLUQ==");
  // RFC 4231 test case 2.
  EXPECT_EQ(app::compat::hashing::to_hex(std::string(
                [] {
                  const auto mac = app::compat::hashing::hmac_sha512("Jefe", "what do ya want for nothing?");
                  return std::string(reinterpret_cast<const char*>(mac.data()), mac.size());
                }())),
            "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
            "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737");
  // Blanks and line breaks inside the pasted key are passed over.
  const std::string broken = DOC_KEY.substr(0, 30) + "\n  " + DOC_KEY.substr(30, 30) + "\r\n" + DOC_KEY.substr(60);
  EXPECT_EQ(kr::_sign(broken, "/p", "1", "nonce=1"), kr::_sign(DOC_KEY, "/p", "1", "nonce=1"));
  for (const std::string& bad : {DOC_KEY.substr(0, DOC_KEY.size() - 3), DOC_KEY + "\xc3\xa9", std::string("ab=c")}) {
    try {
      kr::_sign(bad, "/p", "1", "nonce=1");
      ADD_FAILURE() << bad;
    } catch (const ConnectorError& e) {
      EXPECT_EQ(e.kind(), "malformed");
      EXPECT_EQ(std::string(e.what()).find(bad.substr(0, 8)), std::string::npos);
    }
  }
}

TEST(KrakenAssets, LegacyCodesAndSubclasses) {
  const struct {
    std::string code, asset, subclass;
  } cases[] = {
      {"", "", "crypto"},           {"XXBT", "XBT", "crypto"},         {"XXDG", "XDG", "crypto"},
      {"ZEUR", "EUR", "fiat"},      {"ZEUR.HOLD", "EUR.HOLD", "fiat"}, {"XXBT.M", "XBT.M", "crypto"},
      {"ETH2.S", "ETH2.S", "crypto"}, {"USDT", "USDT", "stable_coin"}, {"USDT.F", "USDT.F", "stable_coin"},
      {"XXBT.", "XBT.", "crypto"},  {"A.B.C", "A.B.C", "crypto"},      {"ZKRW", "KRW", "fiat"},
      {"XICN", "ICN", "crypto"},    {"DAI", "DAI", "crypto"},          {"USDC", "USDC", "stable_coin"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kr::_asset(c.code), c.asset) << c.code;
    EXPECT_EQ(kr::_subclass(c.asset), c.subclass) << c.code;
  }
  EXPECT_EQ(kr::_subclass("ZUSD"), "crypto") << "only normalised codes are fiat";
}

class Kraken : public ::testing::Test {
 protected:
  Kraken() { app::connectors::reset_stop(); }
  qvtest::RecordingClock clock{START};
  qvtest::FakeKraken fake{API_KEY, DOC_KEY};
  app::connectors::Creds creds{{"apiKey", API_KEY}, {"privateKey", DOC_KEY}};
  kr::KrakenConnector conn;

  static Json entry(double time, const std::string& asset, Json amount, Json fee, const std::string& type,
                    const std::string& refid, const std::string& subtype = "") {
    return Json{{"refid", refid}, {"time", time},   {"type", type}, {"subtype", subtype},
                {"aclass", "currency"}, {"asset", asset}, {"amount", amount}, {"fee", fee}};
  }
};

TEST_F(Kraken, SignedRequestsTheServiceAccepts) {
  conn.verify(creds);
  EXPECT_TRUE(fake.refusals().empty());
  const auto balance = fake.requests_to("Balance"), ledgers = fake.requests_to("Ledgers");
  ASSERT_EQ(balance.size(), 1u);
  ASSERT_EQ(ledgers.size(), 1u);
  const std::string nonce = std::to_string(static_cast<long long>(START * 1e6));
  EXPECT_EQ(balance[0].body, "nonce=" + nonce);
  EXPECT_EQ(ledgers[0].body, "ofs=0&nonce=" + nonce);
  EXPECT_EQ(balance[0].header("API-Key"), API_KEY);
  EXPECT_EQ(balance[0].header("API-Sign")->size(), 88u);

  // A wrong private key is refused by the service, not by the connector.
  app::connectors::Creds other{{"apiKey", API_KEY}, {"privateKey", ""}};
  try {
    conn.verify(other);
    ADD_FAILURE();
  } catch (const ConnectorError& e) {
    EXPECT_EQ(e.kind(), "rejected");
  }
  EXPECT_EQ(fake.refusals(), std::vector<std::string>{"signature"});
  EXPECT_EQ(fake.requests_to("Ledgers").size(), 1u) << "verify stops at a failing Balance";
}

TEST_F(Kraken, ErrorListsAndRateLimits) {
  const std::string rate = R"({"error":["EAPI:Rate limit exceeded"]})";
  const struct {
    std::string name;
    std::vector<Reply> replies;
    std::string message;  // "" = success
    std::string kind;
    std::size_t requests;
    std::vector<double> waits;
  } cases[] = {
      {"rejected key wins over permission",
       {Reply::json(R"({"error":["EGeneral:Permission denied","EAPI:Invalid signature"]})")},
       "Kraken rejected the API key \u2014 check that both values were copied completely, and that the key has not "
       "been deleted at Kraken.",
       "rejected", 1, {}},
      {"permission",
       {Reply::json(R"({"error":["EGeneral:Permission denied"]})", 403)},
       "The key works but lacks a permission \u2014 it needs 'Query funds' and 'Query ledger entries'.", "rejected", 1, {}},
      {"general, joined",
       {Reply::json(R"({"error":["EAPI:Invalid nonce","EService:Busy"]})")},
       "Kraken error: EAPI:Invalid nonce; EService:Busy", "failed", 1, {}},
      {"not JSON", {Reply::text("<html>", 520, "text/html")},
       "Kraken answered with HTTP 520 instead of data \u2014 try again later.", "unreachable", 1, {}},
      {"not an object", {Reply::json("[1]")},
       "Kraken sent an answer this sync does not understand \u2014 try again later.", "unreachable", 1, {}},
      {"an error that is no text", {Reply::json(R"({"error":[{"x":1}]})")},
       "Kraken sent an answer this sync does not understand \u2014 try again later.", "unreachable", 1, {}},
      {"rate limit outlasting the repeats",
       {Reply::json(rate), Reply::json(rate), Reply::json(rate), Reply::json(rate)},
       "Kraken error: EAPI:Rate limit exceeded", "failed", 4, {15, 15, 15}},
      {"rate limit then good", {Reply::json(rate)}, "", "", 2, {15}},
      {"empty error list, null result, status 500", {Reply::json(R"({"error":[],"result":null})", 500)}, "", "", 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock.clear();
    const std::size_t before = fake.requests_to("Balance").size();
    for (const auto& r : c.replies) fake.script("Balance", r);
    try {
      const Json result = conn._private("Balance", creds);
      EXPECT_EQ(c.message, "");
      EXPECT_TRUE(result.is_object());
    } catch (const ConnectorError& e) {
      EXPECT_EQ(e.what(), c.message);
      EXPECT_EQ(e.kind(), c.kind);
    }
    const auto sent = fake.requests_to("Balance");
    EXPECT_EQ(sent.size() - before, c.requests);
    EXPECT_EQ(clock.waits(), c.waits);
    // Every repeat carries a fresh nonce and signature.
    for (std::size_t i = before + 1; i < sent.size(); ++i) {
      EXPECT_NE(sent[i].body, sent[i - 1].body);
      EXPECT_NE(sent[i].header("API-Sign"), sent[i - 1].header("API-Sign"));
    }
  }
}

TEST_F(Kraken, PagesWithProgressAndCursor) {
  for (int i = 0; i < 120; ++i)
    fake.ledger.emplace_back("L" + std::to_string(i), entry(START - i, "XXBT", "0.1", "0", "deposit", "R"));
  std::vector<std::vector<long>> progress;
  auto record = [&](long rows, std::string_view, std::optional<long> done, std::optional<long> total) {
    progress.push_back({rows, done.value_or(-1), total.value_or(-1)});
  };
  auto r = conn.fetch(creds, std::nullopt, record);
  const auto ledgers = fake.requests_to("Ledgers");
  ASSERT_EQ(ledgers.size(), 3u);
  EXPECT_EQ(qvtest::FakeKraken::form(ledgers[2].body).at(0), (std::pair<std::string, std::string>{"ofs", "100"}));
  EXPECT_EQ(clock.waits(), (std::vector<double>{2, 2}));
  EXPECT_EQ(progress, (std::vector<std::vector<long>>{{0, -1, -1}, {50, 50, 120}, {100, 100, 120}, {120, 120, 120}}));
  EXPECT_EQ(r.activities.size(), 120u);
  EXPECT_EQ(r.cursor, (Json{{"end", START}}));
  EXPECT_EQ(r.activities.front()["id"], "L119") << "oldest first";

  // The next sync resumes a day before the last entry seen; with nothing new the cursor stays.
  fake.ledger.clear();
  r = conn.fetch(creds, Json{{"end", 1'700'000'000.0}});
  EXPECT_EQ(qvtest::FakeKraken::form(fake.requests_to("Ledgers").back().body).at(1),
            (std::pair<std::string, std::string>{"start", "1699913600.0"}));
  EXPECT_EQ(r.cursor, (Json{{"end", 1'700'000'000.0}}));
  r = conn.fetch(creds, Json{{"end", 500.0}});
  EXPECT_EQ(qvtest::FakeKraken::form(fake.requests_to("Ledgers").back().body).size(), 2u) << "start 0 is not sent";
}

TEST_F(Kraken, RepeatedIdsAndEndlessServices) {
  // The same id on two pages is one row; the offset counts it twice.
  fake.page_size = 2;
  fake.script("Ledgers", Reply::json(R"({"error":[],"result":{"ledger":{"A":{"time":1,"asset":"XXBT","amount":"1",
      "fee":"0","type":"deposit"},"B":{"time":2,"asset":"XXBT","amount":"2","fee":"0","type":"deposit"}},"count":3}})"));
  fake.script("Ledgers", Reply::json(R"({"error":[],"result":{"ledger":{"B":{"time":3,"asset":"XXBT","amount":"5",
      "fee":"0","type":"deposit"}},"count":3}})"));
  auto r = conn.fetch(creds, std::nullopt);
  ASSERT_EQ(r.activities.size(), 2u);
  EXPECT_EQ(r.activities[1]["quantity"], 5.0) << "later content wins";
  // A service that always claims more stops at the page cap, keeping what was read.
  for (int i = 0; i < kr::_PAGES; ++i)
    fake.script("Ledgers", Reply::json(R"({"error":[],"result":{"ledger":{"X":{"time":9,"asset":"XXBT","amount":"1",
        "fee":"0","type":"deposit"}},"count":100000}})"));
  const std::size_t before = fake.requests_to("Ledgers").size();
  r = conn.fetch(creds, std::nullopt);
  EXPECT_EQ(fake.requests_to("Ledgers").size() - before, static_cast<std::size_t>(kr::_PAGES));
  EXPECT_EQ(r.cursor, (Json{{"end", 9.0}}));
}

TEST_F(Kraken, PairingByRefid) {
  const double t = 1'700'000'000.0;
  fake.ledger = {
      {"T1", entry(t, "XXBT", "0.5", "0", "trade", "R1")},
      {"T2", entry(t, "ZEUR", "-100", "1", "trade", "R1")},
      {"U1", entry(t + 1, "XETH", "2", "0", "trade", "R2")},
      {"U2", entry(t + 1, "USDT", "-3000", "2", "trade", "R2")},
      {"C1", entry(t + 2, "XETH", "-1", "0", "trade", "R3")},
      {"C2", entry(t + 2, "XXBT", "0.05", "0", "trade", "R3")},
      {"S1", entry(t + 3, "XETH", "-1", "0", "spend", "R4")},
      {"S2", entry(t + 3, "ZEUR", "2000", "0", "receive", "R4")},
      {"D1", entry(t + 4, "ZEUR", "100", "1", "deposit", "R5")},
      {"E1", entry(t + 5, "DOT.S", "0.1", "0", "earn", "R6", "reward")},
      {"E2", entry(t + 5, "DOT.S", "5", "0", "earn", "R7", "allocation")},
      {"K1", entry(t + 5, "ETH2.S", "0.01", "0", "staking", "R8")},
      {"O1", entry(t + 6, "XXBT", "0.2", "0", "trade", "R9")},
      {"M1", entry(t + 7, "XETH", "1", "0", "margin", "R10")},
      {"B1", entry(t + 8, "XXBT", "one", "0", "trade", "R11")},
      {"B2", entry(t + 8, "XXBT", "1e308", "-1e308", "trade", "R12")},
      {"N1", entry(t + 9, "XETH", "1", "0", "trade", "R13")},
      {"N2", entry(t + 9, "USDT.F", "-10", "1", "trade", "R13")},
      {"Z1", Json{{"asset", "XXBT"}, {"amount", "1"}, {"type", "deposit"}}},
  };
  fake.balance = Json{{"ZEUR", "1.5"}, {"XXBT", "0.25"}, {"USDC", "10"}, {"XETH", "0"}, {"DOT", "-5"}, {"BAD", "x"}};
  const Json N = nullptr;
  const struct {
    std::string id, row, type, asset, asset_type;
    double quantity;
    Json price, amount, currency;
    double fee;
    Json fee_currency;
  } want[] = {
      {"Z1", "qty", "deposit", "XBT", "crypto", 1.0, N, N, N, 0.0, N},
      {"T1", "trade", "trade", "XBT", "crypto", 0.5, 200.0, -101.0, "EUR", 0.0, N},
      {"T2", "cash", "cash", "EUR", "cash", 0.0, N, -101.0, "EUR", 1.0, "EUR"},
      {"U1", "trade", "trade", "ETH", "crypto", 2.0, 1500.0, -3002.0, "USD", 0.0, N},
      {"U2", "trade", "trade", "USDT", "crypto", -3002.0, 1.0, 3002.0, "USD", 2.0, "USD"},
      {"C1", "trade", "trade", "ETH", "crypto", -1.0, N, N, N, 0.0, N},
      {"C2", "trade", "trade", "XBT", "crypto", 0.05, N, N, N, 0.0, N},
      {"S1", "qty", "convert", "ETH", "crypto", -1.0, N, N, N, 0.0, N},
      {"S2", "cash", "convert", "EUR", "cash", 0.0, N, 2000.0, "EUR", 0.0, N},
      {"D1", "cash", "deposit", "EUR", "cash", 0.0, N, 99.0, "EUR", 1.0, "EUR"},
      {"E1", "qty", "reward", "DOT.S", "crypto", 0.1, N, N, N, 0.0, N},
      {"E2", "qty", "transfer", "DOT.S", "crypto", 5.0, N, N, N, 0.0, N},
      {"K1", "qty", "reward", "ETH2.S", "crypto", 0.01, N, N, N, 0.0, N},
      {"O1", "trade", "trade", "XBT", "crypto", 0.2, N, N, N, 0.0, N},
      {"M1", "trade", "trade", "ETH", "crypto", 1.0, N, N, N, 0.0, N},
      {"N1", "trade", "trade", "ETH", "crypto", 1.0, 10.0, -11.0, "USD", 0.0, N},
      {"N2", "trade", "trade", "USDT.F", "crypto", -11.0, N, N, N, 0.0, N},
  };
  const auto r = conn.fetch(creds, std::nullopt);
  ASSERT_EQ(r.activities.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    const auto& w = want[i];
    const Json& a = r.activities[i];
    SCOPED_TRACE(w.id);
    std::vector<std::string> keys;
    for (const auto& [k, v] : a.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "date", "ts", "row", "type", "asset", "assetType", "quantity",
                                              "price", "amount", "currency", "fee", "feeCurrency"}));
    EXPECT_EQ(a["id"], w.id);
    EXPECT_EQ(a["row"], w.row);
    EXPECT_EQ(a["type"], w.type);
    EXPECT_EQ(a["asset"], w.asset);
    EXPECT_EQ(a["assetType"], w.asset_type);
    EXPECT_DOUBLE_EQ(a["quantity"].get<double>(), w.quantity);
    EXPECT_EQ(a["price"], w.price);
    EXPECT_EQ(a["amount"], w.amount);
    EXPECT_EQ(a["currency"], w.currency);
    EXPECT_EQ(a["fee"], w.fee);
    EXPECT_EQ(a["feeCurrency"], w.fee_currency);
  }
  EXPECT_EQ(r.activities[0]["date"], "1970-01-01");
  EXPECT_EQ(r.activities[1]["date"], "2023-11-14");
  EXPECT_EQ(r.balances, (std::vector<Json>{app::connectors::balance_row("EUR", 1.5)}));
  EXPECT_EQ(r.positions, (std::vector<Json>{app::connectors::position_row("XBT", 0.25),
                                            app::connectors::position_row("USDC", 10.0),
                                            app::connectors::position_row("DOT", -5.0)}));
  EXPECT_EQ(r.cursor, (Json{{"end", t + 9}}));
}

TEST_F(Kraken, BalanceFailureFailsTheFetchAndNothingSecretIsShown) {
  auto cap = app::logging::capture();
  fake.script("Balance", Reply::json(R"({"error":["EGeneral:Permission denied"]})"));
  EXPECT_THROW(conn.fetch(creds, std::nullopt), ConnectorError);
  std::vector<std::string> texts;
  for (int i = 0; i < 4; ++i) fake.script("Balance", Reply::close());
  for (const auto& key : {DOC_KEY, DOC_KEY.substr(0, 20)}) {
    try {
      conn.verify({{"apiKey", API_KEY}, {"privateKey", key}});
    } catch (const ConnectorError& e) {
      texts.push_back(e.what());
    }
  }
  texts.push_back(cap->text());
  const std::string sign = fake.requests().at(0).header("API-Sign").value_or("x");
  for (const auto& t : texts)
    for (const std::string& secret : {DOC_KEY.substr(0, 12), API_KEY, sign})
      EXPECT_EQ(t.find(secret), std::string::npos) << t;
}

TEST(KrakenRegistry, TakesItsPlace) {
  app::connectors::register_all();
  const auto& c = app::connectors::get("kraken");
  EXPECT_EQ(c.label, "Kraken");
  EXPECT_FALSE(c.trades_move_cash);
  EXPECT_EQ(c.fields.at(1).name, "privateKey");
  EXPECT_TRUE(c.fields.at(1).secret);
}

}  // namespace
