#pragma once
// Trade Republic transaction exports: a semicolon-separated file with one header line whose column
// names come in Dutch, English or German, then one line per movement of the account in euro.
// Buys and sells become trades, dividend payments dividends, and deposits, withdrawals and
// interest cash records; every other line is left out and counted by reason in the skip record
// of the earliest record. The value cell's sign never decides a trade's or a transfer's
// direction, but interest keeps the sign the file gives it (a negative rate is a charge). A trade
// line without a readable share count or value is left out under "units" rather than booked as
// a free buy or as money moved for no shares.
#include <optional>
#include <string_view>
#include <vector>

#include "app/formats/base.hpp"

namespace app::formats::traderepublic {

struct TradeRepublic : CsvFormat {
  TradeRepublic();
  // A ";" header naming "isin" and at least one type, value and note column (names case-folded).
  bool detect(std::string_view first_line) const override;
};

// Registers the format.
void register_formats(Registry& into);

// The records of an export, sorted by day (file order within a day). Throws std::invalid_argument
// with the owner's message when rows were counted and none could be read.
std::vector<Transaction> parse_traderepublic(std::string_view text, std::string_view label = "traderepublic");

// A number cell: "1.234,56" and "1,234.56" (the later mark is the decimal one), "1234.56", "1.234"
// (a lone point is decimal), an exponent; nothing for blanks inside, currency words or non-finite
// values.
std::optional<double> num(std::string_view cell);

// The day of a date cell's first ten characters: ISO 8601 (extended, basic or week form), else
// "%d.%m.%Y".
std::optional<parsers::Date> date(std::string_view cell);

}  // namespace app::formats::traderepublic
