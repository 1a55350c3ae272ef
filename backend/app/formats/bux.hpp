#pragma once
// The transaction export of the BUX broker app: a comma-separated file with English column names,
// one line per account movement. Trades, dividends, corporate actions (shares moved without cash)
// and cash movements become import records; rows whose cells from the amount on stand one column
// too far right are put back in place first; rows that cannot be used are counted by reason on the
// first record, and a file of which no row could be read is refused.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/formats/base.hpp"

namespace app::formats::bux {

// Registers the "bux" format.
void register_formats(Registry& into);

// Whether a header line is that of a BUX transactions export.
bool detect(std::string_view first_line);

// The records of one export, sorted by day (records of one day in file order). Throws
// std::invalid_argument when rows with data were read and none gave a record.
std::vector<Transaction> parse_bux(std::string_view text, std::string_view label = "bux");

// The module's cell readers and row repair, open to the tests.
namespace detail {

// A header name trimmed, unquoted, without leading byte-order marks, case-folded.
std::string normalise(std::string_view name);
// The row with its blank amount cell taken out and the later cells moved one column left, when
// the row is recognised as shifted (see the definition); nothing otherwise.
std::optional<std::vector<std::string>> repair_shift(const std::vector<std::string>& values,
                                                     const std::vector<std::string>& columns);
// A plain decimal number (point, optional sign and exponent, underscores between digits); only
// finite values.
std::optional<double> num(std::optional<std::string_view> value);
// Three to five ASCII letters.
bool is_currency(std::optional<std::string_view> value);
// The day of an ISO 8601 date or date-time within the cell's first ten characters.
std::optional<parsers::Date> date(std::optional<std::string_view> value);

}  // namespace detail

}  // namespace app::formats::bux
