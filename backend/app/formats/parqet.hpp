#pragma once
// Parqet tracker exports: a semicolon-separated file with lower-case column names, one portfolio
// activity per line, German or plain decimal numbers and German or ISO days. Buys and sells become
// trades, dividends dividend records, deposits, withdrawals and interest cash records; the taxes
// and fees of a trade or dividend are folded into its own amount. Coins are keyed by their
// canonical code. Lines that cannot be read are left out and counted by reason in the skip record
// of the earliest record; a trade line without a readable amount or share count is one of them
// ("units"), never a buy for nothing. Interest keeps the sign the file gives it.
#include <optional>
#include <string_view>
#include <vector>

#include "app/formats/base.hpp"

namespace app::formats::parqet {

struct Parqet : CsvFormat {
  Parqet();
  // A ";" header naming "realizedgains", "avgholdingperiod" and "holdingname", as written.
  bool detect(std::string_view first_line) const override;
};

void register_formats(Registry& into);

// The records of an export, sorted by day (file order within a day). Throws std::invalid_argument
// with the owner's message when rows were counted and none could be read.
std::vector<Transaction> parse_parqet(std::string_view text, std::string_view label = "parqet");

// A number cell: "1.250,75" and "1,250.75" (the later mark is the decimal one), "12,5", "1.250"
// (a lone point is decimal), an exponent; nothing for blanks inside or non-finite values.
std::optional<double> de_float(std::string_view cell);

// The row's day: the "date" cell as "%d.%m.%Y", else the first ten characters of "datetime" as
// "%Y-%m-%d" (the time and zone after them unread).
std::optional<parsers::Date> row_date(std::string_view date_cell, std::string_view datetime_cell);

}  // namespace app::formats::parqet
