#pragma once
// One fixture for the engine tests: the market data road pointed at the fake quote service with a
// fresh cache folder and a fixed clock, constant exchange rates per currency, a resolver table, the
// fake exchange price feed, and a ledger builder that serves each account's rows through the
// parser seam.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "app/core/bg.hpp"
#include "app/divuruvav/engine.hpp"
#include "app/market/foundation.hpp"
#include "app/market/history.hpp"
#include "app/market/listing.hpp"
#include "app/market/store.hpp"
#include "app/series/clock.hpp"
#include "fakes/fake_exchange_feed.hpp"
#include "fakes/fake_quote_service.hpp"
#include "support/test_support.hpp"

namespace enginetest {

using app::divuruvav::Engine;
using app::divuruvav::Json;
using app::divuruvav::Source;
using app::divuruvav::Transaction;
using app::series::Day;
using app::series::make_day;

// Friday 2024-06-14, 12:00 UTC.
inline const Day TODAY = make_day(2024, 6, 14);
inline app::series::Instant noon(Day d) {
  return app::series::Instant{
      std::chrono::duration_cast<std::chrono::microseconds>(d.time_since_epoch() + std::chrono::hours{12})};
}
inline Day D(const char* text) { return *app::series::parse_day(text); }

using qvtest::eventually;

// Small literal ledgers: rows per account label, served by the parser seam.
struct Ledger {
  std::map<std::string, std::vector<Transaction>> rows;

  Transaction& add(const std::string& label, const char* day, std::string kind) {
    Transaction t;
    t.date = std::chrono::year_month_day{D(day)};
    t.source = label;
    t.broker = "revolut";
    t.kind = std::move(kind);
    return rows[label].emplace_back(std::move(t));
  }
  Transaction& trade(const std::string& label, const char* day, const std::string& key, const std::string& name,
                     double qty, double amount, const std::string& ccy, std::optional<double> price = std::nullopt) {
    Transaction& t = add(label, day, "trade");
    t.instrument_key = key;
    t.name = name;
    t.quantity = qty;
    t.amount = amount;
    t.currency = ccy;
    t.price = price;
    return t;
  }
  Transaction& cash(const std::string& label, const char* day, double amount, const std::string& ccy) {
    Transaction& t = add(label, day, "cash");
    t.amount = amount;
    t.currency = ccy;
    t.raw["transfer"] = "deposit";
    return t;
  }
};

class EngineTest : public ::testing::Test {
 protected:
  EngineTest() : clock(noon(TODAY), TODAY) {
    app::market::set_cache_root(dir.path());
    app::market::set_clock(&clock);
    app::market::QuoteSettings s;
    s.chart_base_url = quotes.base_url();
    s.quote_base_url = quotes.base_url();
    s.timeout = std::chrono::milliseconds{5'000};
    app::market::set_quote_settings(s);
    app::market::_clear_history_memory();
    app::market::_clear_listing_caches();
    fx = {{"USD", 1.25}, {"GBP", 0.8}, {"CHF", 0.9}};
  }

  ~EngineTest() override {
    eventually([] { return app::bg::queue_depth() == 0; });
    eventually([] {
      std::lock_guard l(app::market::_lock());
      return app::market::_hist_refreshing_size_locked() == 0;
    });
    app::market::_clear_history_memory();
    app::market::set_clock(nullptr);
  }

  app::divuruvav::Services services() {
    auto s = app::divuruvav::default_services();
    s.clock = &clock;
    s.parse = [this](const std::string&, std::string_view, const std::string& label, const Json*) {
      ++parses;
      auto it = ledger.rows.find(label);
      if (it == ledger.rows.end()) throw std::runtime_error("unreadable statement");
      return it->second;
    };
    s.resolve = [this](const std::string& key, const std::string&, const std::string&) -> std::optional<std::string> {
      ++resolves;
      auto it = symbols.find(key);
      if (it == symbols.end()) return std::nullopt;
      return it->second;
    };
    s.fx_rate_on = [this](const std::string& ccy, Day) {
      if (ccy == "EUR") return 1.0;
      auto it = fx.find(ccy);
      if (it == fx.end()) throw std::runtime_error("No finite FX rate for " + ccy);
      return it->second;
    };
    s.fx_series = [this](const std::string& ccy) {
      auto it = fx.find(ccy);
      if (it == fx.end()) throw std::runtime_error("No FX data for EUR" + ccy);
      return app::series::SparseSeries({make_day(2020, 1, 1)}, {it->second});
    };
    s.submit = [](std::string, std::function<void()>) { return true; };
    feed.install(s);
    return s;
  }

  // One content source per account of the ledger, in label order: a statement upload, or the live
  // connection `connect` names for it (its kind and connection document).
  std::vector<Source> sources(const std::string& version = "1") {
    std::vector<Source> out;
    for (const auto& [label, rows] : ledger.rows) {
      auto live = connect.find(label);
      if (live != connect.end())
        out.push_back(Source::from_json(Json{{"label", label}, {"kind", live->second.first}, {"content", live->second.second}}));
      else
        out.push_back(Source::from_json(Json{{"label", label}, {"kind", "revolut"}, {"content", label + version}}));
    }
    return out;
  }

  // The published record of a built engine that `pick` chooses.
  static const Transaction* row(const Engine& e, const std::function<bool(const Transaction&)>& pick) {
    for (const auto& chunk : e.state()->rows)
      for (const Transaction& t : *chunk)
        if (pick(t)) return &t;
    return nullptr;
  }

  std::shared_ptr<Engine> engine(const std::string& base = "EUR", std::shared_ptr<Engine> reuse = nullptr,
                                 const std::string& version = "1") {
    return Engine::make(sources(version), base, std::move(reuse), {}, services());
  }

  void chart(const std::string& symbol, Day first, const std::vector<double>& closes, const std::string& ccy = "USD") {
    auto c = qvtest::FakeQuoteService::weekdays(first, closes);
    c.currency = ccy;
    c.short_name = symbol + " Inc";
    quotes.set_chart(symbol, std::move(c));
  }

  // Three kinds of account: AAPL bought in A and partly sold, an own asset with no market symbol
  // in B, cash paid into C twice.
  void mixed_ledger() {
    symbols["US0378331005"] = "AAPL";
    chart("AAPL", D("2024-06-03"), {100, 101, 102, 103, 104, 105, 106, 107, 108, 109});
    ledger.trade("A", "2024-06-04", "US0378331005", "APPLE INC", 10, -1010, "USD", 101).broker = "ibkr";
    ledger.trade("A", "2024-06-10", "US0378331005", "APPLE INC", -4, 420, "USD", 105).broker = "ibkr";
    ledger.trade("B", "2024-06-06", "OWN1", "Own Thing", 2, -20, "EUR", 10).broker = "ibkr";
    ledger.cash("C", "2024-06-05", 100, "EUR");
    ledger.cash("C", "2024-06-12", 50, "EUR");
  }

  qvtest::TempDir dir;
  app::series::FixedClock clock;
  qvtest::FakeQuoteService quotes;
  qvtest::FakeExchangeFeed feed;
  Ledger ledger;
  std::map<std::string, std::pair<std::string, std::string>> connect;  // label -> (kind, content)
  std::map<std::string, std::string> symbols;
  std::map<std::string, double> fx;
  std::atomic<int> parses{0};
  std::atomic<int> resolves{0};
};

}  // namespace enginetest
