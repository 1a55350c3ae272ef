#pragma once
// The six questions the metrics, earnings, calendar, news, search and extended-hours parts of the
// market module ask the quote service, behind one interface so a test or the desktop relay can
// stand in for it. Every answer is read defensively: a wrapped value ({"raw": 1.5, "fmt": "1.50"})
// is unwrapped, a non-finite or wrong-typed value reads as null, and a malformed element of a list
// is skipped. A request that fails (no connection, time-out, an error status, a body that is not
// the expected JSON) throws; callers catch it and go on with an empty answer. Requests are not
// counted here: each caller counts its own surface on `YF_REQUESTS` just before it asks.
//
// The HTTP implementation asks, under `quote_settings().quote_base_url`, through `app::net`:
//   summary          GET /v10/finance/quoteSummary/{symbol}?modules=price,summaryDetail,...
//   earnings history GET /v10/finance/quoteSummary/{symbol}?modules=earningsHistory
//   calendar         GET /v10/finance/quoteSummary/{symbol}?modules=calendarEvents
//   earnings dates   GET /v1/finance/earningsDates/{symbol}?size=N
//   news list        GET /v1/finance/news/{symbol}?count=N
//   search           GET /v1/finance/search?q=...&quotesCount=N&newsCount=M
// A 404 answers "no such symbol": the empty answer, not an error. No cookie or crumb step is taken.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace app::market {

// One row of the earnings-dates table: the report's instant with the UTC offset of its exchange,
// and the two cells as the service gave them (null when absent; "Reported EPS" is null for a report
// not yet made).
struct EarningsDateRow {
  std::int64_t ts = 0;      // seconds since the epoch, UTC
  std::int32_t offset = 0;  // seconds east of UTC of the report's time zone
  nlohmann::ordered_json reported_eps;
  nlohmann::ordered_json eps_estimate;
};

// One row of the earnings-history table: the quarter's day ("YYYY-MM-DD") and its two cells.
struct EarningsHistoryRow {
  std::string quarter;
  nlohmann::ordered_json eps_actual;
  nlohmann::ordered_json eps_estimate;
};

struct QuoteSearch {
  nlohmann::ordered_json quotes = nlohmann::ordered_json::array();  // quote records as sent
  nlohmann::ordered_json news = nlohmann::ordered_json::array();    // news records as sent
  bool answered = false;  // the service sent a quotes list (an outage is not "nothing found")
};

class QuoteService {
 public:
  virtual ~QuoteService() = default;
  // A flat mapping of named fields (every module of the answer merged, wrapped values unwrapped).
  virtual nlohmann::ordered_json summary(const std::string& symbol) = 0;
  // At most `limit` rows, in the service's order.
  virtual std::vector<EarningsDateRow> earnings_dates(const std::string& symbol, int limit) = 0;
  virtual std::vector<EarningsHistoryRow> earnings_history(const std::string& symbol) = 0;
  // {"Earnings Date": one value or a list, "Ex-Dividend Date": ..., "Dividend Date": ...}, each
  // value unwrapped (epoch seconds or text); missing fields left out.
  virtual nlohmann::ordered_json calendar(const std::string& symbol) = 0;
  // The news list's elements as sent, at most `count`.
  virtual nlohmann::ordered_json news(const std::string& symbol, int count) = 0;
  virtual QuoteSearch search(const std::string& query, int quotes, int news) = 0;
};

// The service over HTTP.
std::shared_ptr<QuoteService> http_quote_service();

// The service asked now; the HTTP one unless replaced.
std::shared_ptr<QuoteService> quote_service();
// Replaces it (nullptr puts the HTTP one back); answers the previous one.
std::shared_ptr<QuoteService> set_quote_service(std::shared_ptr<QuoteService> service);

// A wrapped value's "raw", else the value; null for an empty mapping, a mapping without "raw" and
// a non-finite number.
nlohmann::ordered_json unwrap(const nlohmann::ordered_json& v);

}  // namespace app::market
