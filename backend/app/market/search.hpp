#pragma once
// A free-text query turned into market symbols through the quote service's search, keeping only
// the quote types asked for. No cache; a failed search answers an empty list.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace app::market {

// [{"symbol", "name", "exchange", "exchangeName", "type"}, ...] in the service's order; `limit`
// bounds what the service is asked for, before the type filter. A quote record that is not a
// mapping is skipped.
nlohmann::ordered_json search_quotes(const std::string& query, int limit = 10,
                                     const std::vector<std::string>& types = {"EQUITY", "ETF"});
nlohmann::ordered_json own_search_quotes(const std::string& query, int limit,
                                         const std::vector<std::string>& types);

}  // namespace app::market
