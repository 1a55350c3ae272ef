// The desktop service started over a database holding corrupt ledger data: the start-up backfill
// and re-anchoring log and skip the corrupt sources, and the service still serves.
#include <gtest/gtest.h>

#include <csignal>

#include "app/db/db.hpp"
#include "startup/service.hpp"

namespace {

using namespace startuptest;

TEST(LedgerStartupTest, ACorruptSourceDoesNotStopTheService) {
  TempBundle bundle;
  {
    // The database the service will open, prepared beforehand: a statement file of the Kraken
    // account whose stored raw text is corrupt, the live connection anchored on it, and a stale
    // source whose reader refuses it.
    auto engine = app::db::Engine::create("sqlite:///" + (bundle.data() / "divuruvav.db").string());
    app::db::upgrade(*engine, qvtest::source_dir() / "backend" / "alembic");
    app::db::with_session(*engine, [](app::db::Session& s) {
      const char* add =
          "INSERT INTO sources (owner_sid, label, kind, filename, raw_content, enabled, uploaded_at, raw_rev) "
          "VALUES ('local', ?, ?, 'f.csv', ?, 1, '2024-01-01 00:00:00.000000', ?)";
      s.exec(add, {"Kraken csv", "kraken", "kraken statement text", 6});
      const auto file = s.last_insert_id();
      s.exec("INSERT INTO transactions (owner_sid, source_id, seq, date, source, broker, kind, instrument_key, name, "
             "quantity, raw, external_id) VALUES ('local', ?, 0, '2024-01-02', 'Kraken csv', 'kraken', 'trade', "
             "'XC:BTC', 'Bitcoin', 1, '{\"x\": ', 'e1')",
             {file});
      s.exec(add, {"Kraken API", "connector", R"({"exchange": "kraken"})", 6});
      s.exec(add, {"Old XTB", "xtb", "ID;Type;Time;Symbol\n1;x;y;z\n", 2});
    });
    engine->dispose();
  }
  const unsigned short port = free_port();
  Service svc(bundle.exe(), dev_env(bundle, port));
  ASSERT_TRUE(svc.wait_listening(port)) << svc.log();
  EXPECT_EQ(get(port, "/api/session", {DEV_SECRET_HEADER}).status, 200);
  EXPECT_EQ(svc.stop(SIGTERM), 0);
  const std::string log = svc.log();
  for (const char* line : {"WARNING app.txstore: [db] backfill Old XTB: parse failed \u2014 ",
                           "WARNING app.txstore: [db] re-anchor Kraken API: skipped \u2014 "})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

}  // namespace
