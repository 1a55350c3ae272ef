#pragma once
// Earnings report days and reported results of a listed symbol: the market data first; only when
// it knows nothing and the symbol can report at all, the company's SEC results filings stand in
// (their filing days as report days, the newest paired with the quarter it reports). No state.
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/market/foundation.hpp"

namespace app::earnings {

using Json = nlohmann::ordered_json;

inline constexpr int _MAX_REPORT_LAG_DAYS = 120;

bool may_report(const std::string& symbol);
std::vector<std::string> report_dates(const std::string& symbol, int days);
// Rows {"date", "epsActual", "epsEstimate"}.
std::vector<Json> reported_results(const std::string& symbol, int days);
// {"epsActual", "epsEstimate"} of the quarter a results filing filed on `filed` reports.
Json _eps_for(const std::string& symbol, const std::string& filed);

// The services read (tests replace them; empty members: the market layer and the SEC client).
struct Sources {
  std::function<market::Shared(const std::string&)> get_metrics;
  std::function<Json(const std::string&, int)> get_past_earnings;
  std::function<Json(const std::string&, int)> get_earnings_results;
  std::function<market::Shared(const std::string&)> get_earnings_history;
  std::function<std::vector<Json>(const std::string&, int)> results_filings_since;
};
void set_sources(Sources sources);

}  // namespace app::earnings
