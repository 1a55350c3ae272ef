#pragma once
// What the statement formats share when they read a table of rows: cell trims and case mappings,
// the columns of a header after a format's own cleaning of names, the per-reason tallies of rows a
// format leaves out, and the common ending of a parse (refusal of a file of which no counted row
// could be read, the stable sort by date, the skip record on the earliest record). The groups of
// formats keep the spelling they were written against (namespaces row_cells and crypto_cells); the
// logic behind those names is written once, here.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/compat/csv.hpp"
#include "app/parsers/transaction.hpp"

namespace app::formats {

// str.casefold() and str.lower(), without ICU for ASCII text.
std::string casefold_text(std::string_view s);
std::string lower_text(std::string_view s);
// A header name trimmed of white space, then of double quotes, then case-folded or lower-cased.
std::string casefold_name(std::string_view raw);
std::string lower_name(std::string_view raw);

// A header's columns by cleaned name.
class Columns {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  Columns() = default;
  explicit Columns(const std::vector<std::string>& cleaned_names);
  // The columns of a header row, each name cleaned by `clean`.
  static Columns of_header(const compat::csv::Row& header, std::string (*clean)(std::string_view));

  // The column read for `name` (the last one so named), or npos.
  std::size_t find(std::string_view name) const;
  // The row's cell under `name`, trimmed of white space; empty when the column is missing or the
  // row too short.
  std::string_view cell(const compat::csv::Row& row, std::string_view name) const;
  // The first non-empty cell among `names`, else empty.
  template <std::size_t N>
  std::string_view pick(const compat::csv::Row& row, const std::string_view (&names)[N]) const {
    for (auto n : names)
      if (auto c = cell(row, n); !c.empty()) return c;
    return {};
  }
  // Whether every cell that a name reads is blank (cells beyond the header do not count).
  bool blank(const compat::csv::Row& row) const;

 private:
  std::unordered_map<std::string, std::size_t, compat::csv::NameHash, std::equal_to<>> index_;
  std::vector<std::size_t> read_;  // the columns some name reads, ascending
};

// Rows a format left out, by reason.
struct Skips {
  std::size_t dates = 0;
  std::map<std::string, std::size_t> types;  // byte order of UTF-8 is code-point order
  std::size_t instrument = 0;
  std::size_t units = 0;
  std::size_t value = 0;

  // Counts a row of an unrecognised type under its text, or "(blank)".
  void type(std::string_view text);
  bool any() const noexcept;
  // The "importSkips" record: "dates", "types", "instrument", "units", "value", each only when
  // not zero.
  nlohmann::ordered_json record() const;
};

// The end of every parse: refuses (std::invalid_argument "none of the <seen><refusal_tail>") when
// rows were counted but none became a record; otherwise sorts by date and puts the skip record
// last into the earliest record's raw.
std::vector<parsers::Transaction> finish(std::vector<parsers::Transaction> out, std::size_t seen, const Skips& skips,
                                         std::string_view refusal_tail);
// The same ending for a format that writes its own skip record: `skips` goes on the earliest record
// when it holds an entry.
std::vector<parsers::Transaction> finish_records(std::vector<parsers::Transaction> out, std::size_t seen,
                                                 nlohmann::ordered_json skips, std::string_view refusal_tail);

// Skip counts in the order a format reports them; zero counts and empty tallies are left out.
class SkipRecord {
 public:
  SkipRecord& count(std::string_view key, std::size_t n);
  // Counts by text, keys in code-point order (UTF-8 byte order is code-point order).
  SkipRecord& tally(std::string_view key, const std::map<std::string, std::size_t>& by_text);
  bool empty() const noexcept { return json_.empty(); }
  const nlohmann::ordered_json& json() const noexcept { return json_; }

 private:
  nlohmann::ordered_json json_ = nlohmann::ordered_json::object();
};

// Refuses with std::invalid_argument("none of the <seen> rows in this " + advice) when rows were
// seen but no record made; otherwise sorts `txs` by date and puts `skips` last in the first
// record's raw map when there is anything to report.
std::vector<parsers::Transaction> finish_statement(std::vector<parsers::Transaction> txs, std::size_t seen_rows,
                                                   std::string_view advice, const SkipRecord& skips);

// The cell without white space at both ends, then without double quotes at both ends, then
// without white space again.
std::string_view unquote(std::string_view cell) noexcept;

// A record of `broker` from the fields a statement row gives; the others keep their defaults.
parsers::Transaction make_record(parsers::Date d, std::string_view label, std::string_view broker, std::string kind,
                                 std::string key, std::string name, double qty, std::optional<double> amount,
                                 std::optional<std::string> ccy, nlohmann::ordered_json raw);

// One more to the tally entry of `text`, "(blank)" when it is empty.
template <class Count>
void count_text(std::map<std::string, Count>& tally, std::string_view text) {
  ++tally[text.empty() ? std::string("(blank)") : std::string(text)];
}
inline void tally_text(std::map<std::string, std::size_t>& tally, std::string_view text) { count_text(tally, text); }

// A tally as a JSON object, its keys in ascending code-point order (the byte order of UTF-8).
template <class Count>
nlohmann::ordered_json tally_json(const std::map<std::string, Count>& tally) {
  auto out = nlohmann::ordered_json::object();
  for (const auto& [text, n] : tally) out[text] = n;
  return out;
}

}  // namespace app::formats

namespace app::formats::row_cells {

// Unicode white space removed at both ends (a byte-order mark is not white space).
std::string_view trim(std::string_view s) noexcept;
// Every double quote removed at either end, whole runs of them.
std::string_view trim_quotes(std::string_view s) noexcept;
// Full Unicode case folding, lower- and upper-casing (ASCII text without ICU).
std::string fold(std::string_view s);
std::string lower(std::string_view s);
std::string upper(std::string_view s);
// A column name as the formats look it up: trimmed, unquoted, case-folded.
std::string clean_name(std::string_view s);

// A number cell of the exports that write a decimal comma, some rows a decimal point with comma
// groups: with both marks the later one is the decimal mark ("1,234.56" and "1.234,56" are both
// 1234.56); otherwise the decimal-comma rule (a comma is the decimal mark and points group). Trims
// white space and surrounding quotes; non-numbers and non-finite values give nothing.
std::optional<double> comma_or_point(std::string_view s);

// The cleaned names of a DictReader header mapped to the row entry each one reads: where two
// names clean alike, the later entry of the row wins (as when the row is rebuilt name by name).
class KeyIndex {
 public:
  KeyIndex() = default;
  // `keys` are a keyed row's distinct names; `clean` maps a name to its lookup form.
  KeyIndex(const std::vector<std::string>& keys, std::string (*clean)(std::string_view));
  // The trimmed cell under a cleaned name; empty when the column is missing or the row short.
  std::string_view cell(const compat::csv::KeyedRow& row, std::string_view name) const;
  // The first filled cell among `names`, or empty.
  template <class Names>
  std::string_view pick(const compat::csv::KeyedRow& row, const Names& names) const {
    for (std::string_view n : names)
      if (auto c = cell(row, n); !c.empty()) return c;
    return {};
  }

 private:
  std::unordered_map<std::string, std::size_t, compat::csv::NameHash, std::equal_to<>> at_;
};

// Whether any cell under the header's names holds more than white space.
bool filled(const compat::csv::KeyedRow& row);

// Rows per unrecognised text, the blank text counted as "(blank)"; listed in code-point order.
class Tally {
 public:
  void add(std::string_view text) { count_text(counts_, text); }
  bool empty() const noexcept { return counts_.empty(); }
  nlohmann::ordered_json json() const { return tally_json(counts_); }

 private:
  std::map<std::string, long> counts_;
};

// Gives the first record a copy of its raw map with "importSkips" = `skips` added last, when
// there is a record and `skips` holds an entry.
void attach_skips(std::vector<parsers::Transaction>& txs, nlohmann::ordered_json skips);

// The refusal of a file whose `seen` rows with data gave no record: std::invalid_argument with
// "none of the " + seen + `tail`.
[[noreturn]] void refuse(long seen, std::string_view tail);

}  // namespace app::formats::row_cells

namespace app::formats::crypto_cells {

// How a header cell becomes the name rows are looked up by.
enum class Names : unsigned char {
  as_written,  // exactly as the CSV reader gives it
  cleaned,     // trimmed, double quotes trimmed, trimmed again (as header_fields cleans names)
};

// A CSV statement whose first row names the columns. Rows come as lists of cells; empty lines
// give no row; rows with an over-long cell (the surplus beyond the header included), and every
// row when a header name is over-long, are left out and counted for the running parse.
class Table {
 public:
  Table(std::string_view text, char delimiter, Names names = Names::as_written);

  // Whether the text had a header row at all.
  bool has_header() const noexcept { return has_header_; }
  // The header's names after cleaning, in column order.
  const std::vector<std::string>& names() const noexcept { return names_; }
  // The column a name stands for: the last column of that name (as a keyed row keeps the
  // rightmost of two equally named columns), or nullopt.
  std::optional<std::size_t> column(std::string_view name) const;

  bool next(compat::csv::Row& row);

 private:
  compat::csv::Reader reader_;
  std::vector<std::string> names_;
  bool has_header_ = false;
  bool header_too_long_ = false;
};

// The cell at `column`; "" when the column is absent or the row too short.
std::string_view cell(const compat::csv::Row& row, std::optional<std::size_t> column) noexcept;

// The text without double quotes at either end (whole runs).
std::string_view trim_quotes(std::string_view s) noexcept;
// Trimmed of white space, then of double quotes, then of white space again.
std::string_view clean(std::string_view s) noexcept;

// str.lower() and str.upper() of a trimmed cell; ASCII text is mapped without ICU.
std::string strip_lower(std::string_view s);
std::string lower(std::string_view s);
std::string upper(std::string_view s);
// str.casefold(); equal to lower-casing for ASCII text.
std::string fold(std::string_view s);
// Whether `names` holds `name`.
bool has(const std::vector<std::string>& names, std::string_view name);

// A tally of texts as JSON, its keys in ascending code-point order.
using Tally = std::map<std::string, std::int64_t>;
using formats::tally_json;

// Whether every number is finite (a value computed from finite cells can still overflow).
inline bool finite(std::initializer_list<double> values) noexcept {
  for (double v : values)
    if (!(v - v == 0.0)) return false;
  return true;
}

}  // namespace app::formats::crypto_cells
