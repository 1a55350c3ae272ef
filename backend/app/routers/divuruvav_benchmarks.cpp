#include "app/routers/divuruvav_benchmarks.hpp"

#include <mutex>

#include "app/portfolio/asof.hpp"
#include "app/custom_benchmarks/blend.hpp"
#include "app/custom_benchmarks/definitions.hpp"
#include "app/custom_benchmarks/registry.hpp"
#include "app/divuruvav/analytics_benchmark.hpp"
#include "app/divuruvav/analytics_prices.hpp"
#include "app/divuruvav/views.hpp"
#include "app/portfolio/engines.hpp"
#include "app/market/metrics.hpp"
#include "app/market/quote_client.hpp"
#include "app/net/client.hpp"
#include "app/store/owner.hpp"
#include "app/web/schema.hpp"

namespace app::routers::divuruvav_api {

namespace {

namespace cb = custom_benchmarks;

std::mutex invalidator_m;
std::function<void()>& invalidator() {
  static std::function<void()> fn;
  return fn;
}

void invalidate_context() {
  std::function<void()> fn;
  {
    std::lock_guard g(invalidator_m);
    fn = invalidator();
  }
  if (fn) fn();
}

// The definitions' refusals are the owner's own words, answered as 400.
template <class F>
auto refusing_invalid(F&& f) {
  try {
    return f();
  } catch (const cb::InvalidBenchmark& e) {
    refuse(400, e.what());
  }
}

const char* const NO_SUCH = "No custom benchmark with that id.";

}  // namespace

void set_context_invalidator(std::function<void()> invalidate) {
  std::lock_guard g(invalidator_m);
  invalidator() = std::move(invalidate);
}

// ---- Benchmark line and dividends ---------------------------------------------------------------

Json divuruvav_benchmark(const std::string& key, const std::optional<std::string>& start) {
  const Json reg = cb::registry();
  const auto it = reg.find(key);
  if (it == reg.end()) refuse(404, "Unknown benchmark " + key);
  const std::string symbol = it->value("symbol", "");
  const std::string day = divuruvav::chart_start(*engines::_engine(), start);
  const Json day_key = day.empty() ? Json(nullptr) : Json(day);
  // The engine's own analysis refuses (answers an empty line for) any symbol that is neither a
  // market symbol nor a well-formed blend before it asks for a price.
  const Answer data = memoised_shared(
      memo_key("benchmark", symbol, day_key),
      [&](Engine& e) {
        return divuruvav::benchmark(e, symbol, day.empty() ? std::nullopt : std::optional<std::string>(day));
      },
      /*chart_start=*/true);
  Json out = *data;
  out["key"] = key;
  out["label"] = it->contains("label") ? (*it)["label"] : Json(nullptr);
  return out;
}

Json divuruvav_dividends(const std::optional<std::string>& asOf) {
  return with_as_of(asOf, [](const auto&) {
    return *memoised(memo_key("dividends"), [](Engine& e) {
      const divuruvav::views::MetricsFetch metrics = [](const std::string& symbol) {
        auto m = market::get_metrics(symbol);
        return m ? *m : Json::object();
      };
      return divuruvav::views::dividends(e, metrics);
    });
  });
}

// ---- Custom benchmarks --------------------------------------------------------------------------

Json _custom_list() {
  Json list = Json::array();
  for (const Json& b : cb::load()) list.push_back(cb::public_form(b));
  return Json{{"benchmarks", std::move(list)}, {"max", cb::MAX_BENCHMARKS}};
}

Json _custom_saved(const Json& benches) {
  cb::save(benches);
  invalidate_context();
  Json out{{"ok", true}};
  const Json list = _custom_list();
  for (const auto& [k, v] : list.items()) out[k] = v;
  return out;
}

Json custom_benchmarks_list() { return _custom_list(); }

namespace {

// After a change that the definitions module stored itself: the assistant is told, the list read back.
Json saved_after_change(const std::optional<Json>& bench) {
  invalidate_context();
  Json out{{"ok", true}};
  const Json list = _custom_list();
  for (const auto& [k, v] : list.items()) out[k] = v;
  if (bench) out["benchmark"] = cb::public_form(*bench);
  return out;
}

}  // namespace

Json custom_benchmark_add(const Json& body) {
  return store::owner_mutation([&] {
    // The definitions module checks the cap before it looks at the body and stores the list in
    // the same step, under the same lock.
    const Json made = refusing_invalid([&] { return cb::add(body); });
    return saved_after_change(made);
  })();
}

Json custom_benchmark_update(const std::string& bench_id, const Json& body) {
  return store::owner_mutation([&] {
    // An unknown id is answered before the body is validated.
    const auto made = refusing_invalid([&] { return cb::replace(bench_id, body); });
    if (!made) refuse(404, NO_SUCH);
    return saved_after_change(made);
  })();
}

Json custom_benchmark_delete(const std::string& bench_id) {
  return store::owner_mutation([&] {
    if (!cb::remove(bench_id)) refuse(404, NO_SUCH);
    return saved_after_change(std::nullopt);
  })();
}

Json custom_benchmark_preview(const Json& body) {
  return refusing_invalid([&] { return cb::preview(*engines::_engine(), body); });
}

// ---- Quote refresh ------------------------------------------------------------------------------

Json divuruvav_refresh_quotes(const std::optional<std::string>& x_qv_refresh) {
  const double window = x_qv_refresh && *x_qv_refresh == "manual" ? QUOTES_FRESH_MANUAL_S : QUOTES_FRESH_S;
  auto e = engines::engine_for_today();
  bool refreshed = false;
  try {
    refreshed = e->refresh_quotes(window);
  } catch (const net::NetError&) {
    refuse(503, std::string(divuruvav::MARKET_UNREACHABLE) + " \u2014 the prices were not refreshed.");
  } catch (const market::QuoteError&) {
    refuse(503, std::string(divuruvav::MARKET_UNREACHABLE) + " \u2014 the prices were not refreshed.");
  }
  if (refreshed) engines::_clear_engine_memo();
  return Json{{"ok", true}, {"refreshed", refreshed}};
}

// ---- Routes -------------------------------------------------------------------------------------

namespace {
namespace sch = web::schema;

// A custom benchmark definition as the add, update and preview routes read it.
Json definition_schema() {
  return sch::object(
      {{"name", sch::string()},
       {"components", sch::array(sch::object({{"symbol", sch::string()},
                                              {"weight", sch::described(sch::number(), "percent; the weights sum to 100")}},
                                             {"symbol", "weight"}))},
       {"rebalance", sch::one_of({custom_benchmarks::REBALANCE.begin(), custom_benchmarks::REBALANCE.end()}, "none")}},
      {"name", "components"});
}
}  // namespace

void add_benchmark_routes(web::Router& r) {
  with_as_of_param(heavy(r.get("/api/divuruvav/dividends",
                               [](web::Request& req) { return respond(divuruvav_dividends(as_of_param(req))); },
                               "divuruvav_dividends")));
  heavy(r.get("/api/divuruvav/benchmark/{key}",
              [](web::Request& req) {
                return respond(divuruvav_benchmark(web::path_str(req, "key"), web::query_str(req, "start")));
              },
              "divuruvav_benchmark"))
      .path_param("key", sch::string(), "a benchmark key (custom ones are \"cb_\" and 8 hex digits)")
      .query("start", sch::date(), "the chart's first day");
}

void add_custom_benchmark_routes(web::Router& r) {
  r.get("/api/benchmarks/custom", [](web::Request&) { return respond(custom_benchmarks_list()); },
        "custom_benchmarks_list");
  // A definition's tickers may be confirmed by the market search, an outside request.
  heavy(r.post("/api/benchmarks/custom",
               [](web::Request& req) { return respond(custom_benchmark_add(web::json_object_body(req))); },
               "custom_benchmark_add"))
      .body(definition_schema());
  heavy(r.add({"PATCH"}, "/api/benchmarks/custom/{bench_id}",
              [](web::Request& req) {
                const Json body = web::json_object_body(req);
                return respond(custom_benchmark_update(web::path_str(req, "bench_id"), body));
              },
              "custom_benchmark_update"))
      .body(definition_schema());
  // Waits on the owner's write lock like the other edits.
  heavy(r.del("/api/benchmarks/custom/{bench_id}",
              [](web::Request& req) { return respond(custom_benchmark_delete(web::path_str(req, "bench_id"))); },
              "custom_benchmark_delete"));
  heavy(r.post("/api/benchmarks/custom/preview",
               [](web::Request& req) { return respond(custom_benchmark_preview(web::json_object_body(req))); },
               "custom_benchmark_preview"))
      .body(definition_schema());
}

void add_quote_routes(web::Router& r) {
  heavy(r.post("/api/divuruvav/refresh-quotes",
               [](web::Request& req) { return respond(divuruvav_refresh_quotes(req.header("X-QV-Refresh"))); },
               "divuruvav_refresh_quotes"))
      .header("X-QV-Refresh", sch::one_of({"manual"}), "\"manual\": refresh unless the quotes are 10 s old (else 90 s)")
      .answers(sch::object({{"ok", sch::boolean()}, {"refreshed", sch::boolean()}}));
}

}  // namespace app::routers::divuruvav_api
