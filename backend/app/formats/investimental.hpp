#pragma once
// Investimental order history: an order book, one row per update of an order (creation, change,
// other events, fills), each carrying the order's running "Volume", "Value" and "Fee". Only fills
// become trades: a fill's units and fee are what its order's running volume and fee went down by
// since the order's previous row, or all that was left when the fill closes the order. The
// account currency is the bracketed code at the end of an "Account Name" ("RON" without one).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/formats/base.hpp"

namespace app::formats::investimental {

// Whether a comma-separated header names Order ID, Side, Symbol, Price, Volume, Value, Update
// Type and Update Time (exact case).
bool detect_investimental(std::string_view header_line);

// The trades of an order history, by date; std::invalid_argument when no fill could be read.
std::vector<Transaction> parse_investimental(std::string_view text, std::string_view label = "investimental");

// Plain decimal notation only (no grouping, no decimal comma); words for infinity or
// not-a-number and values beyond the double range give nothing.
std::optional<double> read_number(std::optional<std::string_view> cell);

// "%Y-%m-%d %H:%M:%S", "%Y-%m-%d %H:%M" or "%Y-%m-%d", the whole cell.
std::optional<parsers::Date> read_date(std::string_view cell);

// The account currency found so far, upper-cased, or "RON".
std::string account_currency(const std::optional<std::string>& found);

void register_formats(Registry& into);

}  // namespace app::formats::investimental
