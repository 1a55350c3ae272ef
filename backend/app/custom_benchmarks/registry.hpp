#pragma once
// One registry of benchmarks for every choice: the built-in ones, then the owner's custom ones
// (priced as their "blend:" symbols), rebuilt on every call. Also the lookup of what a caller
// names, a fingerprint that changes with the custom entries, and the preview of a proposed basket
// over the owner's own calendar before it is saved.
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "app/custom_benchmarks/definitions.hpp"

namespace app::divuruvav {
class Engine;
}

namespace app::custom_benchmarks {

// Registry key to {"symbol", "label"} (and "custom": true for the owner's own), in offering order.
Json registry();
// Built from a given list of definitions (what `registry` does with `load()`).
Json registry_of(const Json& definitions);
// A registry key, by key or by the name of a custom benchmark (spaces collapsed, case folded).
std::optional<std::string> resolve(const Json& ref, const Json& reg);
std::optional<std::string> resolve(const Json& ref);
using Fingerprint = std::vector<std::tuple<std::string, std::string, std::string>>;
Fingerprint fingerprint(const Json& reg);
Fingerprint fingerprint();

// The market-assets search that confirms a ticker can be priced: {"results": [{"symbol"}...]}.
// Start-up installs the real search; until then no ticker is confirmed by search.
using AssetSearch = std::function<Json(const std::string& query)>;
void set_asset_search(AssetSearch search);
// "USD", a ticker with a cached history, or a search hit with the same ticker.
bool symbol_known(const std::string& symbol);

// The return curve of a proposed benchmark; InvalidBenchmark for an invalid proposal.
Json preview(divuruvav::Engine& engine, const Json& body);

}  // namespace app::custom_benchmarks
