#pragma once
// A local stand-in for the quote provider on 127.0.0.1, speaking its wire format: chart answers
// (time stamps, the exchange's IANA zone or only its UTC offset, closes, adjusted closes that may
// be absent, dividend and split events, and the metadata block with currency and names), quick
// quote answers with the currency, and symbol search answers. Replies can be scripted per surface
// and symbol (errors, resets, delays), and every request is counted by surface and symbol.
//
//   qvtest::FakeQuoteService quotes;
//   quotes.set_chart("AAPL", qvtest::FakeQuoteService::weekdays(app::series::make_day(2024, 1, 2), {100, 101}));
//   app::market::set_quote_settings({quotes.base_url(), quotes.base_url()});
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/series/calendar.hpp"
#include "fakes/fake_http_server.hpp"

namespace qvtest {

struct FakeBar {
  std::int64_t ts = 0;               // epoch seconds of the bar
  std::optional<double> close;       // null in the answer when absent
  std::optional<double> adjclose;    // defaults to close
};

struct FakeChart {
  std::vector<FakeBar> bars;
  std::string zone = "America/New_York";  // "" leaves exchangeTimezoneName out
  std::int64_t gmtoffset = -18000;
  bool with_adjclose = true;               // false leaves the adjclose block out
  std::vector<std::pair<std::int64_t, double>> dividends;                 // (ts, amount)
  std::vector<std::tuple<std::int64_t, double, double>> splits;           // (ts, numerator, denominator)
  bool with_events = true;                 // false leaves the events block out
  std::string currency = "USD";
  std::string short_name;
  std::string long_name;
};

class FakeQuoteService {
 public:
  // day_bars: the batched two-day request (counted under "" and under the joined symbol list);
  // intraday: chart requests with an intraday interval.
  enum class Surface { history, meta, quote, search, day_bars, intraday };

  FakeQuoteService();
  FakeQuoteService(const FakeQuoteService&) = delete;
  FakeQuoteService& operator=(const FakeQuoteService&) = delete;

  std::string base_url() const { return server_.base_url(); }
  FakeHttpServer& server() { return server_; }

  // Charts by symbol; a symbol without a chart answers 404 "Not Found" like a delisted one.
  void set_chart(const std::string& symbol, FakeChart chart);
  // The quick quote's currency; by default the chart's; nothing answers a result without one.
  void set_quote_currency(const std::string& symbol, std::optional<std::string> currency);
  // Intraday bars by symbol (the chart's `bars`, `zone` and `gmtoffset` are used); a symbol
  // without them answers 404.
  void set_intraday(const std::string& symbol, FakeChart chart);
  // Search hits answered for every query (each {symbol, shortname, longname, exchange, exchDisp,
  // quoteType}), at most quotesCount of them.
  void set_search_hits(nlohmann::json hits);
  // Search hits answered for exactly this query text, in place of the hits for every query.
  void set_search_hits_for(const std::string& query, nlohmann::json hits);
  // Forgets every chart, quick quote currency and search hit set so far.
  void clear_answers();

  // The next `times` requests of the surface for the symbol ("" = any symbol) get `reply`.
  void script(Surface surface, const std::string& symbol, Reply reply, int times = 1);
  // Every later request of the surface fails with `reply` until cleared.
  void fail_always(Surface surface, Reply reply);
  void clear_failures();
  // Every answer of the surface waits this long first.
  void set_delay(Surface surface, std::chrono::milliseconds delay);

  std::size_t count(Surface surface, const std::string& symbol = "") const;
  void reset_counts();

  // Summary, earnings, calendar and news answers, in the service's own JSON (values wrapped as
  // {"raw": ..., "fmt": ...} where the service wraps them, dates as epoch seconds):
  //   summary modules  {"price": {...}, "summaryDetail": {...}, ...} of /v10/finance/quoteSummary
  //   earnings dates   rows of /v1/finance/earningsDates ({"startdatetime", "gmtOffsetMilliSeconds",
  //                    "epsactual", "epsestimate"}), at most `size` answered
  //   earnings history the "history" list of the earningsHistory module
  //   calendar         the calendarEvents module
  //   news             the "news" list of /v1/finance/news, at most `count` answered
  //   search news      the "news" list of every search answer, at most newsCount
  // A symbol without a summary answers 404 on every quoteSummary path.
  void set_summary(const std::string& symbol, nlohmann::json modules);
  void set_earnings_dates(const std::string& symbol, nlohmann::json rows);
  void set_earnings_history(const std::string& symbol, nlohmann::json history);
  void set_calendar(const std::string& symbol, nlohmann::json calendar_events);
  void set_news(const std::string& symbol, nlohmann::json items);
  void set_search_news(nlohmann::json news);
  // Requests by path kind: "summary", "earnings_history", "calendar", "earnings_dates", "news";
  // scripted replies for the next `times` requests of a kind for the symbol ("" = any symbol), and
  // failures of every later request of a kind until cleared.
  void script_path(const std::string& kind, const std::string& symbol, Reply reply, int times = 1);
  void fail_path_always(const std::string& kind, Reply reply);
  std::size_t path_count(const std::string& kind, const std::string& symbol = "") const;

  // Bars at 16:00 New York time on consecutive weekdays from `first`, one per close.
  static FakeChart weekdays(app::series::Day first, const std::vector<double>& closes);
  // The epoch seconds of `day` at hh:mm UTC.
  static std::int64_t at_utc(app::series::Day day, int hh, int mm = 0);

  struct State;

 private:
  void add_fundamentals_routes();
  std::shared_ptr<State> state_;
  FakeHttpServer server_;
};

}  // namespace qvtest
