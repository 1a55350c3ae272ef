#pragma once
// The Delta portfolio tracker's CSV export: crypto and stock trades, fiat cash movements,
// deposits and withdrawals of assets, rewards and dividends side by side, one movement a row,
// each naming a base asset, an optional quote asset and an optional fee asset. Trades become a
// base leg and a quote leg, fees legs of their own, fiat legs cash records; every record carries
// the row's way, exchange and broker. Columns are found by their names as the header test reads
// them (trimmed, unquoted), so a header with padded names reads like a plain one. Rows with an
// unreadable date, no base amount or an unknown way are counted in "importSkips"; an export none
// of whose rows gave a record is refused.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/formats/base.hpp"

namespace app::formats::delta {

using parsers::Date;

// Registers the format "delta".
void register_formats(Registry& into);

// A header naming "Way", "Base type" and "Base amount", whatever the delimiter.
bool detect(std::string_view first_line);

std::vector<Transaction> parse_delta(std::string_view text, std::string_view label = "delta");

// A number cell: blanks, double quotes and spaces dropped; a comma before exactly three digits
// groups thousands unless the digits before it are a lone "0"; otherwise a single comma is the
// decimal mark. None for text that does not read and for values that are not finite.
std::optional<double> number(std::string_view cell);

// "BTC (Bitcoin)" -> ("BTC", "Bitcoin"); any other text -> (text upper-cased, text).
std::pair<std::string, std::string> code_name(std::string_view cell);

// The first ten characters as year-month-day with hyphens (month and day of one or two digits).
std::optional<Date> day(std::string_view cell);

}  // namespace app::formats::delta
