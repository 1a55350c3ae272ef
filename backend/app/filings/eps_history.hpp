#pragma once
// History of a stock's trailing-twelve-month EPS, one value per report date: the SEC company facts
// (split-adjusted by the reference-series layer) for a domestic filer whose EPS are in its quote
// currency, else the market data's reported quarterly EPS summed four at a time, with the SEC
// series as the fallback. Each answer is cached per symbol for a day (ten minutes when it should
// be tried again soon), at most 256 symbols.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/market/foundation.hpp"
#include "app/refdata/historical_data.hpp"
#include "app/series/clock.hpp"

namespace app::eps_history {

using Json = nlohmann::ordered_json;

inline constexpr double _TTL = 86400.0;
inline constexpr double _RETRY_TTL = 600.0;
inline constexpr std::size_t _CACHE_MAX = 256;
inline constexpr int _MIN_TTM_SPAN_DAYS = 240;
inline constexpr int _MAX_TTM_SPAN_DAYS = 330;

Json eps_history(const std::string& symbol);
std::pair<Json, bool> _build(const std::string& symbol);
bool _sec_knows(const std::string& symbol);
std::optional<Json> _yahoo(const std::string& symbol, const std::optional<std::string>& price_ccy);
// std::invalid_argument for a date that is no day or an EPS that is no finite number inside a run
// that passes the span test.
Json yahoo_ttm(const Json& rows);
std::vector<historical_data::Split> _splits(const std::string& symbol);
Json _empty(const std::optional<std::string>& price_ccy = std::nullopt);

// The services read (tests replace them; empty members: the market layer, the reference series,
// the SEC client and the earnings module).
struct Sources {
  std::function<std::optional<std::string>(const std::string&)> get_currency;
  std::function<bool(const std::string&)> may_report;
  std::function<historical_data::Document(const std::string&)> company_facts;
  std::function<Json(const Json& facts, const std::vector<historical_data::Split>& splits)> eps_ttm_series;
  std::function<std::optional<std::int64_t>(const std::string&)> cik_for;
  std::function<std::vector<historical_data::Split>(const std::string&)> splits;
  std::function<market::Shared(const std::string&)> get_reported_eps;
  std::function<market::Shared(const std::string&)> get_metrics;
};
void set_sources(Sources sources);
void set_clock(const series::Clock* clock);
void _clear_state();
std::size_t _cache_size();
bool _cache_has(const std::string& sym);

}  // namespace app::eps_history
