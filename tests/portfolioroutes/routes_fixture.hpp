#pragma once
// The portfolio router served over HTTP with the launch secret, on an engine built from a small
// literal ledger (AAPL held in two accounts, MSFT bought and sold out, cash in A) whose prices and
// metrics come from the fake quote service, with a real SQLite store for the owner's settings.
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/custom_benchmarks/registry.hpp"
#include "app/db/db.hpp"
#include "app/portfolio/engines.hpp"
#include "app/market/metrics.hpp"
#include "app/routers/divuruvav_api.hpp"
#include "app/web/server.hpp"
#include "divuruvav/engine_fixture.hpp"
#include "support/served_app.hpp"

namespace routestest {

using enginetest::D;
using enginetest::Json;
namespace engines = app::engines;

inline const std::string SECRET(48, 'r');

using Reply = qvtest::HttpReply;

inline nlohmann::json wrap(double v) { return nlohmann::json{{"raw", v}, {"fmt", std::to_string(v)}}; }

class RoutesTest : public enginetest::EngineTest {
 protected:
  RoutesTest() {
    qvtest::open_sqlite_store(dir.path());
    app::market::_clear_metrics_state();
    app::market::set_submit([](app::bg::Job) { return true; });
    app::custom_benchmarks::set_asset_search([](const std::string& q) {
      return Json{{"results", Json::array({Json{{"symbol", q}}})}};
    });

    symbols["US0378331005"] = "AAPL";
    symbols["US5949181045"] = "MSFT";
    chart("AAPL", D("2024-06-03"), {100, 101, 102, 103, 104, 105, 106, 107, 108, 109});
    chart("MSFT", D("2024-06-03"), {50, 50, 50, 50, 50, 50, 50, 50, 50, 50});
    ledger.cash("A", "2024-06-03", 2000, "EUR");
    ledger.trade("A", "2024-06-04", "US0378331005", "APPLE INC", 10, -1010, "USD", 101);
    ledger.trade("B", "2024-06-12", "US0378331005", "APPLE INC", 5, -535, "USD", 107);
    ledger.trade("B", "2024-06-05", "US5949181045", "MICROSOFT CORP", 4, -200, "USD", 50);
    ledger.trade("B", "2024-06-06", "US5949181045", "MICROSOFT CORP", -4, 200, "USD", 50);
    priced("AAPL", 109, "Apple");
    priced("MSFT", 50, "Microsoft");
    priced("NVDA", 125, "NVIDIA");

    engines::Seams s;
    s.active_sources = [this] { return sources(); };
    s.saved_base = [] { return std::string("EUR"); };
    s.owner_sid = [] { return std::string("local"); };
    s.tx_loader_for = [](const std::string&) { return app::divuruvav::TxLoader{}; };
    s.services = [this] { return route_services(); };
    s.schedule_engine = [](const engines::EnginePtr&) {};
    s.prebuild_delay = 60;
    engines::set_seams(s);
    engines::_set_engine(app::divuruvav::Engine::make(sources(), "EUR", nullptr, {}, route_services()));
    served = std::make_unique<qvtest::GuardedApp>(SECRET, [](app::web::App& a) {
      app::web::include_flat(a, app::routers::divuruvav_api::router());
    });
  }

  ~RoutesTest() override {
    served.reset();
    app::routers::divuruvav_api::set_simulation_neighbours({});
    app::routers::divuruvav_api::set_context_invalidator({});
    app::custom_benchmarks::set_asset_search({});
    app::market::set_submit({});
    app::market::_clear_metrics_state();
    enginetest::eventually([] { return engines::_background_threads() == 0; });
    engines::set_seams({});
    app::db::get_engine()->dispose();
  }

  // The engine's services with a live-quote batch answered from the charts' last closes.
  app::divuruvav::Services route_services() {
    auto s = services();
    s.quote_batch = [this](const std::vector<std::string>& syms) {
      ++quote_batches;
      std::map<std::string, app::series::SparseSeries> out;
      for (const auto& sym : syms) out.emplace(sym, app::series::SparseSeries({enginetest::TODAY}, {110.0}));
      return out;
    };
    return s;
  }

  // A quick-summary answer in US dollars for the metrics record of a symbol.
  void priced(const std::string& symbol, double price, const std::string& name) {
    quotes.set_summary(symbol, nlohmann::json{{"price",
                                               {{"symbol", symbol},
                                                {"shortName", name},
                                                {"longName", name + " Corporation"},
                                                {"currency", "USD"},
                                                {"regularMarketPrice", wrap(price)},
                                                {"quoteType", "EQUITY"}}}});
  }

  std::size_t summary_requests(const std::string& symbol) const { return quotes.path_count("summary", symbol); }

  Reply call(const std::string& method, const std::string& path, const std::string& body = "",
             const std::vector<std::string>& headers = {}) {
    qvtest::HttpRequest rq;
    rq.method = method;
    rq.path = path;
    rq.body = body;
    rq.content_type = "application/json";
    rq.headers = headers;
    rq.timeout_seconds = 30;
    return served->call(rq);
  }

  std::atomic<int> quote_batches{0};

 private:
  std::unique_ptr<qvtest::GuardedApp> served;
};

}  // namespace routestest
