#pragma once
// The benchmark line of the value chart, the dividends panel, the owner's custom (blended)
// benchmarks and the on-demand quote refresh of the portfolio page.
//
// The benchmark line and the dividends are answered from the engine's answer memo (the line keyed
// by the benchmark's symbol and its normalised chart start, so keys sharing a symbol share one
// computation); the dividends honour an as-of day. Custom benchmark changes run whole under the
// owner's write lock, are validated by app::custom_benchmarks and tell the assistant that its
// cached portfolio context is stale. A refresh that fetched new quotes drops every memoised answer.
//
// Every handler is a plain function acting for the running owner; refusals are web::HttpError.
#include <functional>
#include <optional>
#include <string>

#include "app/routers/divuruvav_common.hpp"

namespace app::routers::divuruvav_api {

// The benchmark line of a registry key, ending with `key` and `label`; 404 "Unknown benchmark <key>".
Json divuruvav_benchmark(const std::string& key, const std::optional<std::string>& start = std::nullopt);
// The dividends received and expected, of a past day's engine view when `asOf` names one.
Json divuruvav_dividends(const std::optional<std::string>& asOf = std::nullopt);

// Custom benchmarks: the list {benchmarks, max}; after a change {ok, benchmarks, max[, benchmark]}.
Json _custom_list();
Json _custom_saved(const Json& benches);
Json custom_benchmarks_list();
Json custom_benchmark_add(const Json& body);
Json custom_benchmark_update(const std::string& bench_id, const Json& body);
Json custom_benchmark_delete(const std::string& bench_id);
Json custom_benchmark_preview(const Json& body);

// What a change of custom benchmarks tells the assistant (its cached portfolio context is stale).
// Start-up installs the assistant's own; until then nothing is told.
void set_context_invalidator(std::function<void()> invalidate);

// {ok: true, refreshed}: new quotes for the engine of today unless it refreshed within the window
// (10 s when `x_qv_refresh` is exactly "manual", else 90 s).
Json divuruvav_refresh_quotes(const std::optional<std::string>& x_qv_refresh = std::nullopt);

// Registers the dividends and benchmark routes, then the custom benchmark routes, then the refresh.
void add_benchmark_routes(web::Router& r);
void add_custom_benchmark_routes(web::Router& r);
void add_quote_routes(web::Router& r);

}  // namespace app::routers::divuruvav_api
