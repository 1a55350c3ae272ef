// Browser recovery: the request models' rules, putting back assets, settings and source flags
// once per request (receipts, replays, limits), the guest check, and the restore-scope layer.
#include <gtest/gtest.h>

#include <cmath>
#include <atomic>
#include <ctime>
#include <thread>

#include "app/compat/hashing.hpp"
#include "app/limits/ratelimit.hpp"
#include "app/routers/guest_restore.hpp"
#include "app/store/settings.hpp"
#include "importapi/served.hpp"

namespace {

using namespace importapi;
namespace gr = app::routers::guest_restore;
namespace src = app::routers::sources;
using Json = nlohmann::ordered_json;

const std::string GUEST = "0123456789abcdef0123456789abcdef";
const std::string REQ = "request-0000000001";

std::string day_offset(int days) {
  std::time_t t = std::time(nullptr) + days * 86400;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

Json manual(Json extra = Json::object()) {
  Json a{{"asset_id", "m1"}, {"name", "Flat"}, {"date", "2023-05-01"}, {"price", 1000}, {"currency", "EUR"}};
  a.update(extra);
  return a;
}
Json market(Json extra = Json::object()) {
  Json a{{"asset_id", "k1"}, {"name", "Apple"}, {"symbol", "AAPL"}, {"date", "2023-05-01"},
         {"quantity", 3},    {"price", 150.5},  {"currency", "USD"}};
  a.update(extra);
  return a;
}

// The text of a refusal: the detail, or the first validation message of a 422 list.
std::string refusal_text(const app::web::HttpError& e) {
  if (e.detail.is_string()) return e.detail.get<std::string>();
  if (e.detail.is_array() && !e.detail.empty()) return e.detail[0].value("msg", "");
  return e.detail.dump();
}

class Restore : public ImportApi {
 protected:
  template <class F>
  std::pair<int, std::string> outcome(F&& f) {
    try {
      f();
    } catch (const app::web::HttpError& e) {
      return {e.status, refusal_text(e)};
    }
    return {200, ""};
  }
  Json asset(const std::string& kind, Json record) {
    return gr::restore_asset(gr::parse_restore_asset(Json{{"kind", kind}, {"asset", std::move(record)}}));
  }
  Json settings(const std::string& id, Json values) {
    return gr::restore_settings(gr::parse_restore_settings(Json{{"request_id", id}, {"values", std::move(values)}}));
  }
  Json source(const std::string& id, const std::string& label, const std::string& identity, bool enabled,
              Json currency = Json()) {
    Json b{{"identity", identity}, {"request_id", id}, {"label", label}, {"enabled", enabled}};
    if (!currency.is_null()) b["currency"] = currency;
    return gr::restore_source_state(gr::parse_restore_source(b));
  }
  std::string identity(const std::string& label) { return gr::restore_source(label)["identity"].get<std::string>(); }
  Json receipts() { return app::store::load_settings().value(gr::RECEIPTS_KEY, Json::object()); }
  void fill_receipts(std::size_t settings_n, std::size_t source_n) {
    app::store::update_settings([&](Json& doc) {
      Json& r = doc[gr::RECEIPTS_KEY];
      for (std::size_t i = 0; i < settings_n; ++i) r["filled-settings-" + std::to_string(i)] = {{"digest", "x"}};
      for (std::size_t i = 0; i < source_n; ++i) r["source:filled-" + std::to_string(i)] = {{"digest", "x"}};
    });
  }
};

TEST_F(Restore, ModelsRefuseBrokenBodies) {
  const Json src_ok{{"identity", std::string(64, 'a')}, {"request_id", REQ}, {"label", "x"}, {"enabled", true}};
  auto with = [](Json b, const char* k, Json v) {
    b[k] = std::move(v);
    return b;
  };
  auto without = [](Json b, const char* k) {
    b.erase(k);
    return b;
  };
  Json hundred = Json::object(), hundred_one = Json::object();
  for (int i = 0; i < 101; ++i) (i < 100 ? hundred : hundred_one)["k" + std::to_string(i)] = i;
  hundred_one.update(hundred);
  struct Case {
    const char* what;
    char model;  // 's' settings, 'r' source, 'a' asset
    Json body;
    bool ok;
  };
  const Case cases[] = {
      {"request id of 15", 's', {{"request_id", std::string(15, 'a')}, {"values", Json::object()}}, false},
      {"request id of 16", 's', {{"request_id", std::string(16, 'a')}, {"values", Json::object()}}, true},
      {"request id of 100", 's', {{"request_id", std::string(100, '-')}, {"values", Json::object()}}, true},
      {"request id of 101", 's', {{"request_id", std::string(101, '_')}, {"values", Json::object()}}, false},
      {"request id with :", 's', {{"request_id", "source:abcdefghijkl"}, {"values", Json::object()}}, false},
      {"request id with .", 's', {{"request_id", "abcdefghijklmnop."}, {"values", Json::object()}}, false},
      {"100 values", 's', {{"request_id", REQ}, {"values", hundred}}, true},
      {"101 values", 's', {{"request_id", REQ}, {"values", hundred_one}}, false},
      {"NaN inside values", 's', {{"request_id", REQ}, {"values", {{"a", {1.0, std::nan("")}}}}}, false},
      {"unknown settings field", 's', {{"request_id", REQ}, {"values", Json::object()}, {"extra", 1}}, false},
      {"source ok", 'r', src_ok, true},
      {"identity upper case", 'r', with(src_ok, "identity", std::string(64, 'A')), false},
      {"identity of 63", 'r', with(src_ok, "identity", std::string(63, 'a')), false},
      {"currency of 16", 'r', with(src_ok, "currency", std::string(16, 'U')), true},
      {"currency of 17", 'r', with(src_ok, "currency", std::string(17, 'U')), false},
      {"missing enabled", 'r', without(src_ok, "enabled"), false},
      {"empty label", 'r', with(src_ok, "label", ""), false},
      {"enabled as text", 'r', with(src_ok, "enabled", "true"), false},
      {"unknown source field", 'r', with(src_ok, "note", "x"), false},
      {"manual ok", 'a', {{"kind", "manual"}, {"asset", manual()}}, true},
      {"unknown asset field", 'a', {{"kind", "manual"}, {"asset", manual({{"colour", "red"}})}}, false},
      {"infinite price", 'a', {{"kind", "manual"}, {"asset", manual({{"price", INFINITY}})}}, false},
      {"other kind", 'a', {{"kind", "bond"}, {"asset", manual()}}, false},
      {"market without symbol", 'a', {{"kind", "market"}, {"asset", without(market(), "symbol")}}, false},
      {"empty asset id", 'a', {{"kind", "manual"}, {"asset", manual({{"asset_id", ""}})}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      if (c.model == 's') gr::parse_restore_settings(c.body);
      else if (c.model == 'r') gr::parse_restore_source(c.body);
      else gr::parse_restore_asset(c.body);
      EXPECT_TRUE(c.ok);
    } catch (const app::web::HttpError& e) {
      EXPECT_FALSE(c.ok) << e.detail.dump();
      EXPECT_EQ(e.status, 422);
      EXPECT_TRUE(e.detail.is_array() && !e.detail.empty()) << e.detail.dump();
    }
  }
}

TEST_F(Restore, SavedAssetChecksRunInOrder) {
  Owner o(GUEST);
  struct Case {
    const char* kind;
    Json record;
    std::string error;  // "" when accepted
  };
  const Case cases[] = {
      {"manual", manual({{"apy", -0.9}}), ""},
      {"manual", manual({{"apy", 10}, {"asset_id", "m2"}}), ""},
      {"manual", manual({{"apy", -0.91}}), "Invalid APY"},
      {"manual", manual({{"apy", 10.5}}), "Invalid APY"},
      {"manual", manual({{"price", 0}}), "Invalid acquisition price or currency"},
      {"manual", manual({{"price", 1.7e308}}), "Invalid acquisition price or currency"},
      {"manual", manual({{"currency", "usd"}}), "Invalid acquisition price or currency"},
      {"manual", manual({{"currency", "XYZ"}}), "Invalid acquisition price or currency"},
      {"manual", manual({{"date", day_offset(1)}}), "Acquisition date cannot be in the future"},
      {"manual", manual({{"date", day_offset(0)}, {"asset_id", "m3"}}), ""},
      {"manual", manual({{"date", "2023W181"}, {"asset_id", "m4"}}), ""},
      {"manual", manual({{"date", "yesterday"}}), "Invalid isoformat string: 'yesterday'"},
      {"manual", manual({{"asset_class", "crypto"}}), "Unknown asset class"},
      {"manual", manual({{"asset_class", "Crypto"}, {"asset_id", "m5"}}), ""},
      {"manual", market(), "Asset fields do not match the restore kind"},
      {"market", manual(), "Asset fields do not match the restore kind"},
      {"market", market({{"symbol", "   "}}), "Invalid market position"},
      {"market", market({{"quantity", 0}}), "Invalid market position"},
      {"market", market(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record.dump());
    auto [status, text] = outcome([&] { asset(c.kind, c.record); });
    if (c.error.empty()) {
      EXPECT_EQ(status, 200) << text;
    } else {
      EXPECT_EQ(status, 422);
      EXPECT_EQ(text, "Value error, " + c.error);
    }
  }
  const auto stored = app::store::load_manual_assets(false);
  ASSERT_EQ(stored.size(), 5u);
  EXPECT_EQ(stored[0]["assetClass"], "Other");
  EXPECT_EQ(stored[4]["assetClass"], "Crypto");
}

TEST_F(Restore, AssetIsAddedOnceAndAChangedOneIsRefused) {
  Owner o(GUEST);
  auto first = asset("manual", manual());
  EXPECT_EQ(first["replayed"], false);
  EXPECT_EQ(first["asset"],
            (Json{{"id", "m1"}, {"name", "Flat"}, {"date", "2023-05-01"}, {"category", ""}, {"price", 1000},
                  {"currency", "EUR"}, {"apy", 0}, {"assetClass", "Other"}, {"enabled", true},
                  {"group", "Other assets 1"}}));
  auto again = asset("manual", manual());
  EXPECT_EQ(again["replayed"], true);
  EXPECT_EQ(again["asset"], first["asset"]);
  EXPECT_EQ(rebuilds, 2) << "a replay rebuilds too";

  for (const Json& changed : {manual({{"price", 999}}), manual({{"name", "Flat 2"}}), manual({{"group_name", "Home"}})}) {
    auto [status, text] = outcome([&] { asset("manual", changed); });
    EXPECT_EQ(status, 409);
    EXPECT_EQ(text, "This restored asset has changed. Its newer data was kept.");
  }
  EXPECT_EQ(rebuilds, 2) << "a refusal skips the rebuild";
  EXPECT_EQ(app::store::load_manual_assets(false)[0]["price"], 1000.0);

  // A market position may share the id of a manual asset; each kind's list is searched alone.
  auto pos = asset("market", market({{"asset_id", "m1"}, {"category", "Tech"}}));
  EXPECT_EQ(pos["replayed"], false);
  EXPECT_EQ(pos["asset"]["group"], "Market-priced 1");
  EXPECT_EQ(pos["asset"]["priceAuto"], nullptr);
  EXPECT_EQ(asset("market", market({{"asset_id", "m1"}, {"category", "Tech"}}))["replayed"], true);
  ASSERT_EQ(app::store::load_market_assets(false).size(), 1u);

  // A signed-in account may not use browser recovery, even for a replay.
  o.session->user_id = 7;
  EXPECT_EQ(outcome([&] { asset("manual", manual()); }),
            (std::pair<int, std::string>{403, "Browser recovery is only available for guest data."}));
}

TEST_F(Restore, SettingsAreAppliedOncePerRequestId) {
  Owner o(GUEST);
  int calls = 0;
  // A settings service that knows one key, records its receipt in the same save, and has a side
  // effect per call.
  gr::set_settings_service([&](const Json& values, const Json& receipt) {
    ++calls;
    Json accepted = Json::array(), rejected = Json::array();
    for (auto it = values.begin(); it != values.end(); ++it) {
      if (it.key() == "baseCurrency" && it.value().is_string()) accepted.push_back(it.key());
      else rejected.push_back({{"field", it.key()}, {"reason", "Unknown settings field"}});
    }
    app::store::update_settings([&](Json& doc) {
      for (const auto& k : accepted) doc[k.get<std::string>()] = values[k.get<std::string>()];
      doc[gr::RECEIPTS_KEY][receipt["id"].get<std::string>()] = {
          {"digest", receipt["digest"]}, {"accepted", accepted}, {"rejected", rejected}};
    });
  });
  const Json values{{"baseCurrency", "EUR"}, {"nope", 1}};
  const Json want{{"accepted", {"baseCurrency"}}, {"rejected", {{{"field", "nope"}, {"reason", "Unknown settings field"}}}}};
  EXPECT_EQ(settings(REQ, values), want);
  EXPECT_EQ(settings(REQ, Json{{"nope", 1}, {"baseCurrency", "EUR"}}), want) << "key order is no change";
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(app::store::load_settings()["baseCurrency"], "EUR");

  auto [status, text] = outcome([&] { settings(REQ, Json{{"baseCurrency", "EUR"}, {"nope", 1.0}}); });
  EXPECT_EQ(status, 409) << "1.0 is not the 1 sent before";
  EXPECT_EQ(text, "Restore request ID was used for different settings.");

  for (const Json& priv : {Json{{"baseCurrency", "USD"}, {"_guestRestoreReceipts", Json::object()}},
                           Json{{"openaiApiKey", "sk-x"}}, Json{{"_x", 1}}}) {
    EXPECT_EQ(outcome([&] { settings("request-private-01", priv); }),
              (std::pair<int, std::string>{422, "Private settings cannot be restored from the browser."}));
  }
  EXPECT_EQ(app::store::load_settings()["baseCurrency"], "EUR");
  EXPECT_EQ(calls, 1);

  // An empty set takes a receipt place too; a source receipt counts apart.
  EXPECT_EQ(settings("request-empty-0001", Json::object()), (Json{{"accepted", Json::array()}, {"rejected", Json::array()}}));
  fill_receipts(29, 5);
  EXPECT_EQ(outcome([&] { settings("request-thirty-two", values); }).first, 200) << "31 stored, the 32nd is taken";
  EXPECT_EQ(outcome([&] { settings("request-thirty-three", values); }),
            (std::pair<int, std::string>{429, "Too many recovery attempts in this guest session."}));
  EXPECT_EQ(settings(REQ, values), want) << "a replay is answered past the limit";

  gr::set_settings_service({});
}

TEST_F(Restore, SettingsServiceRefusalsAndTheDefaultService) {
  Owner o(GUEST);
  gr::set_settings_service([](const Json&, const Json&) { throw app::web::HttpError(400, "Settings are read-only"); });
  const Json values{{"a", 1}, {"b", 2}};
  const Json all_refused{{"accepted", Json::array()},
                         {"rejected", {{{"field", "a"}, {"reason", "Settings are read-only"}},
                                       {{"field", "b"}, {"reason", "Settings are read-only"}}}}};
  EXPECT_EQ(settings(REQ, values), all_refused);
  EXPECT_TRUE(receipts().empty()) << "no receipt: the request id may be sent again";
  gr::set_settings_service([](const Json&, const Json&) { throw app::web::HttpError(503, "busy"); });
  EXPECT_EQ(outcome([&] { settings(REQ, values); }), (std::pair<int, std::string>{503, "busy"}));

  // Without an installed settings service no key is known: all refused, and recorded.
  gr::set_settings_service({});
  const Json unknown{{"accepted", Json::array()},
                     {"rejected", {{{"field", "a"}, {"reason", "Unknown settings field"}},
                                   {{"field", "b"}, {"reason", "Unknown settings field"}}}}};
  EXPECT_EQ(settings(REQ, values), unknown);
  EXPECT_EQ(receipts()[REQ]["digest"], app::compat::hashing::sha256_hex(R"({"a":1,"b":2})"));
  EXPECT_EQ(settings(REQ, values), unknown);
}

TEST_F(Restore, SourceFlagFollowsItsIdentityAndReceipt) {
  Owner o(GUEST);
  src::sources_upload(file(REVOLUT, "broker.csv"));
  const std::string id = identity("broker");
  EXPECT_EQ(outcome([&] { source(REQ, "nobody", id, false); }),
            (std::pair<int, std::string>{404, "The imported source was not found."}));
  EXPECT_TRUE(app::store::_load_settings(GUEST).empty()) << "a refusal writes nothing";

  const Json off{{"label", "broker"}, {"enabled", false}, {"identity", id}};
  EXPECT_EQ(source(REQ, "broker", id, false), off);
  EXPECT_EQ(app::store::load_sources()[0]["enabled"], false);
  // The first change created the settings row with nothing but the receipt.
  const Json doc = app::store::_load_settings(GUEST);
  ASSERT_EQ(doc.size(), 1u);
  EXPECT_EQ(doc[gr::RECEIPTS_KEY]["source:" + REQ]["identity"], id);

  // Turned on meanwhile by the ordinary toggle: a replay reports the flag as it now stands and
  // the identity read before the toggle is still good.
  src::sources_toggle("broker", Json{{"enabled", true}});
  EXPECT_EQ(source(REQ, "broker", id, false)["enabled"], true);
  EXPECT_EQ(outcome([&] { source(REQ, "broker", id, true); }),
            (std::pair<int, std::string>{409, "Restore request ID was used for a different source change."}));
  EXPECT_EQ(source("request-0000000002", "broker", id, false)["enabled"], false);
  const int before = rebuilds;

  // Deleted and imported again: a new identity, the old one is refused.
  src::sources_delete("broker");
  src::sources_upload(file(REVOLUT, "broker.csv"));
  EXPECT_NE(identity("broker"), id);
  EXPECT_EQ(outcome([&] { source("request-0000000003", "broker", id, true); }),
            (std::pair<int, std::string>{409, "The imported source changed during recovery. Both browser backups are kept."}));
  EXPECT_EQ(outcome([&] { source(REQ, "broker", identity("broker"), false); }).second,
            "The imported source changed during recovery. Both browser backups are kept.")
      << "a receipt written for another identity";
  EXPECT_EQ(rebuilds, before + 2) << "only the delete and the upload rebuilt";
}

TEST_F(Restore, SourceReceiptLimitAndAccountCurrency) {
  Owner o(GUEST);
  app::store::add_sources({app::store::SourceInput(
      Json{{"label", "xtb"}, {"kind", "xtb"}, {"content", "placeholder"}, {"filename", "xtb.xlsx"}}, {})});
  app::store::add_sources({app::store::SourceInput(
      Json{{"label", "xtb_eur"}, {"kind", "xtb"}, {"content", "other"}, {"filename", "xtb2.xlsx"}, {"options", R"({"currency": "EUR"})"}},
      {})});
  const std::string id = identity("xtb");
  const std::string ccy_refusal =
      "The existing import uses a different or unknown account currency. Re-import the original file with its account currency.";
  int n = 0;
  auto next_id = [&] { return "request-ccy-" + std::to_string(100000 + n++); };
  EXPECT_EQ(outcome([&] { source(next_id(), "xtb", id, false); }).second, ccy_refusal) << "no currency sent";
  EXPECT_EQ(outcome([&] { source(next_id(), "xtb", id, false, "EUR"); }).second, ccy_refusal);
  EXPECT_EQ(outcome([&] { source(next_id(), "xtb", id, false, "usd"); }).first, 200) << "no stored currency counts as USD";
  EXPECT_EQ(outcome([&] { source(next_id(), "xtb_eur", identity("xtb_eur"), false, "eur"); }).first, 200);

  fill_receipts(40, 2045);
  EXPECT_EQ(outcome([&] { source("request-limit-2048", "xtb", id, true, "USD"); }).first, 200) << "2047 stored";
  EXPECT_EQ(outcome([&] { source("request-limit-2049", "xtb", id, true, "USD"); }),
            (std::pair<int, std::string>{429, "Too many recovery attempts in this guest session."}));
  EXPECT_EQ(outcome([&] { source("request-limit-2048", "xtb", id, true, "USD"); }).first, 200) << "replay";
  EXPECT_EQ(app::store::load_settings()[gr::RECEIPTS_KEY].size(), 40u + 2048u);
}

TEST_F(Restore, ConcurrentRepeatsApplyOnce) {
  Owner o(GUEST);
  src::sources_upload(file(REVOLUT, "broker.csv"));
  const std::string id = identity("broker");
  int service_calls = 0;  // under the owner's write lock, so never raced
  gr::set_settings_service([&](const Json& values, const Json& receipt) {
    ++service_calls;
    app::store::update_settings([&](Json& doc) {
      doc[gr::RECEIPTS_KEY][receipt["id"].get<std::string>()] = {
          {"digest", receipt["digest"]}, {"accepted", Json::array()}, {"rejected", Json::array()}};
    });
  });
  std::atomic<int> added{0}, applied_sources{0}, failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, session = o.session] {
      auto c = app::ctx::current();
      c.session = session;
      app::ctx::Bind bind(std::move(c));
      try {
        if (!asset("manual", manual())["replayed"].get<bool>()) ++added;
        settings(REQ, Json{{"theme", "dark"}});
        source(REQ, "broker", id, false);
        ++applied_sources;
      } catch (const std::exception&) {
        ++failures;
      }
    });
  for (auto& t : threads) t.join();
  gr::set_settings_service({});
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(added, 1);
  EXPECT_EQ(app::store::load_manual_assets(false).size(), 1u);
  EXPECT_EQ(service_calls, 1);
  EXPECT_EQ(applied_sources, 8);
  EXPECT_EQ(receipts().size(), 2u) << receipts().dump();
}

TEST_F(Restore, ScopeLayerTiesRecoveryToItsOwner) {
  app::web::App app;
  app.add_layer(gr::RestoreScopeMiddleware{});
  app.get("/api/sources", [](app::web::Request&) { return app::web::Response::json(Json{{"ok", true}}); });
  const std::string guest_scope = app::compat::hashing::sha256_hex(GUEST);
  struct Case {
    const char* what;
    std::optional<std::string> header;
    bool account;
    int status;
  };
  std::string upper = guest_scope;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Case cases[] = {
      {"no header", std::nullopt, false, 200},
      {"no header, account", std::nullopt, true, 200},
      {"own scope", guest_scope, false, 200},
      {"own scope, account", guest_scope, true, 409},
      {"upper-case hex", upper, false, 409},
      {"raw owner id", GUEST, false, 409},
      {"another owner's scope", app::compat::hashing::sha256_hex("local"), false, 409},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Owner o(GUEST);
    if (c.account) o.session->user_id = 1;
    app::web::Request req;
    req.method = "GET";
    req.path = "/api/sources";
    if (c.header) req.headers.add("x-quorvella-restore-scope", *c.header);
    auto res = app.handle(req);
    EXPECT_EQ(res.status, c.status);
    if (c.status == 409) {
      EXPECT_EQ(Json::parse(res.body)["detail"],
                (Json{{"error", "restore_scope_changed"},
                      {"message", "The account changed during recovery. Your browser backup was kept."}}));
    }
  }
  EXPECT_EQ(gr::restore_scope()["scope"], app::compat::hashing::sha256_hex("local"));
}

TEST_F(Restore, RoutesOverHttp) {
  Served http;
  auto put = http.call("POST", "/api/sources/restore-asset", Json{{"kind", "manual"}, {"asset", manual()}}.dump());
  ASSERT_EQ(put.status, 200) << put.body.dump();
  EXPECT_EQ(put.body["replayed"], false);
  auto bad = http.call("POST", "/api/sources/restore-asset", R"({"kind": "manual", "asset": {"asset_id": "x", "price": NaN}})");
  EXPECT_EQ(bad.status, 422);
  auto set = http.call("POST", "/api/sources/restore-settings", Json{{"request_id", REQ}, {"values", {{"x", 1}}}}.dump());
  ASSERT_EQ(set.status, 200) << set.body.dump();
  EXPECT_EQ(set.body["rejected"][0]["field"], "x");
  http.upload(REVOLUT, "broker.csv");
  auto id = http.call("GET", "/api/sources/restore-source?label=broker").body["identity"].get<std::string>();
  auto flag = http.call("POST", "/api/sources/restore-source",
                        Json{{"identity", id}, {"request_id", REQ}, {"label", "broker"}, {"enabled", false}}.dump());
  ASSERT_EQ(flag.status, 200) << flag.body.dump();
  EXPECT_EQ(flag.body, (Json{{"label", "broker"}, {"enabled", false}, {"identity", id}}));
  EXPECT_EQ(http.call("GET", "/api/sources").body["sources"][0]["enabled"], false);
}

}  // namespace

namespace {

// The same recovery writes on PostgreSQL: the flag and the receipt in one transaction, a new
// settings row, and a restored asset compared with what the database gives back.
class PgRestore : public Restore {
 protected:
  void SetUp() override {
    const std::string url = qvtest::pg_url();
    if (url.empty()) GTEST_SKIP() << "no PostgreSQL test URL";
    Restore::SetUp();
    app::db::get_engine()->dispose();
    schema_.emplace(url, "qv_restore");
    app::db::configure(schema_->url());
    app::db::upgrade(*app::db::get_engine(), qvtest::source_dir() / "backend" / "alembic");
  }
  void TearDown() override {
    if (!schema_) return;
    Restore::TearDown();
    schema_.reset();
  }
  std::optional<qvtest::PgSchema> schema_;
};

TEST_F(PgRestore, SourceFlagReceiptAndAssetReplay) {
  Owner o(GUEST);
  src::sources_upload(file(REVOLUT, "broker.csv"));
  const std::string id = identity("broker");
  EXPECT_EQ(source(REQ, "broker", id, false), (Json{{"label", "broker"}, {"enabled", false}, {"identity", id}}));
  EXPECT_EQ(app::store::load_sources()[0]["enabled"], false);
  EXPECT_EQ(app::store::_load_settings(GUEST)[gr::RECEIPTS_KEY]["source:" + REQ]["identity"], id);
  EXPECT_EQ(source(REQ, "broker", id, false)["enabled"], false);
  EXPECT_EQ(outcome([&] { source(REQ, "broker", id, true); }).first, 409);

  const Json rec = market({{"price", 150.123456}, {"quantity", 0.5}, {"price_auto", true}});
  EXPECT_EQ(asset("market", rec)["replayed"], false);
  EXPECT_EQ(asset("market", rec)["replayed"], true);
  EXPECT_EQ(asset("manual", manual({{"apy", 0.035}}))["replayed"], false);
  EXPECT_EQ(asset("manual", manual({{"apy", 0.035}}))["replayed"], true);
}

// The duplicate check's kept prints and id look-ups on PostgreSQL: the same text again, a file whose
// rows are all stored, and a file that adds one.
TEST_F(PgRestore, DuplicateCheckFromKeptPrints) {
  Owner o(GUEST);
  auto upload = [](const std::string& body, const std::string& name) -> std::pair<int, Json> {
    app::limits::ratelimit::reset();
    try {
      return {200, src::sources_upload(file(body, name))};
    } catch (const app::web::HttpError& e) {
      return {e.status, e.detail};
    }
  };
  EXPECT_EQ(upload(REVOLUT, "a.csv").first, 200);
  const std::string first_row_only = "Date,Ticker,Type,Quantity,Price per share,Total Amount,Currency,FX Rate\n"
                                     "2024-03-05T14:22:01.123Z,AAPL,BUY - MARKET,2,USD 170.50,USD 341,USD,1.08\n";
  const auto same = upload(REVOLUT, "b.csv");
  EXPECT_EQ(same.first, 409);
  EXPECT_EQ(same.second.value("reason", ""), "identical");
  const auto covered = upload(first_row_only, "c.csv");
  EXPECT_EQ(covered.first, 409);
  EXPECT_EQ(covered.second.value("reason", ""), "covered");
  EXPECT_EQ(covered.second.value("duplicateOf", ""), "a");
  const auto more = upload(first_row_only + "2024-03-09,MSFT,BUY - MARKET,1,USD 5,USD 5,USD,1\n", "d.csv");
  EXPECT_EQ(more.first, 200);
  EXPECT_EQ(more.second["duplicateRows"], 1);
  EXPECT_EQ(more.second["newRows"], 1);
}

}  // namespace
