#pragma once
// The transaction list ("Transaktioner") of the Swedish broker Avanza: a semicolon-separated
// export with Swedish column names, decimal commas and Swedish type words. Buys and sells,
// dividends and the foreign tax withheld from them, deposits and withdrawals, interest,
// preliminary tax and miscellaneous entries become import records; rows that cannot be used are
// counted by reason on the first record, and a file of which no row could be read is refused.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/formats/base.hpp"

namespace app::formats::avanza {

// Registers the "avanza" format.
void register_formats(Registry& into);

// Whether a header line is that of an Avanza transactions export.
bool detect(std::string_view first_line);

// The records of one export, sorted by day (records of one day in file order). Throws
// std::invalid_argument when rows with data were read and none gave a record.
std::vector<Transaction> parse_avanza(std::string_view text, std::string_view label = "avanza");

// The module's cell readers, open to the tests.
namespace detail {

// A number with a decimal comma or point, digit groups split by spaces or no-break spaces.
std::optional<double> num(std::optional<std::string_view> value);
// An ISO 8601 day (date-time within the first ten characters) or day.month.year.
std::optional<parsers::Date> date(std::optional<std::string_view> value);
// The fee column's cleaned name ("" when none) and the fee's currency.
std::pair<std::string, std::string> fee_column(const std::optional<std::vector<std::string>>& fieldnames);
// The fee in euros (negative) or nothing, the fee then kept in raw as "feeAmt"/"feeCcy".
std::optional<double> stamp_fee(nlohmann::ordered_json& raw, std::optional<double> fee, std::string_view ccy);
// The price per share in the transaction currency.
std::optional<double> share_price(nlohmann::ordered_json& raw, std::optional<double> kurs, std::optional<double> fx,
                                  std::string_view ccy, std::string_view instr_ccy, double amount, double fee,
                                  std::string_view fee_ccy, double sign, std::optional<double> qty);

// What a miscellaneous ("Övrigt") row becomes.
struct Other {
  std::string kind;
  double quantity = 0.0;
  double amount = 0.0;
  std::optional<double> price;
  std::string instrument_key;
  std::string name;
};
std::optional<Other> other_row(nlohmann::ordered_json& raw, std::string_view isin, std::optional<double> signed_qty,
                               std::optional<double> value, std::string_view desc);

}  // namespace detail

}  // namespace app::formats::avanza
