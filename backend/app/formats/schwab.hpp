#pragma once
// Charles Schwab transaction history (comma-separated): an optional preamble, a header row that
// names "Action" and "Amount", one row per account activity in US dollars and often a closing
// totals line. Dates may name a second, effective date ("01/16/2024 as of 01/15/2024"); money is
// written the US way ("$1,234.56", "($5.00)").
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/formats/base.hpp"

namespace app::formats::schwab {

// Whether a comma-separated header line names Date, Action, Symbol, Quantity, Amount and
// "Fees & Comm" (exact case).
bool detect_schwab(std::string_view header_line);

// The records of a history, by date; std::invalid_argument when rows were present but none read.
std::vector<Transaction> parse_schwab(std::string_view text, std::string_view label = "schwab");

// The effective date of a Date cell (the "as of" date when it reads, else the posted date) and
// the posted text, which is set only beside an as-of date.
std::pair<std::optional<parsers::Date>, std::string> read_row_dates(std::string_view cell);

// "%m/%d/%Y" or "%Y-%m-%d", the whole text.
std::optional<parsers::Date> read_one_date(std::string_view text);

// A US money, price or quantity cell: "$", "," and spaces dropped, "(...)" negative, a leading
// "+" ignored. Unreadable text, words for infinity or not-a-number and values beyond the double
// range give nothing.
std::optional<double> read_us_number(std::optional<std::string_view> cell);

void register_formats(Registry& into);

}  // namespace app::formats::schwab
