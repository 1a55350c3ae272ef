#pragma once
// Answer slots kept beside an engine. An answer is stored only for the published state it was
// computed on: a slot of quote life belongs to one snapshot (a rebuild, a currency change and a
// live-quote refresh all publish a new one), a slot of build life to one memo epoch (a refresh
// keeps it). Stores happen under the engine module's memo lock, which every publication takes, so
// an answer computed while a new state was published is handed back but never kept. Reads take
// only the table's own short lock; stored answers are shared and read-only.
#include <memory>
#include <optional>
#include <string>

#include "app/divuruvav/engine.hpp"

namespace app::divuruvav {

enum class MemoLife { Quotes, Build };

// The stamp an operation takes before it gathers any input.
struct MemoStamp {
  Snapshot snap;
};
MemoStamp memo_stamp(const Engine& e);

// Entries of one group (one benchmark symbol's dated chart starts) beyond `keep` are dropped, oldest first.
struct MemoGroup {
  std::string name;
  std::size_t keep = 0;
};

// The stored answer of (slot, key) for the engine's current state, or null.
std::shared_ptr<const Json> memo_get(const Engine& e, const std::string& slot, const std::string& key, MemoLife life);
// Stores the answer when the engine still publishes what `stamp` saw (for build life: the same
// memo epoch); false when refused.
bool memo_put(const Engine& e, const std::string& slot, const std::string& key, MemoLife life, const MemoStamp& stamp,
              std::shared_ptr<const Json> value, std::optional<MemoGroup> group = std::nullopt);

}  // namespace app::divuruvav
