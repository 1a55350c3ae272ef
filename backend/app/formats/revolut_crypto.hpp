#pragma once
// Revolut's crypto account statement CSV: one row per movement of one coin with its type word,
// quantity, price, value, fees and date (written out in English, "May 5, 2020, 10:10:57 PM", or
// ISO). Buys and sells carry their cash side in the record itself; transfers and rewards are
// pure coin movements marked in "raw"; staking moves are left out. The format shares the
// "revolut" platform with the stock statement. Rows with an unreadable date, no coin or quantity,
// or an unknown type are counted in "importSkips"; an export that made no record while some of
// its dates were unreadable is refused.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/formats/base.hpp"

namespace app::formats::revolut_crypto {

using parsers::Date;

// Registers the format "revolut-crypto".
void register_formats(Registry& into);

// A comma-separated header naming Symbol, Type, Quantity, Price, Value, Fees and Date.
bool detect(std::string_view first_line);

std::vector<Transaction> parse_revolut_crypto(std::string_view text, std::string_view label = "revolut-crypto");

// A number written with either decimal mark ("1 234,56", "1,000", "0,500"); none for text that does
// not read and for values that are not finite.
std::optional<double> number(std::string_view cell);

// A number with a currency symbol or code: ("-€1,000.50") -> (-1000.5, "EUR"). The currency is given
// even when the number does not read.
std::pair<std::optional<double>, std::optional<std::string>> money(std::string_view cell);

// "May 5, 2020, 10:10:57 PM", "Sep. 5, 2020" or "2020-05-05 22:10:57": the calendar day as written.
std::optional<Date> read_date(std::string_view cell);

}  // namespace app::formats::revolut_crypto
