#pragma once
// The quote provider's symbol search: listings whose name, ticker or ISIN the provider finds for a
// query text, in the provider's order, each with its market symbol, name, exchange code and quote
// type. A replaceable fetch hook like the module's others: every caller looks it up at the call,
// so a relay installed at start-up takes effect everywhere.
//
// `search_quotes` never raises and answers an empty list on any failure. Callers that must not
// mistake an outage for "nothing found" ask `search_quotes_answer`, which says whether the
// provider answered at all.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace app::market {

struct SearchHit {
  std::optional<std::string> symbol;        // the listing's market symbol
  std::optional<std::string> name;          // short name, else long name
  std::optional<std::string> exchange;      // exchange code ("NYQ", "NMS", ...)
  std::optional<std::string> exchangeName;  // display name of that exchange
  std::optional<std::string> type;          // quote type ("EQUITY", ...)
  bool operator==(const SearchHit&) const = default;
};

struct SearchAnswer {
  std::vector<SearchHit> hits;
  bool answered = false;  // false when the request failed or the answer was unusable
};

inline const std::vector<std::string>& DEFAULT_SEARCH_TYPES() {
  static const std::vector<std::string> types{"EQUITY", "ETF"};
  return types;
}

using SearchHook =
    std::function<SearchAnswer(const std::string& query, int limit, const std::vector<std::string>& types)>;

// At most `limit` hits, only those whose quote type is one of `types`. Counted on `YF_REQUESTS`
// under "search".
SearchAnswer search_quotes_answer(const std::string& query, int limit = 10,
                                  const std::vector<std::string>& types = DEFAULT_SEARCH_TYPES());
std::vector<SearchHit> search_quotes(const std::string& query, int limit = 10,
                                     const std::vector<std::string>& types = DEFAULT_SEARCH_TYPES());

// The module's own search against the quote service of `quote_settings()`.
SearchAnswer own_search_quotes(const std::string& query, int limit, const std::vector<std::string>& types);

// The hits as JSON records [{"symbol", "name", "exchange", "exchangeName", "type"}, ...] (null
// where the provider gave nothing), for the routes and the assistant; the hooks table's
// `search_quotes_json` replaces it when set.
nlohmann::ordered_json search_quotes_json(const std::string& query, int limit = 10,
                                          const std::vector<std::string>& types = DEFAULT_SEARCH_TYPES());

// Installs the search hook (an empty one restores the module's own); answers the previous hook.
SearchHook install_search_hook(SearchHook hook);

}  // namespace app::market
