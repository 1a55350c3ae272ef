#include "startup/store_fixture.hpp"

#include "app/security/keycrypt.hpp"

namespace startuptest {

StoreFixture::StoreFixture() : data_(dir_.path() / "data"), cache_(dir_.path() / "cache") {
  std::filesystem::create_directories(data_);
  std::filesystem::create_directories(cache_);
  ::setenv("MARKET_CACHE_DIR", cache_.c_str(), 1);
  qvtest::open_sqlite_store(dir_.path());
}

StoreFixture::~StoreFixture() {
  app::db::get_engine()->dispose();
  app::keycrypt::detail::reset();
}

std::int64_t StoreFixture::count(const std::string& table, const std::string& where) {
  return app::db::with_session([&](app::db::Session& s) {
    return s.scalar<std::int64_t>("SELECT COUNT(*) FROM " + table + (where.empty() ? "" : " WHERE " + where)).value_or(-1);
  });
}

void StoreFixture::exec(const std::string& sql, const app::db::Params& params) {
  app::db::with_session([&](app::db::Session& s) { s.exec(sql, params); });
}

}  // namespace startuptest
