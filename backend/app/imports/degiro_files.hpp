#pragma once
// A DEGIRO account kept as one statement source. The broker exports an account as two CSV files,
// the account statement (the cash ledger) and the transactions blotter (one row per executed
// fill); both may be uploaded several times over overlapping periods. This module owns:
//
// - the account envelope, the one text that carries several such files with their names
//   ("#qv-degiro/1", a line feed, then {"files": [{"part", "name", "text"}, ...]});
// - the per-file parse with its small process-wide cache (keyed by the file's text only, so the
//   records it shares carry the label "degiro", never an owner's label);
// - the pairing of blotter trades with the statement lines that record the same fill, and the
//   merge that keeps every trade, fee and cash movement of the account once;
// - the contradiction test and the decision whether an uploaded file joins an account source.
//
// Everything but the parse cache is a pure function of its arguments. Work on whole accounts
// stays linear in the rows: order ids are compared through an index of their cut forms, never
// against every other id, and trades are looked up by instrument, quantity and day.
#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/parsers/transaction.hpp"

namespace app::degiro_files {

using Json = nlohmann::ordered_json;
using parsers::Date;
using parsers::Transaction;

// Installs the envelope reader of the DEGIRO statement format (parse_degiro hands it every text
// that begins with MARKER). Called once at start-up, before any statement is read.
void install();

// --- Envelope and file parts ---------------------------------------------------------------------

inline constexpr std::string_view MARKER = "#qv-degiro/1";
inline constexpr std::string_view STATEMENT = "statement";
inline constexpr std::string_view TRANSACTIONS = "transactions";
// Display order: transactions first, then statement.
inline constexpr std::array<std::string_view, 2> PARTS{TRANSACTIONS, STATEMENT};

// One CSV file of an account.
struct FileEntry {
  std::string part;  // STATEMENT or TRANSACTIONS
  std::string name;  // "degiro.csv" where none is known
  std::string text;  // the whole CSV text, unchanged
  friend bool operator==(const FileEntry&, const FileEntry&) = default;
};

// An envelope that cannot be read; its message reaches the user unchanged.
class EnvelopeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Whether `content` begins with MARKER (exact, case-sensitive; nothing is skipped).
bool is_bundle(std::string_view content) noexcept;

// STATEMENT when the first line (leading byte-order marks dropped) is an account statement's
// header, else TRANSACTIONS. Never fails.
std::string_view file_part(std::string_view text);

// The envelope text of `files`, in list order; parts are written as given.
std::string encode(const std::vector<FileEntry>& files);

// The files of an envelope in envelope order, each part classified again from its text. Throws
// EnvelopeError with "not a DEGIRO account envelope", "unreadable DEGIRO account envelope: <why>",
// "a DEGIRO account envelope with no files" or "a malformed file in a DEGIRO account envelope".
std::vector<FileEntry> decode(std::string_view content);

// An envelope's files, or the one plain file (named `filename`, "degiro.csv" when none or empty).
std::vector<FileEntry> files_of(std::string_view content, std::optional<std::string_view> filename = std::nullopt);

// How a stored account source is shown: the file names joined with " + " for an envelope, the
// filename as given for a plain file, and the parts present in PARTS order.
struct Listing {
  std::optional<std::string> shown;
  std::vector<std::string> parts;
};
Listing listing(std::string_view content, std::optional<std::string_view> filename);

// --- Per-file parse ------------------------------------------------------------------------------

// A row as the matching works on it: a record of a parsed file and its order id ("" for none).
// Both point into the file's _Parsed, which must outlive the row.
struct RowPair {
  const Transaction* tx = nullptr;
  std::string_view order;
};

// The parse of one file. txs, orders and ids have the same length; ids are numbered within the
// file, so the n-th copy of a row carries the same id in every file that holds it.
struct _Parsed {
  std::string part;
  std::vector<Transaction> txs;
  std::vector<std::string> orders;
  std::vector<std::string> ids;
  std::vector<RowPair> rows() const;
};
using ParsedPtr = std::shared_ptr<const _Parsed>;

inline constexpr std::size_t _READ_MAX = 8;

// A fresh parse of `f`'s text under `label`. Parser refusals pass through.
_Parsed _parse_file(const FileEntry& f, std::string_view label);

// _parse_file under the label "degiro", shared through a cache of the _READ_MAX files read most
// recently. The cache lock is never held during a parse.
ParsedPtr _read(const FileEntry& f);

// --- Trade matching ------------------------------------------------------------------------------

inline constexpr int MATCH_DAYS = 3;

// The rows of one part over the files in order, each external id once (the first file wins), and
// the set of ids kept (views into `parsed`).
std::pair<std::vector<RowPair>, std::unordered_set<std::string_view>> _union(const std::vector<ParsedPtr>& parsed,
                                                                           std::string_view part);

// The quantity key: rounded to six decimals, ties to even on the exact binary value.
double _qty(double q);

// Whether two order ids name one order: equal, or the shorter ends with "-" and begins the other.
bool same_order(std::string_view a, std::string_view b) noexcept;

// Finds, among indexed order ids, the one that names the same order as a query: the query itself,
// else the first indexed id of which it is a cut form, else its shortest indexed cut form. Costs
// one step per character of the query, however many ids are indexed.
class _Orders {
 public:
  explicit _Orders(const std::vector<std::string_view>& ids);
  ~_Orders();
  _Orders(const _Orders&) = delete;
  _Orders& operator=(const _Orders&) = delete;
  std::optional<std::string_view> find(std::string_view o) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Blotter position -> statement position of the same fill, one-to-one, in the order the pairs
// were made: first the order-id pass, then the date pass, each in blotter order.
using TradePairs = std::vector<std::pair<std::size_t, std::size_t>>;
TradePairs match_trades(const std::vector<RowPair>& blotter, const std::vector<RowPair>& statement);

// --- Account merge -------------------------------------------------------------------------------

inline constexpr double _FEE_TOL = 0.005;

// The records of an envelope: its files parsed under `label` and merged. Envelope and parser
// errors pass through.
std::vector<Transaction> parse(std::string_view content, std::string_view label = "degiro");

// The external ids of a plain DEGIRO CSV or of every file of an envelope, through the cache.
std::set<std::string> file_ids(std::string_view content, std::optional<std::string_view> filename = std::nullopt);

std::vector<Transaction> _merged(const std::vector<ParsedPtr>& parsed);

// Statement positions (ascending) of the fee lines that the blotter's trade fees already cover.
std::vector<std::size_t> _covered_fees(const std::vector<RowPair>& blotter, const std::vector<RowPair>& statement);

Transaction _moving_cash(const Transaction& kept, const Transaction& line);

// Instruments the blotter quotes in a minor currency unit: the code as written, its major
// currency and how many units of the code make one of the major.
struct MinorQuote {
  std::string code;
  std::string major;
  double factor = 1.0;
  friend bool operator==(const MinorQuote&, const MinorQuote&) = default;
};
using MinorQuotes = std::unordered_map<std::string, MinorQuote>;
MinorQuotes _minor_quotes(const std::vector<RowPair>& blotter);

Transaction _in_blotter_units(const Transaction& t, const MinorQuotes& minor);

// --- Contradiction test --------------------------------------------------------------------------

struct OrderFill {
  Date day{};
  std::string_view order;
  friend bool operator==(const OrderFill&, const OrderFill&) = default;
};

bool _is_fill(const Transaction& t) noexcept;
std::vector<OrderFill> _order_fills(const std::vector<RowPair>& rows);
// True when, inside the days both sides cover ([lo, hi)), one side holds an unpaired fill whose
// order id the other side never mentions.
bool _contradicts(const std::vector<OrderFill>& inc, const std::vector<OrderFill>& inc_alone,
                  const std::vector<OrderFill>& mine, const std::vector<OrderFill>& mine_alone);

// --- Join planning -------------------------------------------------------------------------------

// The upload joins the source `label`, whose content becomes `content` (always an envelope).
struct Join {
  std::string label;
  std::string content;
  Json summary = Json::object();
};

// The upload stays a source of its own, kept apart from `label`.
struct Separate {
  std::string label;
  Json summary = Json::object();
};

using JoinPlan = std::variant<std::monostate, Join, Separate>;

struct _Evidence {
  std::size_t dup = 0;
  std::size_t matched = 0;
  std::size_t fee_lines = 0;
  std::vector<std::size_t> known;  // ascending positions in the upload
  std::size_t proof = 0;
  bool contradiction = false;
};

// The sources that may take a DEGIRO upload: kind "degiro", non-empty content, no demo label.
std::vector<Json> targets_of(const std::vector<Json>& sources);

// Whether the uploaded CSV `content` joins one of `targets`. Targets whose envelope cannot be
// decoded are passed over; every other failure reaches the caller.
JoinPlan plan_join(std::string_view content, std::string_view filename, const std::vector<Json>& targets,
                   bool confirmed = false);

_Evidence _evidence(const _Parsed& inc, const std::vector<ParsedPtr>& target);

// "already", "matched", "matchedFees", "trades", "cash", "dividends", "taxes", "fees".
Json _counted(const _Parsed& inc, const std::vector<std::size_t>& known, std::size_t dup, std::size_t matched,
              std::size_t fee_lines);

}  // namespace app::degiro_files
