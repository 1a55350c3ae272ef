#pragma once
// What the broker statement formats share when they read a table of rows: the columns of a header
// after the format's own cleaning of names (the later of two equally named columns is the one
// read), trimmed cells looked up by name, the per-reason counts of rows a format leaves out, and
// the common ending of a parse (refusal of a file of which no counted row could be read, the
// stable sort by date, the skip record on the earliest record).
#include <cstddef>
#include <map>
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

// A header's columns by cleaned name.
class Columns {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  Columns() = default;
  explicit Columns(const std::vector<std::string>& cleaned_names);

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

}  // namespace app::formats
