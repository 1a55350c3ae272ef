#include "models/test_db.hpp"

#include <atomic>
#include <chrono>
#include <unistd.h>

namespace qvtest {

std::unique_ptr<TestDb> TestDb::sqlite() {
  std::unique_ptr<TestDb> db(new TestDb);
  db->dir_ = std::make_unique<TempDir>();
  db->engine_ = app::db::Engine::create("sqlite:///" + (db->dir_->path() / "main.db").string());
  return db;
}

std::unique_ptr<TestDb> TestDb::postgres() {
  const std::string url = pg_url();
  if (url.empty()) return nullptr;
  static std::atomic<int> counter{0};
  std::unique_ptr<TestDb> db(new TestDb);
  db->pg_base_url_ = url;
  db->pg_schema_ = "qv_models_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" +
                   std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000);
  auto admin = app::db::Engine::create(url);
  {
    auto c = admin->connect();
    c.exec("CREATE SCHEMA " + db->pg_schema_);
  }
  admin->dispose();
  const char* sep = url.find('?') == std::string::npos ? "?" : "&";
  db->engine_ = app::db::Engine::create(url + sep + "options=-csearch_path%3D" + db->pg_schema_);
  return db;
}

TestDb::~TestDb() {
  if (engine_) engine_->dispose();
  engine_.reset();
  if (!pg_schema_.empty()) {
    try {
      auto admin = app::db::Engine::create(pg_base_url_);
      {
        auto c = admin->connect();
        c.exec("SET client_min_messages = warning");
        c.exec("DROP SCHEMA " + pg_schema_ + " CASCADE");
      }
      admin->dispose();
    } catch (...) {
    }
  }
}

void TestDb::migrate() const { app::db::upgrade(*engine_, source_dir() / "backend" / "alembic"); }

}  // namespace qvtest
