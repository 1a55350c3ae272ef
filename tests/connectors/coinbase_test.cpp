// The Coinbase connector against a local fake that verifies every token with the owner's public
// key: key loading, the token's members and signature (ES256 and EdDSA), the rate-limit waits and
// error mapping, the fill mapping, and sweeps with their "fillsSince" cursor.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cmath>
#include <functional>

#include "app/compat/json.hpp"
#include "app/connectors/coinbase.hpp"
#include "app/core/logging.hpp"
#include "app/security/keycrypt.hpp"
#include "fakes/fake_coinbase.hpp"
#include "fakes/recording_clock.hpp"

namespace {

namespace cb = app::connectors::coinbase;
using app::connectors::ConnectorError;
using app::connectors::Json;
using qvtest::Reply;

constexpr double START = 1'704'164'645.0;  // 2024-01-02T03:04:05Z
const std::string KEY_NAME = "organizations/org-1/apiKeys/key-1";

Json J(const char* text) { return Json::parse(text); }

std::string unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}
std::string b64(const std::string& raw) {
  std::string s = app::keycrypt::b64url_encode(raw);
  for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  return s;
}
std::optional<std::string> unb64url(std::string s) {
  while (s.size() % 4) s.push_back('=');
  return app::keycrypt::b64url_decode(s);
}

// RFC 8032, section 7.1, test 1.
const std::string RFC8032_SEED = unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
const std::string RFC8032_PUBLIC = unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");

std::string pem_body_escaped(std::string pem) {
  std::string out;
  for (char c : pem) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

TEST(CoinbaseKeys, LoadingWhatOwnersPaste) {
  const auto ec = qvtest::make_ec_key();
  const auto ed = qvtest::make_ed25519_key();
  // An RSA key: readable PEM of the wrong type.
  EVP_PKEY* rsa = EVP_RSA_gen(1024);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, rsa, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const std::string rsa_pem(data, static_cast<std::size_t>(BIO_get_mem_data(bio, &data)));
  BIO_free(bio);
  // An encrypted key.
  EVP_PKEY* k = nullptr;
  {
    BIO* in = BIO_new_mem_buf(ec.private_pem.data(), static_cast<int>(ec.private_pem.size()));
    k = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
    BIO_free(in);
  }
  BIO* enc = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(enc, k, EVP_aes_128_cbc(), nullptr, 0, nullptr, const_cast<char*>("pw"));
  data = nullptr;
  const std::string encrypted(data, static_cast<std::size_t>(BIO_get_mem_data(enc, &data)));
  BIO_free(enc);
  EVP_PKEY_free(k);
  EVP_PKEY_free(rsa);

  const std::string seed64 = RFC8032_SEED + std::string(32, 'x');
  std::string broken = b64(seed64);
  broken.insert(20, "\n  ");
  broken.insert(50, " \r\n");
  const std::string missing = "missing";
  const std::string bad_pem = "bad pem";
  const std::string wrong = "wrong type";
  const std::string bad_secret = "bad secret";
  const struct {
    const char* name;
    std::string key;
    std::string want;  // an algorithm, or one of the error names above
  } cases[] = {
      {"blanks only", " \n\t ", missing},
      {"an EC key", ec.private_pem, "ES256"},
      {"an EC key with escaped line breaks", pem_body_escaped(ec.private_pem), "ES256"},
      {"an Ed25519 PEM key", ed.private_pem, "EdDSA"},
      {"an RSA key", rsa_pem, wrong},
      {"an encrypted key", encrypted, bad_pem},
      {"a cut PEM block", ec.private_pem.substr(0, ec.private_pem.size() / 2), bad_pem},
      {"a 32-byte seed", b64(RFC8032_SEED), "EdDSA"},
      {"a 64-byte secret broken over lines", broken, "EdDSA"},
      {"48 bytes", b64(std::string(48, 'a')), bad_secret},
      {"url-safe characters", "-_" + b64(RFC8032_SEED).substr(2), bad_secret},
      {"no padding", b64(std::string(31, 'a')).substr(0, 42), bad_secret},
  };
  const std::map<std::string, std::string> texts{
      {missing, "The Coinbase private key is missing — paste the value from the downloaded key file."},
      {bad_pem,
       "The Coinbase private key could not be read. Paste the whole PEM block, including the -----BEGIN EC PRIVATE "
       "KEY----- and -----END lines and every line break between them."},
      {wrong, "The Coinbase private key must be an ECDSA or Ed25519 key from the CDP portal."},
      {bad_secret,
       "The Coinbase private key could not be read — expected the whole PEM block (with its -----BEGIN and -----END "
       "lines) or the base64 Ed25519 secret from the CDP key file."}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      const auto loaded = cb::_load_key({{"privateKey", c.key}});
      EXPECT_EQ(loaded.alg, c.want);
    } catch (const ConnectorError& e) {
      ASSERT_TRUE(texts.count(c.want)) << e.what();
      EXPECT_EQ(e.what(), texts.at(c.want));
      EXPECT_EQ(e.kind(), "malformed");
    }
  }
  // The seed alone and the 64-byte secret make the RFC 8032 key.
  for (const std::string& text : {b64(RFC8032_SEED), broken}) {
    const auto loaded = cb::_load_key({{"privateKey", text}});
    std::size_t len = 32;
    std::string pub(32, '\0');
    EVP_PKEY_get_raw_public_key(loaded.key.get(), reinterpret_cast<unsigned char*>(pub.data()), &len);
    EXPECT_EQ(pub, RFC8032_PUBLIC);
  }
}

class Coinbase : public ::testing::Test {
 protected:
  explicit Coinbase(qvtest::TestKeyPair keys = qvtest::make_ec_key())
      : keys_(std::move(keys)), fake(KEY_NAME, keys_.public_pem) {
    app::connectors::reset_stop();
    creds = {{"apiKeyName", "  " + KEY_NAME + "\n"}, {"privateKey", keys_.private_pem}};
  }
  qvtest::TestKeyPair keys_;
  qvtest::RecordingClock clock{START};
  qvtest::FakeCoinbase fake;
  app::connectors::Creds creds;
  cb::CoinbaseConnector conn;
};

TEST_F(Coinbase, TokensTheServiceAccepts) {
  conn.verify(creds);
  EXPECT_TRUE(fake.token_errors().empty()) << fake.token_errors().front();
  EXPECT_EQ(fake.requests_to(cb::_ACCOUNTS).at(0).query, "limit=1");
  const Json claims = fake.last_claims();
  EXPECT_EQ(claims["uri"], "GET api.coinbase.com/api/v3/brokerage/accounts") << "the production host, not the fake's";
  EXPECT_EQ(claims["nbf"], static_cast<std::int64_t>(START));
  EXPECT_EQ(claims["exp"].get<std::int64_t>() - claims["nbf"].get<std::int64_t>(), 120);
  EXPECT_EQ(fake.last_header()["alg"], "ES256");
  EXPECT_EQ(fake.last_header()["kid"], KEY_NAME);

  // The uri never carries the query, and two tokens of one second differ in their nonce.
  const std::string a = cb::_build_jwt(creds, "GET", cb::_FILLS);
  const std::string b = cb::_build_jwt(creds, "GET", cb::_FILLS);
  const auto claims_of = [](const std::string& t) {
    return Json::parse(*unb64url(t.substr(t.find('.') + 1, t.rfind('.') - t.find('.') - 1)));
  };
  const auto header_of = [](const std::string& t) { return Json::parse(*unb64url(t.substr(0, t.find('.')))); };
  EXPECT_EQ(claims_of(a)["uri"], "GET api.coinbase.com/api/v3/brokerage/orders/historical/fills");
  EXPECT_NE(header_of(a)["nonce"], header_of(b)["nonce"]);

  // ES256 signatures are r‖s of 32 bytes each, also when r or s starts with a zero byte.
  bool leading_zero = false;
  for (int i = 0; i < 1500 && !leading_zero; ++i) {
    const std::string t = cb::_build_jwt(creds, "GET", cb::_ACCOUNTS);
    const auto sig = *unb64url(t.substr(t.rfind('.') + 1));
    ASSERT_EQ(sig.size(), 64u);
    if (sig[0] != 0 && sig[32] != 0) continue;
    leading_zero = true;
    // The fake verifies exactly that form.
    fake.script(cb::_ACCOUNTS, Reply::json("{}"));  // (keeps the next request from being needed)
    EVP_PKEY* pub = nullptr;
    BIO* in = BIO_new_mem_buf(keys_.public_pem.data(), static_cast<int>(keys_.public_pem.size()));
    pub = PEM_read_bio_PUBKEY(in, nullptr, nullptr, nullptr);
    BIO_free(in);
    ECDSA_SIG* es = ECDSA_SIG_new();
    ECDSA_SIG_set0(es, BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()), 32, nullptr),
                   BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()) + 32, 32, nullptr));
    unsigned char* der = nullptr;
    const int n = i2d_ECDSA_SIG(es, &der);
    const std::string input = t.substr(0, t.rfind('.'));
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EXPECT_EQ(EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, pub), 1);
    EXPECT_EQ(EVP_DigestVerify(ctx, der, static_cast<std::size_t>(n), reinterpret_cast<const unsigned char*>(input.data()),
                               input.size()),
              1);
    EVP_MD_CTX_free(ctx);
    OPENSSL_free(der);
    ECDSA_SIG_free(es);
    EVP_PKEY_free(pub);
  }
  EXPECT_TRUE(leading_zero);
}

class CoinbaseEd : public Coinbase {
 protected:
  CoinbaseEd() : Coinbase({"", qvtest::ed25519_public_pem(RFC8032_SEED)}) { creds["privateKey"] = b64(RFC8032_SEED); }
};

TEST_F(CoinbaseEd, EdDsaTokensFromTheBareSecret) {
  conn.verify(creds);
  EXPECT_TRUE(fake.token_errors().empty()) << fake.token_errors().front();
  EXPECT_EQ(fake.last_header()["alg"], "EdDSA");
  // A token signed by another key is refused by the service.
  creds["privateKey"] = qvtest::make_ed25519_key().private_pem;
  EXPECT_THROW(conn.verify(creds), ConnectorError);
  EXPECT_EQ(fake.token_errors(), (std::vector<std::string>{"signature"}));
}

TEST_F(Coinbase, RateLimitWaitsAndErrors) {
  const struct {
    const char* name;
    std::vector<Reply> replies;
    std::vector<double> waits;
    const char* error;
  } cases[] = {
      {"three 429s then data", {Reply::json("{}", 429), Reply::json("{}", 429), Reply::json("{}", 429)}, {2, 4, 6}, nullptr},
      {"four 429s", {Reply::json("{}", 429), Reply::json("{}", 429), Reply::json("{}", 429), Reply::json("{}", 429)},
       {2, 4, 6, 8}, "unreachable: Coinbase kept rate-limiting the sync — try again in a few minutes."},
      {"the server's longer wait", {Reply::json("{}", 429).with_header("Retry-After", "30")}, {30}, nullptr},
      {"capped at two minutes", {Reply::json("{}", 429).with_header("Retry-After", "999999")}, {120}, nullptr},
      {"no whole number", {Reply::json("{}", 429).with_header("Retry-After", "1.5")}, {2}, nullptr},
      {"401", {Reply::json(R"({"message": "x"})", 401)}, {},
       "rejected: Coinbase rejected the API key — check that the key name and private key were copied completely, "
       "that the key has not been revoked, and if the key has an IP allowlist, that this deployment's outgoing "
       "address is on it."},
      {"403", {Reply::json("{}", 403)}, {},
       "rejected: The Coinbase key was refused — it needs the View (read) permission, and if it carries an IP "
       "allowlist the IP address shown above must be on it."},
      {"500 with a message", {Reply::json(R"({"message": "x"})", 500)}, {}, "failed: Coinbase error 500: x"},
      {"502 HTML", {Reply::text("<html/>", 502, "text/html")}, {},
       "unreachable: Coinbase answered with HTTP 502 instead of data — try again later."},
      {"200 that is no JSON", {Reply::text("ok")}, {},
       "unreachable: Coinbase answered with HTTP 200 instead of data — try again later."},
      {"error_details before error", {Reply::json(R"({"error_details": "y", "error": "z"})", 400)}, {},
       "failed: Coinbase error 400: y"},
      {"a list", {Reply::json("[]", 404)}, {}, "failed: Coinbase error 404: unexpected answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock.clear();
    for (const auto& r : c.replies) fake.script(cb::_ACCOUNTS, r);
    try {
      EXPECT_EQ(conn._get(creds, cb::_ACCOUNTS), J(R"({"accounts": [], "has_next": false, "cursor": "", "size": 0})"));
      EXPECT_FALSE(c.error);
    } catch (const ConnectorError& e) {
      ASSERT_TRUE(c.error) << e.what();
      EXPECT_EQ(e.kind() + ": " + e.what(), c.error);
    }
    EXPECT_EQ(clock.waits(), c.waits);
  }
  fake.script(cb::_ACCOUNTS, Reply::json("[1]"));
  EXPECT_EQ(conn._get(creds, cb::_ACCOUNTS), Json::object());
}

TEST(CoinbaseTime, IsoTextsBothWays) {
  EXPECT_EQ(cb::_iso(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(cb::_iso(1704164645.9), "2024-01-02T03:04:05Z");
  const struct {
    Json value;
    std::optional<double> want;
  } cases[] = {
      {"2024-01-02T03:04:05Z", START},
      {"2024-01-02T03:04:05", START},
      {"2024-01-02T04:04:05+01:00", START},
      {" 2024-01-02T03:04:05.250Z ", START + 0.25},
      {"2024-01-02T03:04:05.123456789Z", START + 0.123456},
      {"2024-01-02", 1704153600.0},
      {"", std::nullopt},
      {Json(), std::nullopt},
      {"yesterday", std::nullopt},
      {1704164645, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = cb::_ts(&c.value);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.value.dump();
    if (got) {
      EXPECT_NEAR(*got, *c.want, 1e-6) << c.value.dump();
    }
  }
}

TEST(CoinbaseMapping, WorkedFills) {
  auto fill = [](const char* product, const char* side, const char* price, const char* size, const char* commission,
                 bool in_quote = false) {
    Json f = Json{{"entry_id", "e"}, {"trade_id", "42"}, {"trade_time", "2024-01-02T03:04:05.5Z"},
                  {"trade_type", "FILL"}, {"product_id", product}, {"side", side}, {"price", price},
                  {"size", size}, {"commission", commission}};
    if (in_quote) f["size_in_quote"] = true;
    return cb::_fill(f);
  };
  const char* base = R"("date": "2024-01-02", "ts": 1704164645.5, "row": "trade", "type": "trade")";
  auto row = [&](const char* id, const char* rest) {
    return std::string("{\"id\": \"") + id + "\", " + base + ", " + rest + "}";
  };
  const struct {
    const char* name;
    std::vector<Json> rows;
    std::string want;
  } cases[] = {
      {"a buy in dollars", fill("BTC-USD", "BUY", "40000", "0.5", "10"),
       "[" + row("42", R"("asset": "BTC", "assetType": "crypto", "quantity": 0.5, "price": 40000.0, "amount": -20010.0,
                          "currency": "USD", "fee": 10.0, "feeCurrency": "USD")") + "]"},
      {"a sell in euros without commission", fill("BTC-EUR", "SELL", "40000", "0.5", "0"),
       "[" + row("42", R"("asset": "BTC", "assetType": "crypto", "quantity": -0.5, "price": 40000.0, "amount": 20000.0,
                          "currency": "EUR", "fee": 0.0, "feeCurrency": null)") + "]"},
      {"a stable-coin quote", fill("ETH-USDC", "buy", "2000", "2", "4"),
       "[" + row("42", R"("asset": "ETH", "assetType": "crypto", "quantity": 2.0, "price": 2000.0, "amount": -4004.0,
                          "currency": "USD", "fee": 4.0, "feeCurrency": "USD")") + ", " +
           row("42-q", R"("asset": "USDC", "assetType": "crypto", "quantity": -4004.0, "price": 1.0, "amount": 4004.0,
                          "currency": "USD", "fee": 0.0, "feeCurrency": null)") + "]"},
      {"a coin quote", fill("ETH-BTC", "SELL", "0.05", "1", "0.0001"),
       "[" + row("42", R"("asset": "ETH", "assetType": "crypto", "quantity": -1.0, "price": null, "amount": null,
                          "currency": null, "fee": 0.0, "feeCurrency": null, "extra": {"qAsset": "BTC", "qQty": 0.0499})") + "]"},
      {"size in quote", fill("BTC-USD", "BUY", "50000", "100", "1", true),
       "[" + row("42", R"("asset": "BTC", "assetType": "crypto", "quantity": 0.002, "price": 50000.0, "amount": -101.0,
                          "currency": "USD", "fee": 1.0, "feeCurrency": "USD")") + "]"},
      {"a price of 0 in quote size", fill("BTC-USD", "", "0", "100", "0", true),
       "[" + row("42", R"("asset": "BTC", "assetType": "crypto", "quantity": -0.0, "price": null, "amount": 100.0,
                          "currency": "USD", "fee": 0.0, "feeCurrency": null)") + "]"},
      {"no rows for three parts, no dash, bad or non-finite numbers",
       [&] {
         std::vector<Json> out;
         for (auto rows : {fill("A-B-C", "BUY", "1", "1", "0"), fill("ABC", "BUY", "1", "1", "0"),
                           fill("BTC-USD", "BUY", "1", "abc", "0"), fill("BTC-USD", "BUY", "nan", "1", "0"),
                           fill("BTC-USD", "BUY", "1e200", "1e200", "0"), fill("BTC-USD", "BUY", "1", "1", "inf")})
           for (auto& r : rows) out.push_back(r);
         return out;
       }(),
       "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json want = Json::parse(c.want);
    ASSERT_EQ(Json(c.rows).size(), want.size()) << Json(c.rows).dump(1);
    for (std::size_t i = 0; i < want.size(); ++i) {
      Json got = c.rows[i];
      if (got.contains("extra")) {
        EXPECT_NEAR(got["extra"]["qQty"].get<double>(), want[i]["extra"]["qQty"].get<double>(), 1e-12);
        got["extra"]["qQty"] = want[i]["extra"]["qQty"];
      }
      EXPECT_EQ(got, want[i]) << got.dump();
    }
  }
  // Ids: the entry id stands in, other entry kinds carry their type.
  const auto id_of = [](const char* f) { return cb::_fill(J(f)).at(0)["id"]; };
  const char* rest = R"("trade_time": "2024-01-02T03:04:05Z", "product_id": "BTC-USD", "price": "1", "size": "1")";
  EXPECT_EQ(id_of((std::string("{\"entry_id\": \"e1\", ") + rest + "}").c_str()), "e1");
  EXPECT_EQ(id_of((std::string("{\"trade_id\": \"\", \"entry_id\": \"e1\", ") + rest + "}").c_str()), "e1");
  EXPECT_EQ(id_of((std::string("{\"trade_id\": \"7\", \"trade_type\": \"ABC\", ") + rest + "}").c_str()), "7-abc");
  EXPECT_EQ(id_of((std::string("{\"trade_id\": \"7\", \"trade_type\": \"fill\", ") + rest + "}").c_str()), "7-fill");
  EXPECT_TRUE(cb::_fill(J(R"({"trade_id": "7", "product_id": "BTC-USD"})")).empty());
}

TEST_F(Coinbase, SweepsWithTheirCursor) {
  fake.accounts = {J(R"({"currency": "BTC", "available_balance": {"value": "0.5"}, "hold": {"value": "0.25"}})"),
                   J(R"({"currency": "BTC", "available_balance": {"value": "0.5"}, "hold": {"value": "0.25"}})"),
                   J(R"({"currency": "USDC", "available_balance": {"value": "10"}})"),
                   J(R"({"currency": "EUR", "available_balance": {"value": "5"}, "hold": {"value": "abc"}})"),
                   J(R"({"currency": "GBP", "available_balance": {"value": "0"}, "hold": {"value": 0}})"),
                   J(R"({"currency": "USD", "available_balance": {"value": "inf"}, "hold": {"value": "1"}})"),
                   J(R"({"currency": "ETH", "available_balance": {"value": "1"}})"), J("17")};
  for (int i = 0; i < 250; ++i)
    fake.fills.push_back(Json{{"trade_id", std::to_string(i)}, {"product_id", i % 2 ? "ETH-USDC" : "BTC-EUR"},
                              {"trade_time", i < 200 ? "2024-01-01T00:00:00Z" : "2024-01-01T05:00:00Z"},
                              {"side", "BUY"}, {"price", "10"}, {"size", "1"}, {"commission", "0"}});
  std::vector<std::pair<long, std::string>> calls;
  const auto progress = [&](long rows, std::string_view phase, std::optional<long> done, std::optional<long>) {
    EXPECT_FALSE(done);
    calls.emplace_back(rows, std::string(phase));
  };
  const auto first = conn.fetch(creds, std::nullopt, progress);
  EXPECT_TRUE(fake.token_errors().empty());
  EXPECT_EQ(Json(first.positions), J(R"([
      {"asset": "BTC", "assetType": "crypto", "units": 1.5, "costBasis": null, "currency": null},
      {"asset": "ETH", "assetType": "crypto", "units": 1.0, "costBasis": null, "currency": null},
      {"asset": "USDC", "assetType": "crypto", "units": 10.0, "costBasis": null, "currency": null}])"));
  EXPECT_EQ(Json(first.balances), J(R"([{"currency": "EUR", "cash": 5.0}, {"currency": "USD", "cash": 1.0}])"));
  EXPECT_EQ(first.activities.size(), 375u);  // a stable-coin fill makes two rows
  EXPECT_EQ(first.cursor, J(R"({"fillsSince": "2024-01-01T05:00:00Z"})"));
  const auto fills = fake.requests_to(cb::_FILLS);
  ASSERT_EQ(fills.size(), 3u);
  EXPECT_EQ(fills[0].query, "limit=100");
  EXPECT_EQ(fills[1].query, "limit=100&cursor=100");
  const std::vector<std::pair<long, std::string>> want_calls{
      {0, "reading balances"}, {0, "reading balances"}, {0, "reading fills"}, {150, "reading fills"},
      {300, "reading fills"}, {375, "reading fills"}};
  EXPECT_EQ(calls, want_calls);
  EXPECT_EQ(clock.waits(), (std::vector<double>{0.1, 0.1})) << "a pause after each page that announces another";

  // Incremental: from a day before the newest fill; nothing new returns the same time.
  const auto second = conn.fetch(creds, first.cursor);
  EXPECT_EQ(fake.requests_to(cb::_FILLS).at(3).query, "limit=100&start_sequence_timestamp=2023-12-31T05%3A00%3A00Z");
  EXPECT_EQ(second.cursor, first.cursor);

  // Near the epoch the start is clamped; the epoch itself counts as no time at all.
  fake.fills.clear();
  conn.fetch(creds, J(R"({"fillsSince": "1970-01-01T12:00:00Z"})"));
  EXPECT_EQ(fake.requests_to(cb::_FILLS).back().query, "limit=100&start_sequence_timestamp=1970-01-01T00%3A00%3A00Z");
  const auto none = conn.fetch(creds, J(R"({"fillsSince": "1970-01-01T00:00:00Z"})"));
  EXPECT_EQ(fake.requests_to(cb::_FILLS).back().query, "limit=100");
  EXPECT_EQ(none.cursor, Json::object());

  // A fill page with a cursor but no fills ends the sweep; any error ends the fetch unchanged.
  fake.script(cb::_FILLS, Reply::json(R"({"fills": [], "cursor": "next"})"));
  const auto before = fake.requests_to(cb::_FILLS).size();
  conn.fetch(creds, std::nullopt);
  EXPECT_EQ(fake.requests_to(cb::_FILLS).size() - before, 1u);
  fake.script(cb::_FILLS, Reply::json("{}", 403));
  EXPECT_THROW(conn.fetch(creds, std::nullopt), ConnectorError);
}

TEST_F(Coinbase, PageCapsAgainstAnEndlessService) {
  // A service that always announces another page: 40 account pages, 2000 fill pages, then stop.
  for (int i = 0; i < 40; ++i) fake.script(cb::_ACCOUNTS, Reply::json(R"({"accounts": [], "has_next": true, "cursor": "c"})"));
  fake.fills = {J(R"({"trade_id": "1", "product_id": "BTC-EUR", "trade_time": "2024-01-01T00:00:00Z", "price": "1",
                      "size": "1", "commission": "0"})")};
  const Reply endless = Reply::json(Json{{"fills", fake.fills}, {"cursor", "again"}}.dump());
  for (int i = 0; i < 2000; ++i) fake.script(cb::_FILLS, endless);
  const auto r = conn.fetch(creds, std::nullopt);
  EXPECT_EQ(fake.requests_to(cb::_ACCOUNTS).size(), 40u);
  EXPECT_EQ(fake.requests_to(cb::_FILLS).size(), 2000u);
  EXPECT_EQ(r.activities.size(), 2000u);
}

TEST_F(Coinbase, NoKeyOrTokenInErrorsOrLogs) {
  auto cap = app::logging::capture();
  std::vector<std::string> texts;
  for (const Reply& reply : {Reply::json("{}", 401), Reply::json("{}", 403), Reply::text("<html/>", 502, "text/html"),
                             Reply::json(R"({"message": "m"})", 500)}) {
    fake.script(cb::_ACCOUNTS, reply);
    try {
      conn.verify(creds);
    } catch (const ConnectorError& e) {
      texts.push_back(e.what());
    }
  }
  for (const std::string& bad : {std::string("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----"),
                                 std::string("c2VjcmV0LXNlZWQ=")}) {
    try {
      conn.verify({{"apiKeyName", KEY_NAME}, {"privateKey", bad}});
    } catch (const ConnectorError& e) {
      texts.push_back(e.what());
    }
  }
  for (int i = 0; i < 4; ++i) fake.script(cb::_ACCOUNTS, Reply::close());
  try {
    conn.verify(creds);
  } catch (const ConnectorError& e) {
    texts.push_back(e.what());
  }
  texts.push_back(cap->text());
  const std::string token = fake.requests_to(cb::_ACCOUNTS).at(0).header("Authorization").value_or("xxxxxxxxxxxx").substr(7);
  const std::string pem_line = keys_.private_pem.substr(keys_.private_pem.find('\n') + 1, 40);
  for (const auto& t : texts)
    for (const std::string& secret : {token, pem_line, std::string("AAAA"), std::string("c2VjcmV0")})
      EXPECT_EQ(t.find(secret), std::string::npos) << t;
}

}  // namespace
