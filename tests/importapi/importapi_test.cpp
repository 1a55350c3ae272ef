// The statement import routes: the upload road over HTTP with the launch secret (text with and
// without a byte-order mark, broken UTF-8, empty, bytes that are not text, a workbook, a repeat, an oversize
// body), the listing and the source changes, two owners kept apart, a damaged stored envelope,
// manual asset validation, group layout and the demo seed of the shipped statements.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "app/core/ctx.hpp"
#include "app/db/db.hpp"
#include "app/security/desktop_security.hpp"
#include "app/formats/catalogue.hpp"
#include "app/formats/xlsx.hpp"
#include "app/security/keycrypt.hpp"
#include <zip.h>
#include "app/limits/identity.hpp"
#include "app/limits/request_limits.hpp"
#include "app/core/logging.hpp"
#include "app/routers/sources.hpp"
#include "app/session/record.hpp"
#include "app/store/store.hpp"
#include "app/txstore/txstore.hpp"
#include "app/web/server.hpp"
#include "app/limits/ratelimit.hpp"
#include "importapi/served.hpp"
#include "support/test_support.hpp"

namespace {

using namespace importapi;
namespace src = app::routers::sources;
namespace ds = app::desktop_security;
using Json = nlohmann::ordered_json;

// A minimal workbook: the two parts that make a ZIP archive a workbook, nothing a format knows.
std::string tiny_workbook() {
  qvtest::TempDir d;
  auto p = d.path() / "w.xlsx";
  int err = 0;
  zip_t* z = zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  auto put = [&](const char* name, const std::string& text) {
    auto* copy = new std::string(text);
    zip_source_t* s = zip_source_buffer(z, copy->data(), copy->size(), 0);
    zip_file_add(z, name, s, ZIP_FL_OVERWRITE);
    return copy;
  };
  std::unique_ptr<std::string> a(put("[Content_Types].xml",
                                     "<?xml version=\"1.0\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"/>"));
  std::unique_ptr<std::string> b(put("xl/workbook.xml",
                                     "<?xml version=\"1.0\"?><workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheets/></workbook>"));
  zip_close(z);
  return qvtest::read_file(p);
}

TEST_F(ImportApi, UploadListToggleRenameDeleteOverHttp) {
  Served http;
  auto up = http.upload(REVOLUT, "My Revolut 2024.csv", {{"name", "  Trading  "}});
  ASSERT_EQ(up.status, 200) << up.body.dump();
  EXPECT_EQ(up.body["label"], "My_Revolut_2024");
  EXPECT_EQ(up.body["kind"], "revolut");
  EXPECT_EQ(up.body["displayName"], "Trading");
  EXPECT_EQ(up.body["rows"], 2);
  EXPECT_EQ(up.body["newRows"], 2);
  EXPECT_EQ(up.body["firstImport"], true);
  EXPECT_EQ(up.body["imports"], Json::array({"revolut"}));

  auto list = http.call("GET", "/api/sources");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.body["sources"].size(), 1u);
  const auto& e = list.body["sources"][0];
  EXPECT_EQ(e["filename"], "My_Revolut_2024.csv");
  EXPECT_FALSE(e.contains("degiroParts"));
  EXPECT_EQ(e["displayName"], "Trading");
  EXPECT_EQ(list.body["assetGroups"], (Json{{"manual", Json::array()}, {"market", Json::array()}}));

  auto off = http.call("PATCH", "/api/sources/My_Revolut_2024", R"({"enabled": 0})");
  EXPECT_EQ(off.body, (Json{{"ok", true}, {"label", "My_Revolut_2024"}, {"enabled", false}}));
  EXPECT_EQ(http.call("GET", "/api/sources").body["sources"][0]["enabled"], false);
  auto on = http.call("POST", "/api/sources/enabled", R"({"changes": {"My_Revolut_2024": "false", "nobody": true}})");
  EXPECT_EQ(on.body["changed"], 1) << "the text false is true";

  auto renamed = http.call("POST", "/api/sources/names", R"({"names": {"My_Revolut_2024": "Main\taccount"}})");
  EXPECT_EQ(renamed.body["accountNames"], (Json{{"My_Revolut_2024", "Main account"}}));
  EXPECT_EQ(http.call("POST", "/api/sources/names", R"({"names": {"acc 1": "x"}})").body["detail"],
            "Not an account label: 'acc 1'");

  EXPECT_EQ(http.call("DELETE", "/api/sources/nope").status, 404);
  EXPECT_EQ(http.call("DELETE", "/api/sources/My_Revolut_2024").body, (Json{{"ok", true}}));
  auto after = http.call("GET", "/api/sources");
  EXPECT_TRUE(after.body["sources"].empty());
  EXPECT_TRUE(after.body["accountNames"].empty()) << "a deleted source's name goes with it";
  EXPECT_GE(rebuilds, 4);
}

// Bytes from a fixed seed: the same noise on every run.
std::string random_bytes(std::size_t n) {
  std::mt19937 gen(45);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xFF);
  return out;
}

TEST_F(ImportApi, UploadBytesDecideTheRoad) {
  Served http;
  struct Case {
    const char* what;
    std::string bytes;
    std::string name;
    int status;
    std::string detail_start;
  };
  const std::string unknown_csv = "Unrecognised CSV format — expected ";
  const Case cases[] = {
      {"byte-order mark", "\xEF\xBB\xBF" + REVOLUT, "bom.csv", 200, ""},
      {"invalid UTF-8 becomes U+FFFD", REVOLUT + "2024-03-09,,CASH TOP-UP,,,USD 100,USD,\xff\xfe\n", "bad.csv", 200, ""},
      {"empty file", "", "empty.csv", 400, src::EMPTY_FILE},
      {"blank lines only", " \r\n\n\t", "blank.csv", 400, src::EMPTY_FILE},
      {"a byte-order mark alone", "\xEF\xBB\xBF\n", "bom-only.csv", 400, src::EMPTY_FILE},
      {"PK bytes that are no workbook", "PK\x03\x04 not an archive at all", "fake.xlsx", 400, src::NOT_TEXT},
      {"a PNG image", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01", 20), "chart.png", 400, src::NOT_TEXT},
      {"random bytes", random_bytes(4096), "noise.csv", 400, src::NOT_TEXT},
      {"text that is no statement", "hello,world\n1,2\n", "notes.csv", 400, unknown_csv + "an Avanza, "},
      {"a workbook no format reads", tiny_workbook(), "book.csv", 400,
       "Unrecognised spreadsheet — the only Excel export this app reads is "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = http.upload(c.bytes, c.name);
    EXPECT_EQ(r.status, c.status) << r.body.dump();
    if (c.status != 200) {
      EXPECT_EQ(r.body["detail"].get<std::string>().rfind(c.detail_start, 0), 0u) << r.body.dump();
    }
  }
  // The BOM upload and the invalid-UTF-8 one carry the same first rows but differ: both stored.
  EXPECT_EQ(http.call("GET", "/api/sources").body["sources"].size(), 2u);

  // The same file again: 409 naming the first.
  auto again = http.upload("\xEF\xBB\xBF" + REVOLUT, "again.csv");
  ASSERT_EQ(again.status, 409);
  EXPECT_EQ(again.body["detail"]["error"], "duplicate");
  EXPECT_EQ(again.body["detail"]["duplicateOf"], "bom");
  EXPECT_EQ(again.body["detail"]["reason"], "identical");
  EXPECT_EQ(again.body["detail"]["filename"], "again.csv");

  // A file past the limit inside a body the route still takes: 400; a body past the route's cap is
  // refused by the request limits with 413.
  ::setenv("UPLOAD_MAX_MB", "1", 1);
  auto over = http.upload(REVOLUT + std::string(1048576, ' '), "over.csv");
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body["detail"], "File too large — 1 MB max.");
  auto big = http.upload(REVOLUT + std::string(1200000, ' '), "big.csv");
  ::unsetenv("UPLOAD_MAX_MB");
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(http.call("GET", "/api/sources").body["sources"].size(), 2u);
}

TEST_F(ImportApi, TwoOwnersNeitherSeeNorTouchEachOthersSources) {
  {
    Owner a("0123456789abcdef0123456789abcdef");
    src::sources_upload(file(REVOLUT, "a.csv"));
  }
  Owner b("fedcba9876543210fedcba9876543210");
  EXPECT_TRUE(src::sources_list()["sources"].empty());
  EXPECT_EQ(status_of([] { src::sources_toggle("a", Json::object()); }), 404);
  EXPECT_EQ(status_of([] { src::sources_delete("a"); }), 404);
  EXPECT_EQ(src::sources_set_enabled(Json{{"remove", {"a"}}})["changed"], 0);
  // The other owner's copy of the same file is no duplicate of it.
  EXPECT_EQ(src::sources_upload(file(REVOLUT, "a.csv"))["label"], "a");
  src::sources_delete_all();
  Owner a2("0123456789abcdef0123456789abcdef");
  EXPECT_EQ(src::sources_list()["sources"].size(), 1u);
}

TEST_F(ImportApi, DamagedStoredEnvelopeDoesNotBreakUploadsOrListing) {
  Owner o("local");
  app::store::add_sources({Json{{"label", "acct"}, {"kind", "degiro"}, {"content", "#qv-degiro/1\n%%%broken"},
                                {"filename", "acct.csv"}}});
  src::set_degiro_files_seam({[](const std::string&) -> std::vector<Json> { throw std::invalid_argument("bad envelope"); },
                              {}, {}});
  auto logs = app::logging::capture();
  const auto list = src::sources_list();
  ASSERT_EQ(list["sources"].size(), 1u);
  EXPECT_EQ(list["sources"][0]["filename"], "acct.csv");
  EXPECT_EQ(list["sources"][0]["degiroParts"], Json::array());
  EXPECT_EQ(src::sources_upload(file(REVOLUT))["ok"], true);
  EXPECT_NE(logs->text().find("unreadable DEGIRO envelope"), std::string::npos);
}

TEST_F(ImportApi, ManualAssetValuesAreChecked) {
  Owner o("local");
  struct Case {
    Json payload;
    int status;
    std::string detail;
  };
  const Json base{{"name", "Flat"}, {"date", "2023-05-01"}, {"price", 1000}};
  auto with = [&](const char* k, Json v) {
    Json p = base;
    p[k] = std::move(v);
    return p;
  };
  const Case cases[] = {
      {with("price", "nan"), 400, "Invalid acquisition price"},
      {with("price", "inf"), 400, "Invalid acquisition price"},
      {with("price", "-Infinity"), 400, "Invalid acquisition price"},
      {with("price", 1.7e308), 400, "Invalid acquisition price"},
      {with("apy", "NaN"), 400, "Invalid APY"},
      {with("apy", "1e999"), 400, "Invalid APY"},
      {with("apy", nullptr), 400, "Invalid APY"},
      {with("price", 0), 400, "Acquisition price must be positive"},
      {with("date", "2024-02-30"), 400, "Invalid acquisition date"},
      {with("date", "2999-01-01"), 400, "Acquisition date cannot be in the future"},
      {with("currency", " eur"), 400, ""},
      {with("name", "   "), 400, "Name is required"},
      {with("price", "99.999"), 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    std::string detail;
    EXPECT_EQ(status_of([&] { src::manual_asset_add(c.payload); }, &detail), c.status) << detail;
    if (!c.detail.empty()) {
      EXPECT_EQ(detail, c.detail);
    }
  }
  const auto assets = app::store::load_manual_assets();
  ASSERT_EQ(assets.size(), 1u);
  EXPECT_EQ(assets[0]["price"], 100.0);
  EXPECT_EQ(assets[0]["group"], "Other assets 1");
}

TEST_F(ImportApi, GroupLayoutOrdersAndRenames) {
  Owner o("local");
  for (const char* g : {"A", "B", "C"})
    src::manual_asset_add(Json{{"name", g}, {"date", "2023-05-01"}, {"price", 10}, {"group", g}});
  EXPECT_EQ(src::asset_groups_apply(Json{{"kind", "manual"}, {"order", {"C", "A"}}})["groups"],
            Json::array({"C", "A", "B"}));
  auto again = src::asset_groups_apply(Json{{"kind", "manual"}, {"order", {"C", "A"}}});
  EXPECT_EQ(again["changed"], false);
  std::string detail;
  EXPECT_EQ(status_of([] { src::asset_groups_apply(Json{{"kind", "manual"}, {"renames", {{"A", "   "}}}}); }, &detail), 400);
  EXPECT_EQ(detail, "A group needs a name");
  EXPECT_EQ(status_of([] { src::asset_groups_apply(Json{{"kind", "Manual"}}); }), 400);
  EXPECT_EQ(src::sources_list()["assetGroups"]["manual"], Json::array({"C", "A", "B"}));
}

TEST_F(ImportApi, DemoSeedStoresTheShippedStatementsOnce) {
  // Every demo statement is one its kind's reader recognises and reads.
  for (const auto& d : app::store::DEMO_SOURCES()) {
    SCOPED_TRACE(d.filename);
    const auto text = qvtest::read_file(app::store::DEMO_DIR() / d.filename);
    EXPECT_EQ(app::formats::detect(text.substr(0, text.find('\n'))), d.kind);
    EXPECT_GE(app::txstore::parse_content(d.kind, text, d.label, std::nullopt).size(), 15u);
  }
  Owner o("local");
  app::store::set_account_names(Json{{"demo_ibkr", "Old name"}});
  auto first = src::demo_seed();
  EXPECT_EQ(first["seeded"], true);
  EXPECT_EQ(first["labels"], Json::array({"demo_degiro", "demo_revolut", "demo_kraken", "demo_ibkr"}));
  EXPECT_FALSE(app::store::account_names().contains("demo_ibkr"));
  EXPECT_EQ(rebuilds, 1);
  auto second = src::demo_seed();
  EXPECT_EQ(second["seeded"], false);
  EXPECT_EQ(rebuilds, 1) << "no installed engine to fix";
  src::sources_delete("demo_kraken");
  EXPECT_EQ(src::demo_seed()["labels"], Json::array({"demo_kraken"}));
  const auto list = src::sources_list()["sources"];
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0]["degiroParts"], Json::array({"transactions"}));
  // The listing reads the stored text of DEGIRO sources only; every other field is the store's own.
  auto full = app::store::load_sources();
  const auto light = app::store::load_sources_listing({"degiro"});
  for (auto& e : full)
    if (e["kind"] != "degiro") e["content"] = "";
  EXPECT_EQ(light, full);
  // A later own upload is still the owner's first import: demo sources are not the owner's own.
  EXPECT_EQ(src::sources_upload(file(REVOLUT))["firstImport"], true);
}

TEST(UploadStem, LabelsFromFileNames) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "upload"}, {"", "upload"}, {"Transactions 2024.csv", "Transactions_2024"},
      {"demo_degiro.csv", "my_demo_degiro"}, {"Demo_x.csv", "Demo_x"}, {"__.csv", "upload"},
      {"\xC3\xBC" "ber.csv", "ber"}, {".csv", "csv"}, {"dir/sub/report.2024.csv", "report_2024"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(src::upload_stem(in), want) << in.value_or("<none>");
  // A long name is cut to a label that can still be renamed, "_<n>" suffix included.
  EXPECT_EQ(src::upload_stem(std::string(5000, 'a') + ".csv"), std::string(src::UPLOAD_STEM_MAX, 'a'));
  EXPECT_EQ(src::upload_stem(std::string(src::UPLOAD_STEM_MAX - 1, 'a') + " b.csv"),
            std::string(src::UPLOAD_STEM_MAX - 1, 'a'));
  EXPECT_EQ(src::_source_options(Json("[1]")), Json::object());
  EXPECT_EQ(src::_source_options(Json("{\"currency\": \"USD\"}")), (Json{{"currency", "USD"}}));
  EXPECT_EQ(src::_source_options(Json("{oops")), Json::object());
}

}  // namespace

namespace {

// Each event loop serves many connections: a route that waits on the owner's write lock (held by an
// upload for its whole duplicate check) or reads whole stored statements must run on the handler
// pool, or every connection of its loop waits with it.
TEST(ImportRoutes, RoutesThatWaitOnTheOwnersLockRunOnTheHandlerPool) {
  app::web::App web;
  app::web::include_flat(web, src::router());
  const std::pair<const char*, const char*> slow[] = {
      {"POST", "/api/sources/upload"},         {"POST", "/api/demo/seed"},
      {"GET", "/api/sources"},                 {"DELETE", "/api/sources"},
      {"DELETE", "/api/sources/a"},            {"PATCH", "/api/sources/a"},
      {"POST", "/api/sources/enabled"},        {"POST", "/api/sources/names"},
      {"POST", "/api/sources/manual"},         {"PATCH", "/api/sources/manual/m1"},
      {"DELETE", "/api/sources/manual/m1"},    {"POST", "/api/sources/asset-groups"},
      {"POST", "/api/sources/restore-asset"},  {"POST", "/api/sources/restore-settings"},
      {"POST", "/api/sources/restore-source"},
  };
  for (const auto& [method, path] : slow) EXPECT_TRUE(web.is_slow(method, path)) << method << " " << path;
  EXPECT_FALSE(web.is_slow("GET", "/api/sources/restore-scope"));
}

}  // namespace

namespace importapi {

// These owners are guests, whose uploads are rate-limited: each upload here starts a fresh window.
Json upload_fresh(const src::UploadRequest& up) {
  app::limits::ratelimit::reset();
  return src::sources_upload(up);
}

// A 5,000-character file name gives a label that the rename route accepts, also the second time.
TEST_F(ImportApi, LongFileNamesGiveRenameableLabels) {
  Owner owner("owner-long");
  const std::string name = std::string(5000, 'x') + ".csv";
  const auto first = upload_fresh(file(REVOLUT, name));
  const auto second = upload_fresh(file(
      "Date,Ticker,Type,Quantity,Price per share,Total Amount,Currency,FX Rate\n2024-04-05,MSFT,BUY - MARKET,1,USD 5,USD 5,USD,1\n",
      name));
  for (const auto& label : {first["label"].get<std::string>(), second["label"].get<std::string>()}) {
    EXPECT_LE(label.size(), src::LABEL_MAX);
    EXPECT_EQ(src::sources_rename(Json{{"names", {{label, "Renamed"}}}})["ok"], true);
  }
}

// A statement its format claims but from which no record is read is refused, whatever fills it.
TEST_F(ImportApi, ClaimedStatementsWithoutARecordAreRefused) {
  Owner owner("owner-empty");
  const std::string kraken = "\"txid\",\"refid\",\"time\",\"type\",\"subtype\",\"aclass\",\"asset\",\"amount\",\"fee\",\"balance\"\n";
  const std::string cases[] = {kraken, kraken + std::string((8 << 20) - kraken.size() - 1, '\r'), kraken + "\n\n,,,,,,,,,\n"};
  for (const auto& body : cases) {
    std::string detail;
    EXPECT_EQ(status_of([&] { upload_fresh(file(body, "kraken.csv")); }, &detail), 400);
    EXPECT_EQ(detail, "this Kraken export holds no row that can be imported; export the full history again");
  }
  for (const auto& rec : app::store::load_sources()) EXPECT_NE(rec.value("label", ""), "kraken");
}

// The duplicate check compares an upload with the prints kept beside each stored statement, not
// with the stored texts: a stored text that were read again could not be told from the upload here.
TEST_F(ImportApi, DuplicateCheckUsesKeptPrintsNotStoredTexts) {
  Owner owner("owner-prints");
  auto refusal = [](const std::string& body, const std::string& name) {
    try {
      upload_fresh(file(body, name));
    } catch (const app::web::HttpError& e) {
      return e.detail;
    }
    return Json();
  };
  const std::string other = "Date,Ticker,Type,Quantity,Price per share,Total Amount,Currency,FX Rate\n"
                            "2024-04-05,MSFT,BUY - MARKET,1,USD 5,USD 5,USD,1\n";
  upload_fresh(file(REVOLUT, "a.csv"));
  upload_fresh(file(other, "b.csv"));  // its check keeps the prints of "a"
  app::db::write([](app::db::Session& s) {
    s.exec("UPDATE sources SET raw_content = 'unread' WHERE label = 'a' AND owner_sid = 'owner-prints'");
  });
  const Json hit = refusal(REVOLUT, "c.csv");
  EXPECT_EQ(hit.value("duplicateOf", ""), "a");
  EXPECT_EQ(hit.value("reason", ""), "identical");
  // A stored text that changes loses its prints; the next check prints the new text.
  const std::string changed = REVOLUT + "2024-03-09,AAPL,DIVIDEND,,,USD 2.20,USD,\n";
  app::store::save_sources({app::store::SourceInput(Json{{"label", "a"}, {"kind", "revolut"}, {"content", changed}}),
                            app::store::SourceInput(Json{{"label", "b"}, {"kind", "revolut"}, {"content", other}})});
  const Json again = refusal(changed, "d.csv");
  EXPECT_EQ(again.value("duplicateOf", ""), "a");
  EXPECT_EQ(again.value("reason", ""), "identical");
}

// Distinct instruments are bounded per statement and per owner, with a refusal that names both
// the count and the bound.
TEST_F(ImportApi, DistinctInstrumentsAreBoundedPerStatementAndPerOwner) {
  Owner owner("owner-wide");
  auto statement = [](int first, int n) {
    std::string text = "Date,Ticker,Type,Quantity,Price per share,Total Amount,Currency,FX Rate\n";
    for (int i = first; i < first + n; ++i) text += "2024-03-05,T" + std::to_string(i) + ",BUY - MARKET,1,USD 1,USD 1,USD,1\n";
    return text;
  };
  struct Case {
    int first, n;
    int status;
    const char* detail;
  };
  const Case cases[] = {
      {0, 5001, 400, "This statement names 5,001 distinct instruments; one statement may name at most 5,000."},
      {0, 3000, 200, nullptr},
      // 1,000 of these are held already: 5,000 together is still within the bound.
      {2000, 3000, 200, nullptr},
      {4000, 1001, 400,
       "With this statement your accounts would hold 5,001 distinct instruments; the accounts together may hold at "
       "most 5,000."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + "+" + std::to_string(c.n));
    std::string detail;
    const auto name = "wide" + std::to_string(c.first) + "_" + std::to_string(c.n) + ".csv";
    EXPECT_EQ(status_of([&] { upload_fresh(file(statement(c.first, c.n), name)); }, &detail), c.status);
    if (c.detail) {
      EXPECT_EQ(detail, c.detail);
    }
  }
}

}  // namespace importapi
