#include <gtest/gtest.h>

#include <sys/stat.h>

#include "app/db/db.hpp"
#include "app/imports/db_import.hpp"
#include "app/security/keycrypt.hpp"
#include "app/core/logging.hpp"
#include "app/store/ports.hpp"
#include "startup/store_fixture.hpp"

namespace {

using startuptest::StoreFixture;
namespace fs = std::filesystem;

class LegacyImportTest : public ::testing::Test {
 protected:
  StoreFixture db;
  std::shared_ptr<app::logging::CaptureSink> logs = app::logging::capture();

  void write(const std::string& name, const std::string& text) { qvtest::write_file(db.data() / name, text); }
  std::string statement(const std::string& name, const std::string& text) {
    auto p = db.data() / "statements" / name;
    fs::create_directories(p.parent_path());
    qvtest::write_file(p, text);
    return p.string();
  }
  void import() { app::db_import::import_legacy_files(db.data()); }
  app::db::Rows rows(const std::string& sql) {
    return app::db::with_session([&](app::db::Session& s) { return s.query(sql); });
  }
};

TEST_F(LegacyImportTest, ImportsEveryStoreOnceAndSkipsBadEntries) {
  write("settings.json",
        R"({"theme": "dark", "openaiApiKey": "  sk-open-123  ", "anthropicApiKey": "   ", "openrouterApiKey": null, "name": "Zo\u00eb"})");
  const std::string a = statement("a.csv", "\xEF\xBB\xBF" "date,amount\n2024-01-01,5\n");
  const std::string c = statement("c.csv", "date\n");
  write("sources.json", R"([
    {"label": "A", "kind": "csv", "path": ")" + a + R"("},
    {"label": "M", "kind": "manual", "path": ")" + a + R"("},
    {"label": "NP", "kind": "csv", "path": ""},
    {"label": "B", "kind": "csv", "path": ")" + (db.data() / "missing.csv").string() + R"("},
    {"label": "C", "kind": "csv", "path": ")" + c + R"(", "enabled": false},
    {"label": "A", "kind": "csv", "path": ")" + c + R"("},
    7,
    {"kind": "csv", "path": ")" + c + R"("}
  ])");
  write("manual_assets.json", R"([
    {"name": "Gold"},
    {"id": "h1", "name": "House", "price": "250000.5", "currency": "USD", "apy": 2, "enabled": null, "date": "2024-05-01"},
    {"id": "bad", "price": "lots"},
    {"id": "nan", "price": NaN},
    {"id": "inf", "price": Infinity},
    {"id": "huge", "price": 1e400},
    {"id": "yield", "price": 5, "apy": -Infinity},
    {"id": "h1", "name": "Second house"},
    "not an asset"
  ])");
  write("favourites.json", R"(["aapl", " AAPL ", null, "", "msft"])");
  write("instrument_cache.json", R"({"isin:X": "X.DE", "isin:Y": null})");
  const std::string sources_before = qvtest::read_file(db.data() / "sources.json");

  ASSERT_NO_THROW(import());

  const std::string log = logs->text();
  EXPECT_NE(log.find("[db] imported legacy JSON stores: settings.json, sources.json (2), manual_assets.json, "
                     "favourites.json, instrument_cache.json (2)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[db] legacy source B: unreadable " + (db.data() / "missing.csv").string() + " — skipped"),
            std::string::npos);
  EXPECT_NE(log.find("[db] legacy source A: parse failed — "), std::string::npos);
  for (const char* skipped : {"legacy source #7 is not an object", "label used twice", "legacy source #8 has no label", "bad: price is not a number",
                              "h1: id used twice", "manual asset #9 is not an object",
                              "nan: price is not a finite number — skipped", "inf: price is not a finite number — skipped",
                              "huge: price is not a finite number — skipped", "yield: apy is not a finite number — skipped"})
    EXPECT_NE(log.find(skipped), std::string::npos) << skipped << "\n" << log;
  EXPECT_EQ(log.find("sk-open"), std::string::npos) << "a key reached the log";

  auto settings = rows("SELECT data FROM settings WHERE owner_sid = 'local'");
  ASSERT_EQ(settings.size(), 1u);
  EXPECT_EQ(settings[0].get<std::string>(0), R"({"theme": "dark", "name": "Zo\u00eb"})");
  auto keys = rows("SELECT provider, key_ciphertext FROM api_keys WHERE owner_sid = 'local'");
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].get<std::string>(0), "openai");
  EXPECT_EQ(app::keycrypt::decrypt(keys[0].get<std::string>(1)), "sk-open-123");

  // The keys left the file once they were stored encrypted.
  const std::string rewritten = qvtest::read_file(db.data() / "settings.json");
  EXPECT_EQ(rewritten, settings[0].get<std::string>(0));
  struct stat st {};
  ASSERT_EQ(::stat((db.data() / "settings.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto sources = rows("SELECT label, kind, filename, raw_content, enabled FROM sources ORDER BY id");
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0].get<std::string>(0), "A");
  EXPECT_EQ(sources[0].get<std::string>(2), "a.csv");
  EXPECT_EQ(sources[0].get<std::string>(3), "date,amount\n2024-01-01,5\n") << "byte-order mark dropped";
  EXPECT_TRUE(sources[0].get<bool>(4));
  EXPECT_EQ(sources[1].get<std::string>(0), "C");
  EXPECT_FALSE(sources[1].get<bool>(4));

  auto assets = rows("SELECT asset_id, name, date, price, currency, apy, enabled FROM manual_assets ORDER BY id");
  ASSERT_EQ(assets.size(), 2u);
  EXPECT_EQ(assets[0].get<std::string>(0), "Gold");
  EXPECT_EQ(assets[0].get<std::string>(1), "Gold");
  EXPECT_EQ(assets[0].get<std::string>(2), "");
  EXPECT_EQ(assets[0].get<double>(3), 0.0);
  EXPECT_EQ(assets[0].get<std::string>(4), "EUR");
  EXPECT_EQ(assets[0].get<double>(5), 0.0);
  EXPECT_TRUE(assets[0].get<bool>(6));
  EXPECT_EQ(assets[1].get<std::string>(0), "h1");
  EXPECT_EQ(assets[1].get<double>(3), 250000.5);
  EXPECT_EQ(assets[1].get<std::string>(4), "USD");
  EXPECT_EQ(assets[1].get<double>(5), 2.0);
  EXPECT_FALSE(assets[1].get<bool>(6));

  auto favs = rows("SELECT symbol FROM favourites WHERE owner_sid = 'local' ORDER BY added_at");
  ASSERT_EQ(favs.size(), 2u);
  EXPECT_EQ(favs[0].get<std::string>(0), "AAPL");
  EXPECT_EQ(favs[1].get<std::string>(0), "MSFT");
  auto instruments = rows("SELECT \"key\", symbol FROM instruments ORDER BY \"key\"");
  ASSERT_EQ(instruments.size(), 2u);
  EXPECT_EQ(instruments[0].get<std::optional<std::string>>(1), "X.DE");
  EXPECT_EQ(instruments[1].get<std::optional<std::string>>(1), std::nullopt);

  // A second start reads nothing again and leaves the other files as they were.
  logs->clear();
  write("favourites.json", R"(["NEW"])");
  import();
  EXPECT_EQ(logs->text().find("imported legacy"), std::string::npos);
  EXPECT_EQ(db.count("favourites"), 2);
  EXPECT_EQ(qvtest::read_file(db.data() / "sources.json"), sources_before);
}

TEST_F(LegacyImportTest, EachHalfHasItsOwnGuard) {
  write("favourites.json", R"(["AAPL"])");
  write("instrument_cache.json", R"({"isin:D": "D.DE"})");
  qvtest::write_file(db.cache() / "instrument_cache.json", "{}");  // empty: the data folder's file is used
  db.exec("INSERT INTO settings (owner_sid, data) VALUES ('local', '{}')");
  import();
  EXPECT_EQ(db.count("favourites"), 0) << "the owner already has rows";
  EXPECT_EQ(db.count("instruments"), 1);
  EXPECT_NE(logs->text().find("stores: instrument_cache.json (1)"), std::string::npos) << logs->text();

  // With one instrument row the cache is never read again.
  qvtest::write_file(db.cache() / "instrument_cache.json", R"({"isin:E": "E.DE"})");
  db.exec("DELETE FROM settings");
  import();
  EXPECT_EQ(db.count("instruments"), 1);
  EXPECT_EQ(db.count("favourites"), 1);
}

TEST_F(LegacyImportTest, ShapesThatImportNothing) {
  struct Case {
    std::string file, text;
    std::string item;  // the summary item it yields, "" for none
    std::int64_t settings_rows;
  };
  const Case cases[] = {
      {"settings.json", "[1, 2]", "", 0},
      {"settings.json", "{}", "settings.json", 1},
      {"settings.json", "\xEF\xBB\xBF{}", "", 0},
      {"settings.json", "{broken", "", 0},
      {"favourites.json", "[null]", "favourites.json", 0},
      {"favourites.json", "[]", "", 0},
      {"manual_assets.json", "{}", "", 0},
      {"sources.json", R"([{"label": "M", "kind": "manual", "path": "x"}])", "", 0},
      {"instrument_cache.json", "[]", "", 0},
  };
  for (const auto& c : cases) {
    db.exec("DELETE FROM settings");
    logs->clear();
    for (const char* f : {"settings.json", "sources.json", "manual_assets.json", "favourites.json", "instrument_cache.json"})
      fs::remove(db.data() / f);
    write(c.file, c.text);
    import();
    const std::string log = logs->text();
    if (c.item.empty()) EXPECT_EQ(log.find("imported legacy"), std::string::npos) << c.file << " " << c.text;
    else EXPECT_NE(log.find("stores: " + c.item + "\n"), std::string::npos) << c.file << " " << c.text << log;
    EXPECT_EQ(db.count("settings"), c.settings_rows) << c.text;
    EXPECT_EQ(db.count("api_keys"), 0);
    EXPECT_EQ(qvtest::read_file(db.data() / c.file), c.text) << "a file without keys is never rewritten";
  }
}

TEST_F(LegacyImportTest, DatabaseErrorRollsBackBothHalvesAndKeepsTheFiles) {
  const std::string settings = R"({"openaiApiKey": "sk-x"})";
  write("settings.json", settings);
  write("instrument_cache.json", R"({"isin:X": "X"})");
  write("favourites.json", R"(["AAPL"])");
  db.exec("DROP TABLE favourites");
  EXPECT_ANY_THROW(import());
  EXPECT_EQ(db.count("settings"), 0);
  EXPECT_EQ(db.count("api_keys"), 0);
  EXPECT_EQ(db.count("instruments"), 0);
  EXPECT_EQ(qvtest::read_file(db.data() / "settings.json"), settings);
  EXPECT_EQ(logs->text().find("imported legacy"), std::string::npos);
}

TEST_F(LegacyImportTest, InstalledLedgerWritesTransactionsOfEachSource) {
  const std::string a = statement("a.csv", "rows\n");
  write("sources.json", R"([{"label": "A", "kind": "csv", "path": ")" + a + R"("}])");
  struct Batch : app::store::TxBatch {
    std::size_t size() const override { return 3; }
  };
  std::vector<std::string> calls;
  app::store::Ledger ledger;
  ledger.parse_content = [&](const std::string& kind, const std::string& content, const std::string& label,
                             const std::optional<std::string>&) -> app::store::Txs {
    calls.push_back(kind + "|" + content + "|" + label);
    return std::make_shared<const Batch>();
  };
  ledger.insert_for_source = [&](app::db::Session& s, const std::string& owner, std::int64_t id,
                                 const app::store::Txs& txs) {
    calls.push_back(owner + "|" + std::to_string(id) + "|" + std::to_string(txs->size()));
    EXPECT_EQ(s.scalar<std::int64_t>("SELECT COUNT(*) FROM sources WHERE id = ?", {id}), 1) << "row written first";
  };
  app::store::set_ledger(ledger);
  import();
  app::store::set_ledger({});
  auto id = db.count("sources");
  EXPECT_EQ(calls, (std::vector<std::string>{"csv|rows\n|A", "local|" + std::to_string(id) + "|3"}));
}

}  // namespace
