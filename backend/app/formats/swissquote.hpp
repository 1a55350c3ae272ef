#pragma once
// Swissquote transaction exports: a semicolon-separated file with English column names, one row
// per booking (trades, dividends, fees, interest, cash credits and debits, currency-exchange
// legs). Each readable row becomes one record in its own currency; the legs of an exchange stay
// two cash records side by side. Rows that cannot be read are left out and counted by reason in
// the skip record of the earliest record; a trade row without a readable, non-zero quantity is
// one of them ("units"), never a trade of nothing.
#include <optional>
#include <string_view>
#include <vector>

#include "app/formats/base.hpp"

namespace app::formats::swissquote {

struct Swissquote : CsvFormat {
  Swissquote();
  // A ";" header naming "isin", "transaction" and "net amount" (names case-folded).
  bool detect(std::string_view first_line) const override;
};

void register_formats(Registry& into);

// The records of an export, sorted by day (file order within a day). Throws std::invalid_argument
// with the owner's message when rows were counted and none could be read.
std::vector<Transaction> parse_swissquote(std::string_view text, std::string_view label = "swissquote");

// A number cell: apostrophes and spaces (also no-break and narrow no-break) group digits and are
// dropped; where both "," and "." remain the later one is the decimal mark, else a comma is.
std::optional<double> num(std::string_view cell);

// The day of a date cell's first ten characters: "%d-%m-%Y", else ISO 8601 "YYYY-MM-DD" or
// "YYYYMMDD".
std::optional<parsers::Date> date(std::string_view cell);

}  // namespace app::formats::swissquote
