#include "app/models/owned.hpp"

#include <mutex>

namespace app::models {
namespace {

std::mutex& list_mutex() {
  static std::mutex m;
  return m;
}

std::vector<OwnedTable>& list() {
  static std::vector<OwnedTable> v = {
      {"Transaction", "transactions"},
      {"TransferLink", "transfer_links"},
      {"SourcePrint", "source_prints"},
      {"Source", "sources"},
      {"Setting", "settings"},
      {"ApiKey", "api_keys"},
      {"ManualAsset", "manual_assets"},
      {"MarketAsset", "market_assets"},
      {"ManualLot", "manual_lots"},
      {"RecommendationLog", "recommendation_log"},
      {"Favourite", "favourites"},
      {"FavouriteList", "favourite_lists"},
      {"InsightSeen", "insight_seen"},
      {"LlmUsageTotal", "llm_usage_totals"},
      {"AlertEvent", "alert_events"},
      {"BriefingRun", "briefing_runs"},
  };
  return v;
}

}  // namespace

std::vector<OwnedTable> OWNED_BY_SID() {
  std::lock_guard lock(list_mutex());
  return list();
}

void register_owned(std::vector<OwnedTable> tables) {
  std::lock_guard lock(list_mutex());
  for (auto& t : tables) {
    app::db::checked_identifier(t.table);
    bool known = false;
    for (const auto& e : list()) known = known || e.table == t.table;
    if (!known) list().push_back(std::move(t));
  }
}

void purge_owner(app::db::Session& s, std::string_view owner_sid) {
  for (const auto& t : OWNED_BY_SID()) {
    s.exec("DELETE FROM " + t.table + " WHERE \"owner_sid\" = ?", {app::db::Value(owner_sid)});
  }
}

}  // namespace app::models
