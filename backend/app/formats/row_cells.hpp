#pragma once
// Cell and row helpers the broker statement formats share: the trims and case mappings their
// column names and cells go through, a cleaned-name index over a CSV header, the tally of
// unrecognised words that skip counts carry, the skip counts on the first record, and the refusal
// of a recognised file of which no row could be read.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/compat/csv.hpp"
#include "app/parsers/transaction.hpp"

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
  void add(std::string_view text);
  bool empty() const noexcept { return counts_.empty(); }
  nlohmann::ordered_json json() const;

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
