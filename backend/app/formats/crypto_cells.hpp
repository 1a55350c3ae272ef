#pragma once
// Small pieces the crypto exchange and tracker formats share: a CSV table read as lists of cells
// with its header's column positions found once (by the names as written, or as cleaned the way
// the header tests clean them), the long-row rule applied as the rows are read, ASCII-fast case
// mapping of cells, quote trimming, and the skip tallies written into "importSkips".
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/compat/csv.hpp"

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
nlohmann::ordered_json tally_json(const Tally& t);

// Whether every number is finite (a value computed from finite cells can still overflow).
inline bool finite(std::initializer_list<double> values) noexcept {
  for (double v : values)
    if (!(v - v == 0.0)) return false;
  return true;
}

}  // namespace app::formats::crypto_cells
