#pragma once
// finpension transaction exports: a semicolon-separated file with English column names, one
// booking of the account per line, every amount and price in Swiss francs, plain decimal numbers
// with a point and ISO days. The "Category" decides the record: buys, sells and signed portfolio
// transactions become trades, distributions of an instrument dividends, and the rest cash records
// whose raw flags tell income, fee or money moved in or out. Lines that cannot be used are left
// out and counted by reason in the skip record of the earliest record.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/formats/base.hpp"

namespace app::formats::finpension {

struct Finpension : CsvFormat {
  Finpension();
  // A ";" header naming "Date", "Category", "ISIN", "Number of Shares", "Asset Price in CHF" and
  // "Cash Flow", exactly as written.
  bool detect(std::string_view first_line) const override;
};

void register_formats(Registry& into);

// The records of an export, sorted by day (file order within a day). Throws std::invalid_argument
// with the owner's message when rows were counted and none could be read.
std::vector<Transaction> parse_finpension(std::string_view text, std::string_view label = "finpension");

// A category's key: the cleaned text with runs of white space made one blank, lower-cased.
std::string key(std::string_view text);

// A number cell: a plain decimal with "." as the point, an optional sign and exponent; no
// grouping marks, no decimal comma, nothing non-finite.
std::optional<double> num(std::string_view cell);

// The day of a date cell's first ten characters read as "%Y-%m-%d" (a time after them unread).
std::optional<parsers::Date> row_date(std::string_view cell);

}  // namespace app::formats::finpension
