#pragma once
// The AI assistant's memories of the owner (settings key "assistantMemories": short facts,
// optionally tied to accounts and an amount, newest first, at most 50) and the owner's switch
// "assistantMemoryEnabled". Every read and write of the list passes the clamp.
#include <vector>

#include "app/store/foundation.hpp"

namespace app::store {

inline constexpr std::size_t MEMORIES_MAX = 50;
inline constexpr std::size_t MEMORY_TEXT_MAX = 300;
inline constexpr std::size_t _MEMORY_ACCOUNTS_MAX = 16;
inline constexpr std::size_t _MEMORY_ACCOUNT_LABEL_MAX = 60;

// Memory records {id, ts, text, accounts, totalValue, currency}.
std::vector<Json> load_memories();
// Replaces the stored memories with the clamped list (under the owner's write lock).
void save_memories(const Json& memories);
bool assistant_memory_enabled();
Json _clamped_memories(const Json& memories);

}  // namespace app::store
