#pragma once
// Read-only views of a built portfolio engine. Every view takes one published snapshot and reads
// nothing else of the engine's state, so a build, a quote refresh or a currency rebase that
// publishes meanwhile never shows through half-way. Answers are ordered JSON whose key order is
// the page's contract; amounts are in the snapshot's display currency, non-finite numbers null.
#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/divuruvav/engine.hpp"
#include "app/divuruvav/xirr.hpp"

namespace app::divuruvav::views {

inline constexpr std::array<std::string_view, 6> PERIOD_KEYS{"1W", "1M", "3M", "6M", "YTD", "1Y"};
inline constexpr int DRAWDOWN_WINDOW_DAYS = 365;

// Period key to the calendar position the period's change is measured from, in PERIOD_KEYS order.
using PeriodStarts = std::array<std::optional<std::size_t>, PERIOD_KEYS.size()>;

// What the views take from modules built elsewhere. Each default is the answer for missing data:
// no risk figures, no drawdowns, and the engine's own exchange labels.
struct Neighbours {
  // Holding key to {volatility, maxDrawdown, beta, riskScore}; holdings without figures absent.
  std::function<Json(const Engine&, const Snapshot&)> holdings_risk;
  // Holding key to null or {pct, peak, peakPrice} over a window of days.
  std::function<Json(const Engine&, const Snapshot&, int days)> holdings_drawdowns;
};

// A finite number as JSON, anything else null.
Json num(double v);
// Rounded to n decimals (half even, never -0), null when not finite.
Json rnum(double v, int n);

// ---- Value history ------------------------------------------------------------------------------

// The value history of a snapshot: {series: [{date, total, cash, <line>...}], sources: [<line>]}.
// An account whose label is one of a row's own fields ("date", "total", "cash") keeps its line
// under "source:<label>" so it cannot overwrite that field; `sources` names the key used.
Json history_uncached(const std::vector<Source>& sources, const Published& s);
// The same answer, computed once per snapshot and then shared by every caller.
std::shared_ptr<const Json> history(const Engine& e, const Snapshot& s);
std::shared_ptr<const Json> history(Engine& e);

// The value split into the `top` largest holdings (last day above 0.5), "other" and "cash":
// {assets: [{id, key, name}], series: [{date, a0.., other, cash}]}.
Json history_by_asset(const Published& s, int top = 20);
Json history_by_asset(Engine& e, int top = 20);
// (type label, sector label) of a holding from its symbol, display name and estimated flag.
using Classifier = std::function<std::pair<std::string, std::string>(const std::string& symbol,
                                                                     const std::string& name, bool estimated)>;
// The value split by asset type (with "Cash"), by sector and by the owner's categories (symbol to
// category; "Other" when none; "Cash" when the cash ever matters):
// {types, sectors, categories: [{id, label}], series: [{date, <id>...}]}.
Json history_by_class(const Published& s, const Classifier& classify, const std::map<std::string, std::string>& categories = {});
Json history_by_class(Engine& e, const Classifier& classify, const std::map<std::string, std::string>& categories = {});
// "c" and the first 10 hex digits of the SHA-1 of the case-folded label.
std::string category_line_id(const std::string& label);

// ---- Reference day and periods ------------------------------------------------------------------

// The last position before the latest change of the rounded total, or none.
std::optional<std::size_t> day_ref(const Json& hist);
// Whether the reference day is the day before the last day; none without one.
std::optional<bool> day_is_today(const Published& s, std::optional<std::size_t> prev_i);
// (change, basis) of a daily series since the reference day, the flows after it left out.
std::pair<double, double> day_move(const DaySeries* values, const std::vector<Leg>& legs, const Calendar& idx,
                                   std::size_t prev_i);
std::pair<double, double> component_day(const Component& c, const Calendar& idx, std::size_t prev_i);
PeriodStarts period_starts(const Calendar& idx);
// change / basis rounded to 4 decimals when |basis| > 1, else null.
Json day_pct(double change, double basis);

// ---- Native-currency view -----------------------------------------------------------------------

struct NativeView {
  std::string currency;
  double value = 0.0;
  std::optional<std::pair<double, double>> day;
  std::array<std::optional<std::array<double, 3>>, PERIOD_KEYS.size()> period;  // start, out, added
  double flows = 0.0;
  double invested = 0.0;
  double rate = 1.0;
};
// Currency to its daily value in the display currency (none when it has no usable rate); one
// per summary.
using NativeRates = std::map<std::string, std::shared_ptr<const std::vector<double>>>;

std::shared_ptr<const std::vector<double>> native_rates(const Engine& e, const Published& s, const std::string& ccy,
                                                        NativeRates& cache);
std::optional<NativeView> native_view(const Engine& e, const Published& s, const Component& c,
                                      std::optional<std::size_t> prev_i, const PeriodStarts& pstarts,
                                      NativeRates& cache);
Json native_figures(const std::optional<NativeView>& nv, bool carried);

// ---- Summary ------------------------------------------------------------------------------------

// A market execution as the connected-account import defines it.
bool is_execution(const Transaction& t);

// The fee a row carries beside its amount (raw "feeAmt", positive for a fee paid, in raw "feeCcy"),
// in the display currency at the rate of the row's day; none when the row carries none or it cannot
// be converted.
std::optional<double> carried_fee(Engine& e, const Transaction& t);

// The holdings page of a built engine.
Json summary(Engine& e, const Neighbours& n = {});
// The same page as a shared answer. A past-day view's data never change, so its page is computed
// once (callers arriving meanwhile wait) and every later call returns that same object; a live
// engine's page is computed on every call.
std::shared_ptr<const Json> summary_shared(Engine& e, const Neighbours& n = {});
// The same rule for a page computed by the caller (a summary with other neighbours): on a view the
// first `compute` is kept and shared.
std::shared_ptr<const Json> summary_once(Engine& e, const std::function<Json()>& compute);

// ---- Trades -------------------------------------------------------------------------------------

// "internal", "correction", "income", "fee" or "action" for a row that is no trade decision.
std::optional<std::string> non_trade_kind(const Transaction& t);
// The trade decisions of a holding's rows with their positions among all the rows.
std::vector<std::pair<std::size_t, const Transaction*>> decisions(const std::vector<const Transaction*>& txs);
// Every trade decision of every holding, newest first, with its change since the trade.
Json trade_log(Engine& e);
// The trade decisions of the last `months` calendar months (from the local today), newest first.
Json recent_trades(Engine& e, int months);
// Priced, quantity-moving rows grouped by day, oldest first, each marked with its non-trade kind:
// [{date, net, trades: [{side, symbol, name, qty, price, currency, source, netAmount, ...}]}].
Json trade_days(Engine& e);
// Priced, quantity-moving rows per calendar month: {years: [{year, months[12]}], max, total}.
Json activity(const Published& s);
Json activity(Engine& e);

// ---- Asset detail -------------------------------------------------------------------------------

inline constexpr std::array<std::string_view, 3> MARKED_FLOW_KINDS{"transfer", "correction", "internal"};
inline constexpr int LATE_SPLIT_DAYS = 45;
// Transaction (by identity) to the kind of its marked flow event.
using FlowMarks = std::map<const Transaction*, std::string>;

// A transaction's unit price in the listing currency, none when it has none or cannot be converted.
std::optional<double> purchase_quote(const Engine& e, const Transaction& t, const std::string& listing_ccy);
// Product of the positive ratios of the splits after `when`.
double split_factor_after(const std::vector<market::SplitEvent>& splits, Day when);
// Split-adjusted chart markers [{date, quantity, price, kind}], by day.
Json price_chart_trades(const Engine& e, const std::vector<const Transaction*>& txs, const std::string& listing_ccy,
                        const std::vector<market::SplitEvent>& splits, const FlowMarks& flow);
// Moving average purchase price of the units still held, 4 decimals; none when nothing is held.
std::optional<double> avg_cost(const Json& rows);
// The detail page of one holding over one snapshot; none when no component has the key.
std::optional<Json> asset_from(Engine& e, const Snapshot& snap, const std::string& key);
std::optional<Json> asset(Engine& e, const std::string& key);

// ---- Money-flow days and coverage ---------------------------------------------------------------

// Transfers, internal moves and corrections by day and kind ("correction" before "transfer"):
// [{date, kind, items, net}], corrections of one group merged.
Json flow_days(Engine& e);
// The build's per-source coverage list: the very list of the published snapshot.
std::shared_ptr<const Json> source_coverage(Engine& e);

// ---- Dividend rates -----------------------------------------------------------------------------

using RatePair = std::pair<std::optional<double>, std::optional<double>>;  // as paid, split-adjusted
inline constexpr int DIVIDEND_METRICS_WORKERS = 8;
// The metrics record of a symbol (keys read: dividendRate, dividendYield); may throw.
using MetricsFetch = std::function<Json(const std::string& symbol)>;

// Dividends per share in the year up to `day` (the day a year before excluded), as paid and
// restated for later splits; none for none when the history records no positive sum.
RatePair ttm_dividend(const market::Frame& hist, Day day);
// A rate pair per distinct symbol, in first-appearance order. Basis "ttm": the trailing
// dividends of each symbol's history up to `day`. Any other basis: the declared rate of the
// metrics (or yield x price), fetched at most 8 at once; every fetch is awaited before the first
// error (in symbol order) is rethrown. No metrics fetch counts as no metrics. An empty basis is
// the engine's own (`Engine::dividend_rate_basis`: trailing on a past-day view).
std::vector<std::pair<std::string, RatePair>> dividend_rates(Engine& e, const std::vector<std::string>& syms, Day day,
                                                             const std::map<std::string, std::optional<double>>* prices,
                                                             const MetricsFetch& metrics, std::string_view basis = {});

// The dividends page: received in total, over 365 days, by month and by symbol, and for every
// held position the projected annual dividends, the yield at the last price and the yield on cost.
Json dividends(Engine& e, const MetricsFetch& metrics = {}, std::string_view basis = {});

// ---- Trade-flow buckets -------------------------------------------------------------------------

inline constexpr std::array<std::string_view, 3> FLOW_PERIODS{"week", "month", "year"};
inline constexpr long FLOW_MAX_COUNT = 260;
long flow_default_count(std::string_view period);  // week 26, month 24, year 10

Day flow_period_start(Day day, std::string_view period);
Day flow_period_back(Day start, std::string_view period, long n);
// Purchases and sales of trade-log rows ({date, side, amount}) per week, month or year, over
// `count` periods (clamped to 1..260; a number or the text of a whole number) ending with the one
// holding `today`: [{start, purchases, sales, buys, sells, unpriced, net, trades}], oldest first.
// std::invalid_argument for an unknown period or a count that is no number.
Json trade_flow_buckets(const Json& log, std::string_view period, const Json& count, Day today);

// ---- Money-weighted return ----------------------------------------------------------------------

inline constexpr std::size_t ROLLING_WINDOW_DAYS = 365;
inline constexpr std::size_t ROLLING_MIN_DAYS = 395;
inline constexpr std::size_t ROLLING_STEP_DAYS = 7;
inline constexpr double RISK_ANN = 19.11151485361639;  // sqrt(365.25)

// The money-weighted return: the one solver the analytics use too.
using divuruvav::xirr;
// Trailing 365-point windows of daily returns, every 7th counted back from the last:
// [{date, ret, vol}], oldest first; empty below 395 points.
Json rolling_12m(const DaySeries& r);

}  // namespace app::divuruvav::views
