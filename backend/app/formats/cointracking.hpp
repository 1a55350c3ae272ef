#pragma once
// The CoinTracking portfolio tracker's trade list CSV (Enter Coins -> Export): one row per event
// with a bought amount and currency, a sold amount and currency, a fee and its currency, the
// exchange and the date. A trade is split into legs priced by its most money-like side (fiat,
// then USD stable coins, then other coins); incomes, deposits and outgoing moves book one side;
// every fee is a record of its own. Rows with an unreadable date, an unsupported type or an
// incomplete trade are counted in "importSkips"; an export that made no record while some of its
// dates were unreadable is refused with advice on the export's date setting.
#include <optional>
#include <string_view>
#include <vector>

#include "app/formats/base.hpp"

namespace app::formats::cointracking {

using parsers::Date;

// Registers the format "cointracking".
void register_formats(Registry& into);

// A comma-separated header with "Type", "Exchange" and at least two "Cur." columns.
bool detect(std::string_view first_line);

std::vector<Transaction> parse_cointracking(std::string_view text, std::string_view label = "cointracking");

// A number cell: blanks, double quotes and inner spaces (no-break ones too) dropped; with both
// marks the later one is the decimal mark; a lone comma kind is always decimal. None for text
// that does not read and for values that are not finite.
std::optional<double> number(std::string_view cell);

// A date cell: its first ten characters as D.M.YYYY, else as YYYY-MM-DD.
std::optional<Date> day(std::string_view cell);

}  // namespace app::formats::cointracking
