#pragma once
// A symbol's recent news, cheapest source first: the module's fifteen-minute cache, the shared news
// pool (an empty pooled list is an answer), then a fresh fetch (the news API when configured, else
// the quote service's news list, else its search news naming the symbol), which is pooled and
// cached whatever it yields. Items are {"title", "summary", "publisher", "date", "url"}.
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/market/foundation.hpp"

namespace app::market {

inline constexpr double _NEWS_TTL = 900;

// The shared news pool; the default has no pool (nothing pooled, nothing stored).
struct NewsPool {
  std::function<void(const std::string& symbol)> note_demand;
  std::function<std::optional<nlohmann::ordered_json>(const std::string& symbol)> pooled_news;
  std::function<void(const std::string& symbol, const nlohmann::ordered_json& items)> store_news;
};
void set_news_pool(NewsPool pool);

nlohmann::ordered_json get_news(const std::string& symbol, int count = 10);
nlohmann::ordered_json own_get_news(const std::string& symbol, int count);
nlohmann::ordered_json _fetch_news(const std::string& symbol, int count = 10);
nlohmann::ordered_json _search_news(const std::string& symbol, int count = 10);

std::optional<std::pair<double, Shared>> _news_get_locked(const std::string& symbol);
void _news_set_locked(const std::string& symbol, double stamp, Shared items);
void _clear_news();

}  // namespace app::market
