#pragma once
// Point-in-time histories for simulations: what an investor could have known about a symbol on
// each past day. A `SymbolHistory` carries one symbol's daily prices in the run's base currency
// with its dividends, splits and exchange rates, the company's SEC filed facts and notes on what
// the record covers; `metrics_asof` and `fundamentals_asof` read the metrics and fundamentals as
// of one day, and `eps_ttm_series` rebuilds the split-adjusted trailing EPS history from the facts.
//
// The rule throughout: a price counts on its own trading day; a filed fact counts only from the
// day after its filing and only for a period that ended before the requested day. Filed-fact dates
// are ISO texts compared as texts. Metric and fundamentals maps leave out what cannot be known:
// they never hold a null value.
//
// Records are built by `load_many` / `load_symbol` from the market data core (histories, metrics,
// euro rate series) and `company_facts`, which keeps SEC company-facts documents in memory, in
// one file per company in the market cache folder, and asks SEC EDGAR through the filings
// client's seam. Until a filings client is installed no symbol has a company number, so
// `company_facts` answers an empty document without touching anything.
//
// Shared state: `_fact_cache` and `_action_retries`, guarded by one lock that is held only for
// their lookups and stores, never during file or network input and output.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/market/frame.hpp"
#include "app/series/series.hpp"
#include "app/series/table.hpp"

namespace app::historical_data {

using Json = nlohmann::ordered_json;
using series::Day;
// A company-facts document, shared read-only by every holder.
using Document = std::shared_ptr<const Json>;

// ---- Settings --------------------------------------------------------------------------------------

inline constexpr double _FACT_TTL = 86400;
inline constexpr double _RETRY_TTL = 600;
inline constexpr std::size_t _FACT_MAX = 128;
inline constexpr int _LATE_FACT_DAYS = 120;
// The largest company-facts download or cache file read: beyond it the download counts as failed
// and the file as unusable.
inline constexpr std::size_t _FACT_BYTES_MAX = 64u << 20;

struct EpsTag {
  std::string_view taxonomy, tag, basis;
};
inline constexpr std::array<EpsTag, 4> _EPS_TAGS{{{"us-gaap", "EarningsPerShareDiluted", "diluted"},
                                                  {"ifrs-full", "DilutedEarningsLossPerShare", "diluted"},
                                                  {"us-gaap", "EarningsPerShareBasic", "basic"},
                                                  {"ifrs-full", "BasicEarningsLossPerShare", "basic"}}};

struct TagRow {
  std::string_view key;
  std::vector<std::string_view> tags;
};
// The fundamentals, in evaluation and result order, with the tags that may report each.
const std::vector<TagRow>& _TAGS();
// The fundamentals that are flows over a period.
bool _is_flow(std::string_view key);

// ---- The record ----------------------------------------------------------------------------------------

// The empty document (one shared object).
Document empty_document();

struct SymbolHistory {
  std::string symbol;
  std::string name;
  std::string currency;
  std::string asset_type;
  std::string sector;
  // Columns price, native_price, close, close_tr, split, dividend, fx, usd_fx.
  series::DatedTable history;
  Document facts = empty_document();
  Json coverage = Json::object();
};

// The metrics of `data` as known on `date` (time of day dropped). Never changes the record.
Json metrics_asof(const SymbolHistory& data, Day date);

// ---- Filed facts ------------------------------------------------------------------------------------------

// One kept fact entry: texts view into the document, which must outlive the row.
struct FactRow {
  std::optional<std::string_view> start;  // as stored; none when absent
  std::string_view end;
  double val = 0.0;
  std::string_view filed;
  std::string_view accn;
  const Json* entry = nullptr;  // the document's entry, for its other fields
};

inline const std::vector<std::string_view>& default_taxonomies() {
  static const std::vector<std::string_view> t{"us-gaap", "dei"};
  return t;
}

// The facts of `tags` in `unit` filed before `when` and ending before it (texts compared), one per
// reporting period, the latest filing winning; in the order the periods were first met.
std::vector<FactRow> _eligible(const Json& doc, const std::vector<std::string_view>& tags, std::string_view when,
                               std::string_view unit,
                               const std::vector<std::string_view>& taxonomies = default_taxonomies());
// Days from start to end, both included.
long _duration(const FactRow& row);
// (value, period end) of the trailing twelve months the rows allow, or nothing.
std::optional<std::pair<double, std::string>> _ttm(std::span<const FactRow> rows);

// The fundamentals as known on `date`: US-dollar amounts and share counts as filed.
Json fundamentals_asof(const Json& doc, Day date);
// The same for a shared document, kept per document and per change of the facts it reads (the
// as-of metrics ask for every simulated day).
std::shared_ptr<const Json> _fundamentals_for(const Document& doc, Day date);

// The product of the positive ratios of the splits dated after `filed`.
using Split = std::pair<std::string, double>;
double _split_factor(std::span<const Split> splits, std::string_view filed);
// {"series": [{date, eps, periodEnd}...], "currency", "basis", "foreign"}.
Json eps_ttm_series(const Json& doc, std::span<const Split> splits = {});

// ---- Exchange rates for simulations ---------------------------------------------------------------------

// Currency code -> its euro rate series as fetched (not aligned).
using FxCache = std::map<std::string, series::SparseSeries>;

// Units of `base` per unit of `currency` on each day of `index`, from rates known on or before the
// day. Errors of the rate source pass through (nothing is cached for that currency).
std::vector<double> exchange_series(const std::string& currency, const std::string& base,
                                    std::span<const Day> index, const std::string& start, FxCache* cache = nullptr);
// The series' last valid (finite, above zero) value on or before each day of `index`.
std::vector<double> _align_past(const series::SparseSeries& s, std::span<const Day> index);

// ---- Company facts ------------------------------------------------------------------------------------------

// The filings client, as this module needs it. `cik_for` answers a ticker's SEC company number (or
// nothing); `get` fetches a path of SEC EDGAR's data API ("/api/xbrl/companyfacts/CIK...json")
// and answers the body, throwing on any failure. Empty members: no symbol has a number.
struct EdgarSeam {
  std::function<std::optional<std::int64_t>(const std::string& symbol)> cik_for;
  std::function<std::string(const std::string& path)> get;
};
void set_edgar(EdgarSeam seam);

// JSON text (with the words NaN, Infinity and -Infinity) as a document whose objects and arrays
// take no more room than their members; std::invalid_argument for text that is not JSON.
Json _read_facts_json(std::string_view text);

// The SEC company-facts document of `symbol`, or the empty document. Never throws for a missing or
// broken cache file or a failed download.
Document company_facts(const std::string& symbol);
std::filesystem::path _facts_file(std::int64_t cik);
// Empties `_fact_cache` and `_action_retries` (tests).
void _clear_state();
std::size_t _fact_cache_size();
bool _fact_cache_has(std::int64_t cik);

// ---- Loading --------------------------------------------------------------------------------------------

// The run was cancelled ("Simulation cancelled").
class Cancelled : public std::runtime_error {
 public:
  Cancelled() : std::runtime_error("Simulation cancelled") {}
};

using Progress = std::function<void(std::size_t done, std::size_t total, const std::string& symbol)>;
using Cancel = std::function<bool()>;

struct LoadOptions {
  std::optional<Json> metadata;  // none: fetched from the market's metrics
  FxCache* fx_cache = nullptr;
  bool with_fundamentals = true;
  bool refresh_actions = true;
};

// Symbol -> record, each distinct symbol once, in the order of first occurrence.
std::vector<std::pair<std::string, SymbolHistory>> load_many(const std::vector<std::string>& symbols,
                                                             const std::string& start, const std::string& base,
                                                             const Progress& progress = {},
                                                             const Cancel& cancel = {},
                                                             const std::map<std::string, Json>* metadata = nullptr);
SymbolHistory load_symbol(const std::string& symbol, const std::string& start, const std::string& base,
                          const LoadOptions& options = {});

market::Frame _history_with_actions(const std::string& symbol, const std::string& start, bool refresh);
market::Frame _refresh_action_history(const std::string& symbol, std::string start, market::Frame stale);

}  // namespace app::historical_data
