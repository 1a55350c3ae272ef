#pragma once
// The Relai bitcoin app's transactions CSV: purchases and sales of a coin (bitcoin, unless the
// currency pair names another) against a fiat currency, each with its coin amount, fiat amount,
// price and fee. Every purchase or sale becomes a trade record for the coin and a cash record
// for the fiat side; a fee in the coin or the fiat currency lowers that side, a fee in a third
// currency is a record of its own. Columns are found by their names as the header test reads
// them (trimmed, unquoted). Rows with an unreadable date, an unknown type or unreadable amounts
// are counted in "importSkips"; an export that made no record while some of its dated-looking
// rows had no readable date is refused.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/formats/base.hpp"

namespace app::formats::relai {

using parsers::Date;

// Registers the format "relai".
void register_formats(Registry& into);

// A comma-separated header naming "Transaction Type", "Fiat Currency" and "BTC Amount".
bool detect(std::string_view first_line);

std::vector<Transaction> parse_relai(std::string_view text, std::string_view label = "relai");

// A number cell: apostrophes and spaces (no-break ones too) dropped; with both marks the later one
// is the decimal mark, a comma alone is decimal. None for text that does not read and for values
// that are not finite.
std::optional<double> number(std::string_view cell);

// The first ten characters as an ISO 8601 day (extended, basic or week form, a time of day after
// it allowed), else as D.M.YYYY.
std::optional<Date> day(std::string_view cell);

// +1 for a purchase, -1 for a sale (a sale word wins), 0 when the type names neither.
int direction(std::string_view type);

// "btc / chf" -> ("BTC", "CHF"); both empty without a "/".
std::pair<std::string, std::string> pair(std::string_view cell);

}  // namespace app::formats::relai
