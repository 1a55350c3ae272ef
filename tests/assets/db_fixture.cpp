#include "db_fixture.hpp"

#include <cstdlib>

#include "app/instruments/asset_categories.hpp"
#include "app/security/keycrypt.hpp"

namespace assetstest {

void DbTest::SetUp() {
  dir_ = std::make_unique<qvtest::TempDir>();
  setenv("MARKET_CACHE_DIR", (dir_->path() / "keys").c_str(), 1);
  unsetenv("APP_SECRET");
  app::keycrypt::detail::reset();
  app::db::configure("sqlite:///" + (dir_->path() / "main.db").string());
  app::db::upgrade(*app::db::get_engine(), qvtest::source_dir() / "backend" / "alembic");
  app::asset_categories::set_holding_classification({});
}

void DbTest::TearDown() {
  app::asset_categories::set_holding_classification({});
  app::db::get_engine()->dispose();
  app::keycrypt::detail::reset();
}

std::int64_t DbTest::count(const std::string& sql, const app::db::Params& params) {
  return app::db::with_session([&](app::db::Session& s) { return *s.scalar<std::int64_t>(sql, params); });
}

}  // namespace assetstest
