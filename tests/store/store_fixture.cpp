#include "store/store_fixture.hpp"

#include <cstdlib>

#include "support/test_support.hpp"
#include "app/security/keycrypt.hpp"
#include "app/models/ledger.hpp"
#include "app/models/record.hpp"

namespace app::session {
struct Session;
}

namespace storetest {

namespace {

struct RootEnvironment : ::testing::Environment {
  void SetUp() override { test_root(); }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(test_root(), ec);
  }
};
const auto* const kRootEnv = ::testing::AddGlobalTestEnvironment(new RootEnvironment);

std::vector<std::string> lines_of(const std::string& content) {
  std::vector<std::string> out;
  std::string line;
  for (char c : content) {
    if (c == '\n') {
      if (!line.empty()) out.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) out.push_back(line);
  return out;
}

void insert_rows(app::db::Session& s, const std::string& owner, std::int64_t source_id, const app::store::Txs& txs) {
  if (!txs) return;
  const auto& batch = static_cast<const LineBatch&>(*txs);
  std::int64_t seq = 0;
  for (const auto& line : batch.lines) {
    app::models::Transaction t;
    t.owner_sid = owner;
    t.source_id = source_id;
    t.seq = seq++;
    t.date = "2025-01-06";
    t.source = "fake";
    t.broker = "fake";
    t.kind = "trade";
    t.instrument_key = line;
    t.name = line;
    t.external_id = std::to_string(source_id) + ":" + std::to_string(t.seq);
    app::models::insert(s, t);
  }
}

}  // namespace

const std::filesystem::path& test_root() { return qvtest::process_root("store"); }

app::store::Ledger FakeLedger::port() {
  app::store::Ledger l;
  l.parse_content = [this](const std::string& kind, const std::string& content, const std::string&,
                           const std::optional<std::string>&) -> app::store::Txs {
    ++parses;
    if (content.find("BAD") != std::string::npos) throw std::runtime_error("malformed " + kind + " statement");
    return std::make_shared<LineBatch>(lines_of(content));
  };
  l.replace_for_source = [](app::db::Session& s, const std::string& owner, std::int64_t id,
                            const app::store::Txs& txs) {
    s.exec("DELETE FROM transactions WHERE source_id = ?", {id});
    insert_rows(s, owner, id, txs);
  };
  l.insert_for_source = [](app::db::Session& s, const std::string& owner, std::int64_t id,
                           const app::store::Txs& txs) { insert_rows(s, owner, id, txs); };
  l.reanchor_live_sources = [this](app::db::Session&, const std::string&) {
    ++reanchors;
    return 0;
  };
  return l;
}

AsOwner::AsOwner(const std::string& owner) {
  // The store only hands the session to the owner-id hook; the tests' hook reads the id text
  // that this pointer stands for.
  auto id = std::make_shared<std::string>(owner);
  app::ctx::Context c = app::ctx::current();
  c.session = std::shared_ptr<app::session::Session>(id, reinterpret_cast<app::session::Session*>(id.get()));
  bind_ = std::make_unique<app::ctx::Bind>(std::move(c));
}

void StoreTest::SetUp() {
  dir_ = std::make_unique<qvtest::TempDir>();
  setenv("MARKET_CACHE_DIR", (dir_->path() / "keys").c_str(), 1);
  unsetenv("APP_SECRET");
  app::keycrypt::detail::reset();
  app::db::configure("sqlite:///" + (dir_->path() / "main.db").string());
  app::db::upgrade(*app::db::get_engine(), qvtest::source_dir() / "backend" / "alembic");
  ledger_ = std::make_unique<FakeLedger>();
  app::store::set_ledger(ledger_->port());
  app::store::set_owner_id_hook(
      [](const app::session::Session& s) { return *reinterpret_cast<const std::string*>(&s); });
  app::store::set_ephemeral_hook([] { return false; });
}

void StoreTest::TearDown() {
  app::store::set_ledger({});
  app::store::set_owner_id_hook({});
  app::store::set_ephemeral_hook({});
  app::store::set_netguard_invalidate({});
  app::db::get_engine()->dispose();
  app::keycrypt::detail::reset();
}

std::int64_t StoreTest::ledger_rows(const std::string& owner, const std::string& label) {
  return count("SELECT COUNT(*) FROM transactions t JOIN sources s ON s.id = t.source_id "
               "WHERE s.owner_sid = ? AND s.label = ?",
               {owner, label});
}

std::int64_t StoreTest::count(const std::string& sql, const app::db::Params& params) {
  return app::db::with_session([&](app::db::Session& s) { return *s.scalar<std::int64_t>(sql, params); });
}

void StoreTest::exec(const std::string& sql, const app::db::Params& params) {
  app::db::with_session([&](app::db::Session& s) { s.exec(sql, params); });
}

}  // namespace storetest
