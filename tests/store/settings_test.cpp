// The settings document: credentials split out and encrypted, the read snapshot's copies, nesting
// and invalidation, and writers of one owner that run at the same time.
#include <filesystem>
#include <functional>
#include <thread>

#include "app/security/keycrypt.hpp"
#include "app/core/logging.hpp"
#include "app/models/conventions.hpp"
#include "db/process_lock.hpp"
#include "store/store_fixture.hpp"

namespace storetest {
namespace {

using namespace app::store;

std::string stored_data(const std::string& owner) {
  return app::db::with_session([&](app::db::Session& s) {
    return s.query_one("SELECT data FROM settings WHERE owner_sid = ?", {owner})->get<std::string>(0);
  });
}

std::optional<std::string> cipher_of(const std::string& owner, const std::string& provider) {
  return app::db::with_session([&](app::db::Session& s) -> std::optional<std::string> {
    auto row = s.query_one("SELECT key_ciphertext FROM api_keys WHERE owner_sid = ? AND provider = ?",
                           {owner, provider});
    if (!row) return std::nullopt;
    return row->get<std::string>(0);
  });
}

std::string created_of(const std::string& owner, const std::string& provider) {
  return app::db::with_session([&](app::db::Session& s) {
    return s.query_one("SELECT created_at FROM api_keys WHERE owner_sid = ? AND provider = ?", {owner, provider})
        ->get<std::string>(0);
  });
}

class Settings : public StoreTest {};

TEST_F(Settings, CredentialsAreStoredApartEncryptedAndMergedBack) {
  Json doc = Json::parse(R"({"baseCurrency":"EUR","openaiApiKey":"  sk-open  ","anthropicApiKey":"sk-ant","zeta":1})");
  const Json before = doc;
  save_settings(doc);
  EXPECT_EQ(doc, before) << "the caller's document is not changed";

  EXPECT_EQ(stored_data("local"), R"({"baseCurrency": "EUR", "zeta": 1})");
  auto ct = cipher_of("local", "openai");
  ASSERT_TRUE(ct);
  EXPECT_EQ(ct->find("sk-open"), std::string::npos);
  EXPECT_EQ(app::keycrypt::decrypt(*ct), "sk-open");
  EXPECT_FALSE(cipher_of("local", "open_router"));

  Json loaded = load_settings();
  EXPECT_EQ(loaded.dump(), R"({"baseCurrency":"EUR","zeta":1,"openaiApiKey":"sk-open","anthropicApiKey":"sk-ant"})");
  EXPECT_EQ(settings_without_credentials(loaded).dump(), R"({"baseCurrency":"EUR","zeta":1})");

  // A row of another provider is neither read into the document nor touched by saves.
  exec("INSERT INTO api_keys (owner_sid, provider, key_ciphertext, created_at) VALUES (?, ?, ?, ?)",
       {"local", "snaptrade", "opaque", app::models::utcnow()});
  const std::string created = created_of("local", "openai");
  Json next = loaded;
  next.erase("zeta");
  next["anthropicApiKey"] = "   ";
  save_settings(next);
  EXPECT_EQ(created_of("local", "openai"), created) << "an unchanged credential is left alone";
  EXPECT_FALSE(cipher_of("local", "anthropic"));
  EXPECT_EQ(cipher_of("local", "snaptrade"), "opaque");
  EXPECT_EQ(load_settings().dump(), R"({"baseCurrency":"EUR","openaiApiKey":"sk-open"})");

  // Absent, null and empty each delete a readable credential.
  for (Json value : {Json(), Json(""), Json(false)}) {
    save_settings(Json{{"openaiApiKey", "k"}});
    Json d = Json::object();
    if (!value.is_boolean()) d["openaiApiKey"] = value;
    save_settings(d);
    EXPECT_FALSE(cipher_of("local", "openai")) << value.dump();
  }
}

// The savers read before they write. While another process holds the database's write lock for a
// moment, each waits for it (within the busy timeout) and saves, instead of failing at once.
TEST_F(Settings, SaversWaitForAnotherWriter) {
  struct Saver {
    const char* what;
    std::function<void()> save;
  };
  const Saver savers[] = {
      {"settings", [] { save_settings(Json{{"baseCurrency", "EUR"}, {"openaiApiKey", "sk-open"}}); }},
      {"manual assets", [] { save_manual_assets({Json{{"name", "Flat"}, {"date", "2025-01-01"}, {"price", 1}}}); }},
      {"market assets",
       [] {
         save_market_assets({Json{{"symbol", "AAPL"}, {"quantity", 1}, {"date", "2025-01-01"}, {"price", 1}}});
       }},
      {"sources", [] { save_sources({SourceInput(Json{{"label", "a"}, {"kind", "degiro"}, {"content", "x\n"}})}); }},
  };
  for (const auto& saver : savers) {
    dbtest::ProcessLock other(dir_->path() / "main.db", std::chrono::milliseconds(300));
    EXPECT_NO_THROW(saver.save()) << saver.what;
  }
  EXPECT_EQ(load_settings().value("openaiApiKey", ""), "sk-open");
  EXPECT_EQ(count("SELECT count(*) FROM manual_assets"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM market_assets"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM sources"), 1);
}

TEST_F(Settings, OwnersAreKeptApartAndBrokenDataReadsEmpty) {
  save_settings(Json{{"keep", 1}});
  EXPECT_THROW(save_settings(Json::array()), std::invalid_argument);
  EXPECT_EQ(load_settings()["keep"], 1);
  exec("DELETE FROM settings");
  {
    AsOwner guest("0123456789abcdef0123456789abcdef");
    save_settings(Json{{"offlineMode", true}, {"openrouterApiKey", "or"}});
  }
  EXPECT_EQ(load_settings(), Json::object());
  exec("INSERT INTO settings (owner_sid, data) VALUES ('local', 'not json')");
  EXPECT_EQ(load_settings(), Json::object());
  exec("UPDATE settings SET data = '[1, 2]' WHERE owner_sid = 'local'");
  EXPECT_EQ(load_settings(), Json::object());
  AsOwner guest("0123456789abcdef0123456789abcdef");
  EXPECT_EQ(load_settings().dump(), R"({"offlineMode":true,"openrouterApiKey":"or"})");
}

TEST_F(Settings, UnreadableCredentialSurvivesUnrelatedSavesUntilTheKeyIsBack) {
  save_settings(Json{{"anthropicApiKey", "sk-ant"}, {"theme", "dark"}});
  const auto key_file = dir_->path() / "keys" / "app_secret.key";
  const std::string old_key = qvtest::read_file(key_file);

  // The key file is lost: a new key is made and the stored credential cannot be read.
  std::filesystem::remove(key_file);
  app::keycrypt::detail::reset();
  auto logs = app::logging::capture();
  Json doc = load_settings();
  EXPECT_FALSE(doc.contains("anthropicApiKey"));
  doc["theme"] = "light";
  save_settings(doc);
  EXPECT_TRUE(cipher_of("local", "anthropic")) << "an unrelated save keeps the unreadable credential";
  EXPECT_NE(logs->text().find("anthropic credential"), std::string::npos);
  EXPECT_EQ(logs->text().find("sk-ant"), std::string::npos);

  // The old key file is restored: the credential is back.
  qvtest::write_file(key_file, old_key);
  app::keycrypt::detail::reset();
  EXPECT_EQ(load_settings().dump(), R"({"theme":"light","anthropicApiKey":"sk-ant"})");

  // Clearing the field on purpose still deletes an unreadable credential.
  std::filesystem::remove(key_file);
  app::keycrypt::detail::reset();
  save_settings(Json{{"anthropicApiKey", ""}});
  EXPECT_FALSE(cipher_of("local", "anthropic"));
}

TEST_F(Settings, SaveInvalidatesTheNetworkGuardOnlyAfterACommit) {
  int calls = 0;
  set_netguard_invalidate([&] { ++calls; });
  save_settings(Json{{"offlineMode", true}});
  EXPECT_EQ(calls, 1);
  exec("DROP TABLE api_keys");
  EXPECT_ANY_THROW(save_settings(Json{{"offlineMode", false}}));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(stored_data("local"), R"({"offlineMode": true})") << "a failed save changes nothing";
}

TEST_F(Settings, SnapshotServesPrivateCopiesAndSeesItsOwnSaves) {
  save_settings(Json{{"a", 1}});
  {
    settings_snapshot scope;
    Json first = load_settings();
    first["a"] = 99;
    exec("UPDATE settings SET data = '{\"a\": 2}' WHERE owner_sid = 'local'");
    EXPECT_EQ(load_settings()["a"], 1) << "read once per scope, handed out as copies";

    {
      settings_snapshot inner;  // joins the outer scope
      EXPECT_EQ(load_settings()["a"], 1);
    }
    EXPECT_EQ(load_settings()["a"], 1) << "the inner scope's end leaves the outer one filled";

    // Threads that copy the request's context share its scope.
    int seen = 0;
    std::thread t(app::ctx::wrap([&] { seen = load_settings()["a"].get<int>(); }));
    t.join();
    EXPECT_EQ(seen, 1);

    save_settings(Json{{"a", 3}});
    EXPECT_EQ(load_settings()["a"], 3) << "a save drops the owner from the scope";

    exec("UPDATE settings SET data = '{\"a\": 4}' WHERE owner_sid = 'local'");
    _invalidate_settings_snapshot("local");
    EXPECT_EQ(load_settings()["a"], 4);
  }
  EXPECT_EQ(_settings_read_scope(), nullptr);
  exec("UPDATE settings SET data = '{\"a\": 5}' WHERE owner_sid = 'local'");
  EXPECT_EQ(load_settings()["a"], 5);
}

TEST_F(Settings, SnapshotEndsOnAnErrorAndAnEndedScopeReadsThrough) {
  save_settings(Json{{"b", 1}});
  std::shared_ptr<_SettingsReadScope> held;
  std::function<void()> later;
  try {
    settings_snapshot scope;
    held = _settings_read_scope();
    load_settings();
    later = app::ctx::wrap([&] {
      exec("UPDATE settings SET data = '{\"b\": 2}' WHERE owner_sid = 'local'");
      EXPECT_EQ(load_settings()["b"], 2) << "an ended scope caches nothing";
      settings_snapshot fresh;
      EXPECT_NE(_settings_read_scope(), held);
    });
    throw std::runtime_error("boom");
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "boom");
  }
  ASSERT_TRUE(held);
  EXPECT_FALSE(held->active);
  EXPECT_TRUE(held->values.empty());
  EXPECT_EQ(_settings_read_scope(), nullptr);
  later();
}

TEST_F(Settings, WriterInsideAStaleSnapshotLosesNoOtherUpdate) {
  settings_snapshot scope;
  load_settings();  // the scope now holds the document without notes
  std::thread other([] { save_notes(Json::array({Json{{"text", "buy the dip"}}})); });
  other.join();
  set_account_names(Json{{"degiro", "Main broker"}});
  Json stored = _load_settings("local");
  EXPECT_EQ(stored["investingNotes"].size(), 1u);
  EXPECT_EQ(stored["accountNames"]["degiro"], "Main broker");
}

TEST_F(Settings, TwoThreadsUpdatingOneOwnerLoseNothing) {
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

}  // namespace
}  // namespace storetest
