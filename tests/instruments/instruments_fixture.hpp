#pragma once
// One fixture for instrument resolution: the market data fixture (fresh cache folder, fixed clock,
// the fake quote service) with a freshly migrated main database, empty resolver memory and fixed
// exchange rates. Subclasses point the database elsewhere by overriding configure_database.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/db/db.hpp"
#include "app/instruments/instruments.hpp"
#include "market/market_fixture.hpp"

namespace instrumentstest {

using markettest::Surface;
using markettest::TODAY;
using nlohmann::json;
using Sym = std::optional<std::string>;

// Units per euro.
inline const std::map<std::string, double> RATES{{"EUR", 1.0}, {"USD", 1.25}, {"GBp", 85.0}};

inline json hit(const std::string& symbol, const std::string& name, const std::string& exchange,
                const std::string& type = "EQUITY") {
  json h = {{"symbol", symbol}, {"exchange", exchange}, {"quoteType", type}};
  if (!name.empty()) h["shortname"] = name;
  return h;
}

class InstrumentsTest : public markettest::MarketTest {
 protected:
  void SetUp() override {
    configure_database();
    if (IsSkipped()) return;
    app::db::upgrade(*app::db::get_engine(), qvtest::source_dir() / "backend" / "alembic");
    app::instruments::_clear_memory();
    app::instruments::set_rate_on([](const std::string& ccy, app::series::Day) {
      auto it = RATES.find(ccy);
      if (it == RATES.end()) throw std::runtime_error("no rate");
      return it->second;
    });
  }
  void TearDown() override {
    if (IsSkipped()) return;
    app::instruments::set_rate_on(nullptr);
    app::instruments::_clear_memory();
    app::db::get_engine()->dispose();
  }
  virtual void configure_database() {
    app::db::configure("sqlite:///" + (dir.path() / "main.db").string());
  }

  // A listing with two recent closes in `currency`, the last one `close`.
  void listing(const std::string& symbol, double close, const std::string& currency = "EUR") {
    auto chart = qvtest::FakeQuoteService::weekdays(app::series::make_day(2024, 6, 10), {close, close});
    chart.currency = currency;
    quotes.set_chart(symbol, chart);
  }

  // Forgets every answer: resolver memory, the table and the market caches.
  void forget() {
    app::instruments::_clear_memory();
    exec("DELETE FROM instruments");
    markettest::eventually([] { return app::bg::queue_depth() == 0; });
    app::market::_clear_history_memory();
    app::market::_clear_listing_caches();
    for (const auto& f : std::filesystem::directory_iterator(app::market::CACHE_DIR()))
      std::filesystem::remove_all(f.path());
  }

  void exec(const std::string& sql, const app::db::Params& params = {}) {
    app::db::with_session([&](app::db::Session& s) { s.exec(sql, params); });
  }
  // A stored row written `age` seconds before the clock's now.
  void put_row(const std::string& key, const Sym& symbol, int age) {
    const auto at = std::chrono::floor<std::chrono::seconds>(clock.now()) - std::chrono::seconds{age};
    exec(R"(INSERT INTO instruments ("key", "symbol", "resolved_at") VALUES (?, ?, ?))",
         {key, symbol, app::db::Timestamp{at}});
  }
  struct Row {
    Sym symbol;
    app::db::Timestamp resolved_at;
  };
  std::optional<Row> row(const std::string& key) {
    return app::db::with_session([&](app::db::Session& s) -> std::optional<Row> {
      auto r = s.query_one(R"(SELECT "symbol", "resolved_at" FROM instruments WHERE "key" = ?)", {key});
      if (!r) return std::nullopt;
      return Row{(*r)[0].get<Sym>(), (*r)[1].get<app::db::Timestamp>()};
    });
  }
  std::int64_t rows() {
    return app::db::with_session(
        [](app::db::Session& s) { return *s.scalar<std::int64_t>("SELECT COUNT(*) FROM instruments"); });
  }

  // Search requests with exactly this query, or all of them.
  std::size_t searches(const std::optional<std::string>& query = std::nullopt) {
    if (query) return quotes.count(Surface::search, *query);
    std::size_t n = 0;
    for (const auto& r : quotes.server().requests()) n += r.path == "/v1/finance/search";
    return n;
  }
  void reset_counts() {
    quotes.reset_counts();
    quotes.server().clear_requests();
  }
  std::size_t requests() const {
    return quotes.count(Surface::search) + quotes.count(Surface::history) + quotes.count(Surface::meta) +
           quotes.count(Surface::quote);
  }
};

}  // namespace instrumentstest
