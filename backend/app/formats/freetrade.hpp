#pragma once
// Freetrade activity export: one row per account event (orders, free-share orders, dividends,
// top-ups, withdrawals, interest on cash, monthly-statement documents). Stamp duty and FX fees
// travel with the order; amounts are in the account currency.
#include <optional>
#include <string_view>
#include <vector>

#include "app/formats/base.hpp"

namespace app::formats::freetrade {

// Whether a comma-separated header names "Account Currency", "Price per Share in Account
// Currency" and "Dividend Ex Date" (exact case).
bool detect_freetrade(std::string_view header_line);

// The records of an export, by date; std::invalid_argument when rows were present but none read.
std::vector<Transaction> parse_freetrade(std::string_view text, std::string_view label = "freetrade");

// A number with "," as thousands separator and "." as decimal point; currency signs, letters,
// parentheses, words for infinity or not-a-number and values beyond the double range give nothing.
std::optional<double> ft_float(std::optional<std::string_view> cell);

// The day of the first ten characters of a "Timestamp" cell ("YYYY-M-D" with one- or
// two-digit month and day).
std::optional<parsers::Date> timestamp_day(std::string_view cell);

void register_formats(Registry& into);

}  // namespace app::formats::freetrade
