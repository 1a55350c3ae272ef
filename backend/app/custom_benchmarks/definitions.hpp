#pragma once
// The owner's custom benchmark definitions: {"id", "name", "components": [{"symbol", "weight"}],
// "rebalance"}, kept as an array under "customBenchmarks" in the owner's settings document. Every
// read and every write validates the list again, so a definition that stops passing disappears.
// Writes go through the store's per-owner update, which reads the document afresh and saves it
// under the owner's write lock: two saves never lose each other's change, nor a concurrent write of
// another settings key, and the cap of 10 is checked inside the same lock.
#include <functional>
#include <optional>
#include <string>

#include "app/custom_benchmarks/blend.hpp"

namespace app::custom_benchmarks {

// A new definition from an owner's input, or InvalidBenchmark with the owner-facing message.
// `others` are the definitions whose names it must not repeat; `keep_id` keeps an existing id.
Json clean(const Json& body, const Json& others, const std::optional<std::string>& keep_id = std::nullopt);
// The valid, distinct definitions of a stored value, at most MAX_BENCHMARKS; never throws InvalidBenchmark.
Json coerce(const Json& stored);

std::string key_of(const Json& bench);
std::string describe(const Json& bench);
// The definition followed by "key", "label", "symbol" and "describe".
Json public_form(const Json& bench);

// The running owner's definitions.
Json load();
// Replaces the running owner's definitions (coerced) under the owner's write lock.
void save(const Json& benches);
// Reads, changes and stores the definitions in one step under the owner's write lock; `change`
// may throw to store nothing. Answers the stored list.
Json change(const std::function<void(Json& benches)>& edit);

// The three edits of the custom benchmark routes; each answers the stored definition (none for remove).
Json add(const Json& body);
std::optional<Json> replace(const std::string& id, const Json& body);
bool remove(const std::string& id);

}  // namespace app::custom_benchmarks
