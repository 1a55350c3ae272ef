#pragma once
// Where a listing outside the United States publishes its results: the exchange suffix of the
// symbol names the country and its public filing portals (regulators' storage mechanisms, exchange
// feeds, registers); the company's own site and a prepared web search for the report document are
// added, and the company's news around a report date is picked out. Pure: nothing is fetched, every
// address is a link for the user's browser.
//
// Settings (read once): QV_WEB_SEARCH_URL, the web search's base address (default
// https://duckduckgo.com), and one QV_FILINGS_URL_<SOURCE> per portal (see README).
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace app::filings_intl {

using Json = nlohmann::ordered_json;

struct Source {
  std::string name;
  std::string url;
  std::string note;
};

struct Market {
  std::string country;
  std::vector<Source> sources;
};

// The market of the symbol's exchange suffix (after the last dot, upper-cased), or nullptr.
const Market* market_for(std::string_view symbol);
// True exactly when the symbol holds no dot.
bool is_us(std::string_view symbol);
std::string _domain(const std::optional<std::string>& website);
std::string search_url(std::string_view name, std::string_view date, const std::optional<std::string>& website = std::nullopt);
bool _in_window(const std::optional<std::string>& iso, std::chrono::year_month_day day, int days);
std::vector<std::string> _name_tokens(std::string_view name, std::string_view symbol);
// std::invalid_argument when the first ten characters of `date` are not an ISO date.
Json coverage(const Json& news, std::string_view date, int days = 5, int limit = 6, std::string_view name = "",
              std::string_view symbol = "");
// {"country": ..., "sources": [{"name", "url", "note"}, ...]}
Json sources_for(std::string_view symbol, std::string_view name, std::string_view date,
                 const std::optional<std::string>& website = std::nullopt);

// Every suffix of the table, in table order (38).
std::vector<std::string> _suffixes();

}  // namespace app::filings_intl
