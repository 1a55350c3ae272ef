#include "app/market/search.hpp"

#include <algorithm>

#include "app/market/foundation.hpp"
#include "app/market/metrics.hpp"
#include "app/market/quote_service.hpp"

namespace app::market {

using nlohmann::ordered_json;

ordered_json search_quotes(const std::string& query, int limit, const std::vector<std::string>& types) {
  auto h = hooks();
  return h->search_quotes ? h->search_quotes(query, limit, types) : own_search_quotes(query, limit, types);
}

ordered_json own_search_quotes(const std::string& query, int limit, const std::vector<std::string>& types) {
  ordered_json quotes = ordered_json::array();
  try {
    YF_REQUESTS().inc({"search"});
    quotes = quote_service()->search(query, limit, 0).quotes;
  } catch (...) {
    quotes = ordered_json::array();
  }
  ordered_json out = ordered_json::array();
  auto field = [](const ordered_json& q, const char* key) -> ordered_json {
    auto it = q.find(key);
    return it == q.end() ? ordered_json() : *it;
  };
  for (const auto& q : quotes) {
    if (!q.is_object()) continue;
    const ordered_json type = field(q, "quoteType");
    if (!type.is_string() || std::find(types.begin(), types.end(), type.get<std::string>()) == types.end())
      continue;
    const ordered_json shortname = field(q, "shortname");
    out.push_back(ordered_json{{"symbol", field(q, "symbol")},
                               {"name", _non_empty(shortname) ? shortname : field(q, "longname")},
                               {"exchange", field(q, "exchange")},
                               {"exchangeName", field(q, "exchDisp")},
                               {"type", type}});
  }
  return out;
}

}  // namespace app::market
