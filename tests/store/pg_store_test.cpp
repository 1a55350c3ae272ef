// The per-owner store against a real PostgreSQL server: credentials split out of the settings
// document and encrypted, concurrent writers of one owner, and statement sources with their ledger
// rows. Each test runs in a schema of its own, migrated from scratch and dropped at the end.
#include <optional>
#include <thread>

#include "app/security/keycrypt.hpp"
#include "store/store_fixture.hpp"

namespace storetest {
namespace {

using namespace app::store;

class PgStoreTest : public StoreTest {
 protected:
  void SetUp() override {
    const std::string url = qvtest::pg_url();
    if (url.empty()) GTEST_SKIP() << "no PostgreSQL test URL";
    schema_.emplace(url, "qv_store");

    dir_ = std::make_unique<qvtest::TempDir>();
    setenv("MARKET_CACHE_DIR", (dir_->path() / "keys").c_str(), 1);
    unsetenv("APP_SECRET");
    app::keycrypt::detail::reset();
    app::db::configure(schema_->url());
    app::db::upgrade(*app::db::get_engine(), qvtest::source_dir() / "backend" / "alembic");
    ledger_ = std::make_unique<FakeLedger>();
    set_ledger(ledger_->port());
    set_owner_id_hook([](const app::session::Session& s) { return *reinterpret_cast<const std::string*>(&s); });
    set_ephemeral_hook([] { return false; });
  }

  void TearDown() override {
    if (!schema_) return;
    StoreTest::TearDown();
    schema_.reset();
  }

  std::optional<std::string> cipher_of(const std::string& owner, const std::string& provider) {
    return app::db::with_session([&](app::db::Session& s) -> std::optional<std::string> {
      auto row = s.query_one("SELECT key_ciphertext FROM api_keys WHERE owner_sid = ? AND provider = ?",
                             {owner, provider});
      if (!row) return std::nullopt;
      return row->get<std::string>(0);
    });
  }

  std::optional<qvtest::PgSchema> schema_;
};

class PgStoreSettings : public PgStoreTest {};

TEST_F(PgStoreSettings, CredentialsAreStoredApartEncryptedAndMergedBack) {
  save_settings(Json::parse(R"({"baseCurrency":"EUR","openaiApiKey":"  sk-open  ","anthropicApiKey":"sk-ant","zeta":1})"));

  Json stored = app::db::with_session([](app::db::Session& s) {
    return Json::parse(s.query_one("SELECT data FROM settings WHERE owner_sid = ?", {"local"})->get<std::string>(0));
  });
  EXPECT_EQ(stored, Json::parse(R"({"baseCurrency":"EUR","zeta":1})")) << "no credential in the document";
  EXPECT_EQ(count("SELECT COUNT(*) FROM api_keys WHERE owner_sid = ?", {"local"}), 2);
  struct Case {
    const char* provider;
    const char* clear;
  };
  for (const Case& c : {Case{"openai", "sk-open"}, Case{"anthropic", "sk-ant"}}) {
    auto ct = cipher_of("local", c.provider);
    ASSERT_TRUE(ct) << c.provider;
    EXPECT_EQ(ct->find(c.clear), std::string::npos) << c.provider << " is stored as a token";
    EXPECT_EQ(app::keycrypt::decrypt(*ct), c.clear);
  }

  EXPECT_EQ(load_settings().dump(),
            R"({"baseCurrency":"EUR","zeta":1,"openaiApiKey":"sk-open","anthropicApiKey":"sk-ant"})");

  // Saving again updates one row in place and deletes the cleared one.
  save_settings(Json{{"baseCurrency", "USD"}, {"openaiApiKey", "sk-new"}, {"anthropicApiKey", ""}});
  EXPECT_FALSE(cipher_of("local", "anthropic"));
  EXPECT_EQ(app::keycrypt::decrypt(*cipher_of("local", "openai")), "sk-new");
  EXPECT_EQ(load_settings().dump(), R"({"baseCurrency":"USD","openaiApiKey":"sk-new"})");

  // Another owner's document and credentials are kept apart.
  {
    AsOwner guest("0123456789abcdef0123456789abcdef");
    EXPECT_EQ(load_settings(), Json::object());
    save_settings(Json{{"openrouterApiKey", "or"}});
    EXPECT_EQ(load_settings().dump(), R"({"openrouterApiKey":"or"})");
  }
  EXPECT_EQ(load_settings().dump(), R"({"baseCurrency":"USD","openaiApiKey":"sk-new"})");
}

TEST_F(PgStoreSettings, TwoThreadsUpdatingOneOwnerLoseNothing) {
  constexpr int kEach = 25;
  auto writer = [](const std::string& prefix) {
    for (int i = 0; i < kEach; ++i) update_settings([&](Json& doc) { doc[prefix + std::to_string(i)] = i; });
  };
  std::thread a(app::ctx::wrap([&] { writer("a"); }));
  std::thread b(app::ctx::wrap([&] { writer("b"); }));
  a.join();
  b.join();
  EXPECT_EQ(load_settings().size(), 2u * kEach);
}

class PgStoreSources : public PgStoreTest {
 protected:
  static Json rec(const std::string& label, const std::string& content, const std::string& kind = "degiro") {
    return Json{{"label", label}, {"kind", kind}, {"content", content}};
  }
};

TEST_F(PgStoreSources, SaveLoadParsesChangedContentAndPrunesWithRows) {
  add_sources({rec("a", "x\ny\n"), rec("b", "z\n")});
  EXPECT_EQ(ledger_->parses, 2);
  EXPECT_EQ(ledger_rows("local", "a"), 2);
  EXPECT_EQ(ledger_rows("local", "b"), 1);

  auto loaded = load_sources();
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0]["label"], "a");
  EXPECT_EQ(loaded[0]["content"], "x\ny\n");
  EXPECT_EQ(loaded[0]["filename"], "a.csv");
  EXPECT_EQ(loaded[0]["enabled"], true);
  EXPECT_EQ(loaded[0]["uploadedAt"].get<std::string>().back(), 'Z');
  // The listing's read gives the same entries, with the stored text of the named kinds only.
  auto listed = load_sources_listing({"revolut"});
  for (auto& e : loaded) {
    Json want = e;
    want["content"] = "";
    EXPECT_EQ(listed[&e - loaded.data()], want);
  }

  // Writing the list back with one flag switched parses nothing and keeps the rows.
  loaded[1]["enabled"] = false;
  save_sources(std::vector<SourceInput>(loaded.begin(), loaded.end()));
  EXPECT_EQ(ledger_->parses, 2);
  EXPECT_EQ(ledger_rows("local", "b"), 1);
  auto active = active_sources();
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0]["label"], "a");

  // Changed content re-parses and replaces the rows.
  add_sources({rec("a", "x\ny\nw\n", "revolut")});
  EXPECT_EQ(ledger_->parses, 3);
  EXPECT_EQ(ledger_rows("local", "a"), 3);
  EXPECT_EQ(load_sources()[0]["kind"], "revolut");

  // Another owner's sources are not seen, and pruning one owner leaves the other's alone.
  {
    AsOwner guest("0123456789abcdef0123456789abcdef");
    EXPECT_TRUE(load_sources().empty());
    add_sources({rec("a", "g\n")});
    EXPECT_EQ(ledger_rows("0123456789abcdef0123456789abcdef", "a"), 1);
  }
  save_sources({rec("b", "1\n2\n")});
  auto after = load_sources();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]["content"], "1\n2\n");
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE owner_sid = ?", {"local"}), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions"), 3);

  save_sources({});
  EXPECT_EQ(count("SELECT COUNT(*) FROM sources WHERE owner_sid = ?", {"local"}), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE owner_sid = ?", {"local"}), 0);
}

TEST_F(PgStoreSources, AnErrorRollsTheWholeWriteBack) {
  add_sources({rec("a", "x\n")});
  // The second record (new, no kind) fails after the first was changed: nothing of the call stays.
  EXPECT_ANY_THROW(add_sources({rec("a", "changed\n"), Json{{"label", "new"}, {"content", "q"}}}));
  auto loaded = load_sources();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0]["content"], "x\n");
  EXPECT_EQ(ledger_rows("local", "a"), 1);
}

}  // namespace
}  // namespace storetest
