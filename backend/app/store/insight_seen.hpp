#pragma once
// Seen marks of portfolio insight cards: per owner and card id, when the owner first and last saw
// the card in the current run of sightings and whether they acknowledged it, so the front end can
// flag cards that are new. A card unseen for more than a day starts a new run; marks unseen for
// 90 days are pruned in batches. Every change is one retrying write transaction.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "app/store/foundation.hpp"

namespace app::store {

inline constexpr std::chrono::hours _SEEN_REAPPEAR{24};
inline constexpr std::chrono::hours _SEEN_RETENTION{24 * 90};
inline constexpr int _SEEN_PURGE_BATCH = 200;

// Records the running owner's sightings and sets "firstSeen" and "isNew" on each card. A card
// without "id" raises (std::out_of_range) and no card is decorated.
void decorate_seen(std::vector<Json>& insights);

// Acknowledges the running owner's mark of the card; false when there is none (or the id is empty).
bool ack_insight(const std::string& insight_id);

// Deletes up to 200 marks of all owners last seen more than 90 days ago; returns how many.
std::int64_t prune_seen();

}  // namespace app::store
