#pragma once
// The portfolio engine of one owner. An `Engine` is made from the owner's source maps, a display
// currency, an optional earlier engine to borrow finished work from, and a transaction loader; it
// computes nothing until `ensure_built`. The build parses every source (reusing unchanged parses),
// adds the opening rows the histories imply, derives the row lists and the import warnings, lays
// the daily calendar, resolves every traded instrument, groups the trades into components (one
// holding of one account), prices them on bounded pools, builds every account's cash, reports short
// positions and assumed opening balances, and publishes the whole result as one immutable snapshot.
//
// Published state never changes: views read `state()` without locks; a build, a quote refresh or a
// copy makes new series and new component records and swaps the snapshot pointer. Transactions
// live in immutable chunks (the parse of each source, the implied rows) so every pointer to one
// stays valid as long as a snapshot holds the chunk. The per-record EUR amounts and the per-day
// display rates are locked caches that a copy shares with its source. The warning list is the one
// appendable part of a snapshot: views add at most one copy of each text under its own lock.
//
// Locks: `quotes_lock` before the build lock; a newer engine's build lock before an older one's;
// the build lock before the module memo lock and the progress lock; nothing is taken while one of
// the last two is held.
//
// Outside services come through `Services`, a set of replaceable functions: parsers, instrument
// resolution, market histories and currencies, exchange rates, the exchange price feed, the live
// quote batch and the import diagnostics. `default_services()` uses the modules present in this
// process; start-up replaces the members whose modules live elsewhere.
#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/market/frame.hpp"
#include "app/market/splits.hpp"
#include "app/parsers/transaction.hpp"
#include "app/series/clock.hpp"
#include "app/series/series.hpp"

namespace spdlog {
class logger;
}

namespace app::divuruvav {

using Json = nlohmann::ordered_json;
using parsers::Transaction;
using Txs = std::vector<Transaction>;
using series::Day;
using series::DaySeries;
using series::SharedDaySeries;
using series::SparseSeries;

// ---- Module constants ------------------------------------------------------------------------------

inline constexpr std::string_view UNPRICED = "UNPRICED:";
inline constexpr std::string_view MANUAL = "MANUAL:";
inline constexpr double SHORT_QTY_TOL = 1e-06;
inline constexpr std::array<std::string_view, 3> FLOW_KINDS{"trade", "transfer", "correction"};
inline constexpr double OPENING_CASH_TOL_BASE = 1.0;
inline constexpr double OPENING_CASH_TOL_FRAC = 0.0001;
// The brokers whose statements hold every movement of an account's cash.
inline constexpr std::array<std::string_view, 8> _CASH_EXPORTS{"revolut", "kraken",     "binance", "snaptrade",
                                                               "ibkr",    "trading212", "xtb",     "bux"};
inline constexpr double _CASH_TOL = 0.005;
inline constexpr int _QUOTE_GAP_FLOOR = 3;
inline constexpr int _QUOTE_GAP_CAP = 14;
inline constexpr int CHART_STARTS_KEPT = 8;
inline constexpr std::size_t CELL_MAX = 4096;
inline constexpr int SPLIT_FOLD_DAYS = 7;
inline constexpr int BUILD_WORKERS = 8;
inline constexpr int WARM_WORKERS = 4;
inline constexpr std::string_view WARM_DEFAULT_START = "2015-01-01";

// The benchmark symbols warmed after a build; start-up replaces the list as a whole.
std::vector<std::string> WARM_SYMBOLS();
void set_warm_symbols(std::vector<std::string> symbols);

// The module memo lock: publications and snapshots of a copy hold it.
std::mutex& _MEMO_WRITE();

std::shared_ptr<spdlog::logger> logger();

// ---- Records ---------------------------------------------------------------------------------------

// One money flow of a holding or of an account's cash, in the display currency.
struct FlowEvent {
  Day day{};
  double amount = 0.0;
  std::string kind;
  const Transaction* tx = nullptr;
};

using Leg = std::pair<Day, double>;

// One holding of one account, priced on the calendar. Built once, then read-only: a refresh or a
// currency change makes a new record with new series.
struct Component {
  std::string source;
  std::string symbol;
  std::string name;
  std::string currency;
  bool estimated = false;
  std::string price_source = "market";
  std::string price_exchange;
  std::string price_asset;
  std::vector<const Transaction*> txs;
  SharedDaySeries qty;
  SharedDaySeries value_eur;
  SharedDaySeries value_eur_true;
  SharedDaySeries unit_value_true;
  SharedDaySeries price_native;
  SharedDaySeries price_adj;
  std::optional<Day> price_asof;
  std::shared_ptr<const std::vector<Day>> price_obs_days;
  int price_gap_days = _QUOTE_GAP_FLOOR;
  std::vector<market::SplitEvent> splits;
  std::vector<FlowEvent> flow_events;
  std::vector<Leg> flow_legs;
  double flows_eur = 0.0;
  double invested_eur = 0.0;
};

using ComponentKey = std::pair<std::string, std::string>;  // (account label, symbol)
using ComponentPtr = std::shared_ptr<const Component>;
// Components in creation order.
using Components = std::vector<std::pair<ComponentKey, ComponentPtr>>;

// An owner's source. A file `path` exists only on the application's built-in default sources:
// `from_json` never reads one from a stored or imported map.
struct Source {
  std::optional<std::int64_t> id;
  std::string label;
  std::string kind;
  std::optional<std::string> content;
  Json options;  // null when none
  bool enabled = true;

  static Source from_json(const Json& m);
  // The map form the import diagnostics read: "id" (when stored), "label", "kind", "content" (when
  // present), "options" and "enabled". A file path is never written into it.
  Json to_json() const;
  static Source builtin_file(std::string label, std::string kind, std::string path);
  const std::optional<std::string>& path() const { return path_; }

 private:
  std::optional<std::string> path_;
};

// One immutable block of import records; pointers into it stay valid while the block lives.
using TxChunk = std::shared_ptr<const Txs>;

// The warning list of a build: appended by the build, its pricing threads and later by views;
// each text once.
class WarningList {
 public:
  // True when appended (the text was not there yet).
  bool add_unique(const std::string& text);
  void add(const std::string& text);
  std::vector<std::string> texts() const;
  // Drops every text that begins with `prefix`.
  void remove_prefix(const std::string& prefix);

 private:
  mutable std::mutex m_;
  std::vector<std::string> texts_;
};

// EUR amount per record identity, and display rates per (currency, day) and per currency on the
// calendar: filled concurrently, shared between an engine and its copies.
struct AmountCache {
  std::mutex m;
  std::map<const Transaction*, std::optional<double>> eur;
  // What rule 3 of the amounts reads, set by the build as soon as it knows them.
  std::optional<std::string> hist_start;
  std::shared_ptr<const std::map<std::string, std::string>> conn_exchange;
};
struct RateCache {
  std::mutex m;
  std::map<std::pair<std::string, Day>, double> by_day;
  std::map<std::string, SharedDaySeries> on_calendar;  // units per EUR on the calendar, filled
  // What the build could not bring into the display currency: the last day's amounts by their
  // own currency, left out of every total; and how many price and rate look-ups it asked and
  // had answered.
  std::map<std::string, double> unconverted;
  double unshown_eur = 0.0;  // euro amounts with no rate to the display currency
  int asked = 0, answered = 0;
  // Failures are kept like answers (a currency without rates fails the same way for every row of a
  // day): the rest of the build is answered at once instead of asking the sources again per row.
  std::map<std::pair<std::string, Day>, std::exception_ptr> rate_failed;  // fx_rate_on by (currency, day)
  std::map<std::string, std::exception_ptr> series_failed;                // fx_series by currency
};

// The calendar: every day from `first` to `last`.
struct Calendar {
  Day first{};
  Day last{};
  std::size_t size() const { return static_cast<std::size_t>((last - first).count()) + 1; }
  Day day_at(std::size_t i) const { return first + std::chrono::days{static_cast<long>(i)}; }
  std::optional<std::size_t> position(Day d) const {
    if (d < first || d > last) return std::nullopt;
    return static_cast<std::size_t>((d - first).count());
  }
  bool operator==(const Calendar&) const = default;
};

class AnswerMap;  // app/divuruvav/memo.hpp

// What the engine publishes in one step.
struct Published {
  std::string base = "EUR";
  std::optional<Calendar> index;
  Components components;
  std::map<std::string, SharedDaySeries> cash_by_label;
  std::map<std::string, SharedDaySeries> cash_true;
  SharedDaySeries cash_eur;
  std::shared_ptr<WarningList> warnings = std::make_shared<WarningList>();
  std::optional<Json> short_positions;
  std::optional<Json> opening_balances;
  std::vector<TxChunk> rows;  // keeps every record below alive
  std::vector<const Transaction*> implied;
  std::vector<const Transaction*> dividend_txs;
  std::vector<const Transaction*> fee_rows;
  std::vector<const Transaction*> flow_cash_rows;
  std::vector<const Transaction*> cash_rows_all;
  Json src_coverage = Json::array();
  std::map<std::string, std::optional<std::string>> resolved;
  std::map<std::string, std::string> conn_exchange;
  std::optional<std::string> hist_start;
  bool shares_series = false;
  std::optional<double> last_update;
  // No price or exchange rate the build asked for came back.
  bool market_unreachable = false;
  std::uint64_t base_epoch = 0;
  // Answers of the views computed from this state; every publication starts a new empty one, so a
  // memo never outlives the values it was computed from.
  std::shared_ptr<AnswerMap> memo;

  const Component* component(const ComponentKey& key) const;
};
using Snapshot = std::shared_ptr<const Published>;

// ---- Outside services --------------------------------------------------------------------------

// Exchange price record of a coin on a crypto exchange: daily closes in USD.
struct ExchangeQuote {
  std::string exchange;
  std::string asset;
  SparseSeries series;
  bool stale = false;
};

// How every note begins that was given without the quote service (the build's whole warning is
// market::MARKET_DATA_UNREACHABLE, which begins so).
inline constexpr std::string_view MARKET_UNREACHABLE = "Market data could not be reached";
// The start of the warning naming amounts with no rate to the display currency.
inline constexpr std::string_view NOT_CONVERTED = "No exchange rate: ";

struct Services {
  // (kind, content, label, stored options) -> records; throws when the file cannot be read.
  std::function<Txs(const std::string& kind, std::string_view content, const std::string& label,
                    const Json* options)>
      parse;
  // Instrument key to market symbol; none when no listing is found. Called from 8 threads.
  std::function<std::optional<std::string>(const std::string& key, const std::string& name,
                                           const std::string& currency)>
      resolve;
  // Canonical code of a crypto asset (code, day, venue); may throw.
  std::function<std::string(const std::string& code, Day when, const std::string& venue)> canonical;
  // Daily history of a market symbol from a start day; throws on failure.
  std::function<market::Frame(const std::string& symbol, const std::string& start)> history;
  std::function<std::optional<std::string>(const std::string& symbol)> currency;
  std::function<std::string(const std::string& symbol)> shortname;  // "" when none
  // Units of a currency per 1 EUR on or before a day; throws "No finite FX rate for X".
  std::function<double(const std::string& ccy, Day when)> fx_rate_on;
  // A currency's daily units per 1 EUR; throws when no source has the currency.
  std::function<SparseSeries(const std::string& ccy)> fx_series;
  // Exchange price feed.
  std::function<bool(const std::string& exchange)> exchange_supports;
  std::function<std::optional<ExchangeQuote>(const std::string& exchange, const std::string& asset,
                                             const std::string& start)>
      exchange_history;
  std::function<std::map<std::string, double>(const std::string& exchange, const std::vector<std::string>& assets)>
      exchange_spot;
  std::function<std::string(const std::string& exchange)> exchange_label;
  // Live quotes: the last daily closes (at least the last one) of each symbol it could fetch.
  std::function<std::map<std::string, SparseSeries>(const std::vector<std::string>& symbols)> quote_batch;
  std::function<void(const std::string& symbol, double last, double prev, const std::string& day)> note_day_bars;
  // Import diagnostics of the ledger's accounts (by default those of the statement parsers, with the
  // ledger's broker of each live source and the day before each source's first priced execution).
  std::function<std::vector<std::string>(const std::string& label, const Json& window,
                                         const std::vector<const Transaction*>& txs)>
      window_warning;
  std::function<std::vector<std::string>(const std::vector<const Transaction*>& txs, const std::vector<Source>& sources)>
      coverage_warnings;
  std::function<Json(const std::vector<const Transaction*>& txs, const std::vector<Source>& sources)> source_coverage;
  // True when the quote service was not reachable lately (its host's breaker is open): the build
  // then says so once instead of once per holding it could not match.
  std::function<bool()> market_unreachable;
  // Hands a job to the background queue; false when dropped.
  std::function<bool(std::string name, std::function<void()> job)> submit;
  const series::Clock* clock = nullptr;
};

// The modules of this process; resolution answers none, exchange rates only know EUR, the exchange
// feed serves nothing and the quote batch refuses until start-up wires the real ones.
Services default_services();

// Stored rows of the sources with ids: source id to its records in stored order.
using TxLoader = std::function<std::map<std::int64_t, Txs>(const std::vector<std::int64_t>& ids)>;

// ---- Module functions (pure) -----------------------------------------------------------------------

std::vector<std::pair<Day, double>> _daily_runs(const std::vector<std::pair<Day, double>>& pairs);
Txs _implied_openings(const std::vector<const Transaction*>& txs);
// Opening cash rows, one per account and currency whose running balance would go below zero;
// `connections` are the labels of the accounts with a live connection.
Txs _implied_cash_openings(const std::vector<const Transaction*>& txs, const std::set<std::string>& connections);
// Whether a row moves its account's cash in the cash series.
bool moves_account_cash(const Transaction& t, bool connected);
// The currency of the cash a row moves: raw "cashCcy" where a statement keeps the row in another
// currency than its amount's, else the row's currency ("" when none).
std::string cash_currency(const Transaction& t);
bool _is_correction(const Transaction& t);
bool _is_internal_transfer(const Transaction& t);
bool _is_income(const Transaction& t);
bool _is_in_kind_cost(const Transaction& t);
bool _is_corporate_action(const Transaction& t);
bool _is_split_credit(const Transaction& t, const std::vector<market::SplitEvent>& splits);
std::string _cash_flow_kind(const Transaction& t);
std::map<std::string, std::string> currency_hints(const std::vector<const Transaction*>& rows);
std::string _pretty(const std::string& name);
std::tuple<double, double> _flow_totals(const std::vector<Leg>& legs);
bool is_manual_cash(const Transaction& t);
DaySeries apy_growth(const Calendar& index, Day start, const Json& apy);
DaySeries manual_cash_balance(const Transaction& t, const Calendar& index);
// Dense series of `s` on the calendar: forward filled, then backward filled before the first value.
DaySeries align_to_calendar(const SparseSeries& s, const Calendar& idx);
// One series from two: the older series scaled onto the primary before the primary's first day.
SparseSeries chain(const SparseSeries& primary, const SparseSeries& older);

// The allowed quote gap of a holding at its last quote day (bounded to the floor and cap), and its
// last observed quote day on or before a day.
int quote_gap_days(const std::vector<Day>& obs, std::optional<Day> asof);
std::optional<Day> last_quote_day(const std::vector<Day>& obs, Day last_day);

inline Day day_of(const Transaction& t) { return Day{t.date}; }
bool raw_true(const Json& raw, const char* key);

// ---- The engine ------------------------------------------------------------------------------------

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  struct Private {};  // engines live in shared_ptr: use `make`
  Engine(Private, std::vector<Source> sources, std::string base, std::shared_ptr<Engine> reuse,
         TxLoader tx_loader, Services services);
  static std::shared_ptr<Engine> make(std::vector<Source> sources, std::string base = "EUR",
                                      std::shared_ptr<Engine> reuse = nullptr, TxLoader tx_loader = {},
                                      Services services = default_services());
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The published snapshot; read without locks.
  Snapshot state() const;
  const std::vector<Source>& sources() const { return sources_; }
  std::string base() const;
  bool built() const { return built_.load(); }
  std::optional<double> quotes_at() const;
  std::map<std::string, std::pair<std::optional<std::string>, TxChunk>> parse_cache() const;

  // Build lifecycle and progress.
  void mark_queued();
  Json build_status() const;
  void ensure_built(bool force = false);

  // Copies.
  std::shared_ptr<Engine> fresh() const;
  std::shared_ptr<Engine> clone(std::vector<Source> sources, TxLoader tx_loader);

  // Display currency. `set_base` waits for a running build or rebase; `try_set_base` returns false
  // at once when one runs and changes nothing then. Neither skips the current currency.
  void set_base(const std::string& ccy);
  bool try_set_base(const std::string& ccy);
  // `set_base` that, once it holds the build lock, rebases only if `still_wanted()` holds then
  // (a newer choice may have replaced it while this one waited); false when it did not rebase.
  bool set_base_if(const std::string& ccy, const std::function<bool()>& still_wanted);
  // The memo epoch: 0 on a new engine, odd exactly while a rebase runs, +2 with every publication
  // after the first. Moved only under `_MEMO_WRITE`.
  std::uint64_t memo_epoch() const { return base_epoch_.load(); }
  // Returns once no build, rebase or quote refresh holds the build lock.
  void wait_idle() const { std::lock_guard g(lock_); }

  // Bookkeeping that other modules keep on an engine (answer memo, revision, cut views): one
  // object per type, made on first use, living as long as the engine.
  template <class T>
  std::shared_ptr<T> attached() {
    std::lock_guard g(attach_m_);
    auto& p = attach_[std::type_index(typeid(T))];
    if (!p) p = std::make_shared<T>();
    return std::static_pointer_cast<T>(p);
  }

  // The engine as it stood at the close of `d`, without a second build: daily series cut to that
  // day, rows dated after it dropped, per-holding flow totals and quote days recomputed, inputs that
  // do not change with the day shared, and locks, memos, epoch and progress of its own. Builds
  // first; `check` sees the calendar under the build lock and throws to refuse the day.
  std::shared_ptr<Engine> cut_at(Day d, const std::function<void(const Calendar&)>& check);
  // True on an engine made by `cut_at`: its data end at a past day and never change.
  bool is_view() const { return view_; }
  // How the dividends view rates each holding: "declared" (the instrument's current declared rate)
  // on a live engine, "ttm" (the trailing year of dividends up to the view's day) on a view.
  std::string_view dividend_rate_basis() const { return view_ ? "ttm" : "declared"; }

  // Live quotes.
  bool day_rolled() const;
  bool refresh_quotes(double fresh_within = 0.0);

  // Values that the views and analytics read.
  std::vector<std::pair<const Transaction*, DaySeries>> manual_cash();
  std::vector<FlowEvent> _cash_flow_events();
  DaySeries _securities_value(const Components& comps, const Calendar& idx) const;
  DaySeries _securities_value() const;
  DaySeries _daily_flow_series(const std::vector<const Component*>& comps) const;
  DaySeries _daily_flow_series() const;
  struct TwrInputs {
    DaySeries V, F;
    Day start{};
    DaySeries r;
  };
  std::optional<TwrInputs> _twr_inputs();

  // Amounts (usable on a built engine; the caches belong to its last build).
  std::optional<double> _tx_eur(const Transaction& t);
  std::optional<double> _tx_base(const Transaction& t);
  double _base_rate(Day when, const std::string& base = "");
  std::vector<FlowEvent> _flow_events(const Component& c, const std::string& base = "");
  std::vector<Leg> _external_flows(const Component& c);
  // A daily EUR series in the display currency, missing days 0.0; warns and keeps EUR on failure.
  DaySeries _display(const DaySeries& eur, const std::string& base = "");

  void _prog_account(const std::string& label, const Json& values);
  // The short-position report of a set of components (quantities summed per symbol), or none.
  std::optional<Json> _detect_short_positions(const Components& comps) const;

  const Services& services() const { return services_; }

 private:
  friend struct Pricing;
  struct BuildCtx;

  struct Loan {
    std::map<std::string, std::pair<std::optional<std::string>, TxChunk>> parse_cache;
    std::map<std::string, std::optional<std::string>> resolved;
    Components components;
    bool shares = false;
  };
  static std::optional<Loan> _usable_reuse(const std::shared_ptr<Engine>& reuse);

  void _build();
  // What a failed build leaves serving: the state of the newest built engine it reused (with a
  // warning naming the error), or else an empty state with that warning.
  void _build_failed(const std::shared_ptr<Engine>& last_good, const std::string& error);
  void _serve_last_good(const std::shared_ptr<Engine>& last_good, const std::string& error);
  // Takes over the published state and caches of a built engine (throws when it is not built);
  // `warning`, when given, is added to the copied warnings.
  void _adopt(Engine& from, const std::string& warning = {});
  void _drop_unreadable_days(std::vector<const Transaction*>& txs, WarningList& warnings) const;
  void _build_rest(std::shared_ptr<Published> next, std::vector<TxChunk> chunks, std::vector<const Transaction*> txs,
                   const std::set<std::string>& unchanged, const Loan* loan);
  // Swaps in `next` with a fresh memo; `new_epoch` false keeps the memo epoch (the values did not
  // change, so nothing computed before is stale, but the old memo is left behind).
  void _publish(std::shared_ptr<Published> next, bool new_epoch = true);
  void _set_base_locked(const std::string& ccy);
  void _rebase_series(const std::string& ccy);
  void _prog(const Json& values);
  void _prog_tick();
  void _prog_comp(const Component& c, const std::string& state);
  void _warm_benchmarks();
  WarningList& _warnings_sink() const;
  // The build's note of an amount left unconverted (in its own currency), and of a price or rate
  // look-up and whether it was answered.
  void _note_unconverted(const std::string& ccy, double amount);
  void _note_lookup(bool answered);
  // The one warning naming what was left out, and whether market data could not be reached.
  void _report_unconverted(Published& next, WarningList& warnings);
  double now_seconds() const;
  Day today() const;
  std::string base_of(const std::string& base) const;
  SharedDaySeries rates_on_calendar(const std::string& ccy, const Calendar& idx);
  DaySeries _to_eur(const DaySeries& values, const std::string& ccy, const Calendar& idx);
  std::optional<double> _tx_amount_eur(const Transaction& t);
  void _refresh_quotes();

  // Pricing and the build's later phases.
  void _build_component(Component& c, const BuildCtx& b);
  void _reuse_component(Component& c, const Component& old, const BuildCtx& b);
  void _rebuild_flows(Component& c, const std::string& base = "");
  // The trade prices carried forward (and back before the first); with `in_record_currency`, a
  // price written in another currency gives way to the amount paid per unit.
  std::optional<DaySeries> _tx_price_series(const Component& c, const Calendar& idx,
                                            bool in_record_currency = false) const;
  std::optional<ExchangeQuote> _exchange_quote(const Component& c, const BuildCtx& b);
  DaySeries _exchange_series(Component& c, const ExchangeQuote& xq, const market::Frame& hist,
                             const std::optional<DaySeries>& tx_price, const Calendar& idx);
  void _warn_unusable_amount(const Component& c, const Transaction& t, bool valued);
  DaySeries _build_cash(const std::string& label, const std::vector<const Transaction*>& rows, const Calendar& idx,
                        bool connected);
  std::optional<Json> _report_opening_balances(const Components& comps, const DaySeries& cash_eur, const Calendar& idx,
                                               const std::vector<const Transaction*>& implied, WarningList& warnings);

  std::vector<Source> sources_;
  TxLoader tx_loader_;
  Services services_;
  std::shared_ptr<Engine> reuse_;  // guarded by lock_

  mutable std::mutex lock_;  // the build lock
  mutable std::mutex pub_m_;  // leaf: the snapshot pointer alone
  Snapshot pub_;
  std::atomic<bool> built_{false};
  bool skip_warm_ = false;
  bool view_ = false;  // set once by cut_at, before the view is handed out
  std::map<std::string, std::pair<std::optional<std::string>, TxChunk>> parse_cache_;  // under lock_

  // The running build's staged list, or none; under pub_m_.
  std::shared_ptr<WarningList> staged_warnings_;
  // Caches of the current build; under pub_m_ for the pointers.
  std::shared_ptr<AmountCache> tx_eur_cache_ = std::make_shared<AmountCache>();
  std::shared_ptr<RateCache> rate_cache_ = std::make_shared<RateCache>();

  mutable std::mutex prog_lock_;
  Json progress_;

  std::atomic<std::uint64_t> base_epoch_{0};
  std::mutex attach_m_;  // leaf
  std::map<std::type_index, std::shared_ptr<void>> attach_;

  std::mutex quotes_lock_;
  std::atomic<double> quotes_at_{-1.0};  // negative: never
};

}  // namespace app::divuruvav
