#pragma once
// The owner's trades and money movements as the portfolio page shows them: the paged, filtered and
// sorted trade log with its facets, trades and flows grouped by day, the trade count per month,
// buy and sell totals per week, month or year, and how far each account's imported history
// reaches. Also `client_today`, which turns the day a browser reports as its local today into a
// day the service trusts (the trade flows here, the event calendar and the macro overview use it).
//
// Every handler is a plain function acting for the running owner's engine (`engines::_engine()`);
// the memoised answers live in that engine's answer memo and are shared by every caller, so they
// are never changed in place. Refusals are web::HttpError (422 with the user-facing text).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/routers/divuruvav_common.hpp"
#include "app/series/calendar.hpp"

namespace app::routers::divuruvav_api {

inline constexpr std::int64_t TRADES_PAGE_MAX = 100;

// The client's local day: the server's day when `today` is absent; otherwise the "YYYY-MM-DD" day
// held to [server - max_behind (else EARLIEST_READER_DAY), server + 1 day]. 422 "today must be a
// YYYY-MM-DD date" for any other text (an empty one included). `server` defaults to the local day.
series::Day client_today(const std::optional<std::string>& today, std::optional<series::Day> server = std::nullopt,
                         std::optional<int> max_behind = std::nullopt);

// The memoised trade log of the current engine: [rows newest first, display currency, the facet
// parts of the rows (trade_log_query::facet_parts)].
Answer _trade_log();

Json divuruvav_activity();
Json divuruvav_trade_days();
// The trade-days answer as stored (the route answers its text, written once per answer).
Answer trade_days_answer();

struct TradesQuery {
  std::int64_t limit = 10;
  std::int64_t offset = 0;
  std::string sort = "date";
  std::string dir = "desc";
  std::optional<std::string> q, symbols, types, side, accounts, from_, to;
};
Json divuruvav_trades(const TradesQuery& query = {});
Json divuruvav_trade_flows(const std::string& period = "month", std::optional<std::int64_t> count = std::nullopt,
                           const std::optional<std::string>& today = std::nullopt);
Json divuruvav_flow_days();
Json divuruvav_source_coverage();

// Registers the routes above, in their order.
void add_trade_routes(web::Router& r);

}  // namespace app::routers::divuruvav_api
