#pragma once
// The transactions export of Rabobank's investment section: a semicolon-separated file with Dutch
// column names, one line per booking. Buys and sells, cash dividends, deposits and withdrawals,
// charges and interest become import records; rows that cannot be used are counted by reason on
// the first record, and a file of which no row could be read is refused.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/formats/base.hpp"

namespace app::formats::rabobank {

// Registers the "rabobank" format.
void register_formats(Registry& into);

// Whether a header line is that of a Rabobank transactions export.
bool detect(std::string_view first_line);

// The records of one export, sorted by day (records of one day in file order). Throws
// std::invalid_argument when rows with data were read and none gave a record.
std::vector<Transaction> parse_rabobank(std::string_view text, std::string_view label = "rabobank");

// The module's cell readers, open to the tests.
namespace detail {

// day-month-year with hyphens in the first ten characters.
std::optional<parsers::Date> date(std::optional<std::string_view> value);
// A number with a decimal comma (points group), or with both marks the later one decimal.
std::optional<double> num(std::optional<std::string_view> value);
// +1 for a buy, -1 for a sell, by the first word of the folded type text.
std::optional<double> trade_sign(std::string_view type_key);

}  // namespace detail

}  // namespace app::formats::rabobank
