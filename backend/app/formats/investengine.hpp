#pragma once
// InvestEngine transaction export: day-first dates with a time ("23/12/24 15:18:12"), money with
// a currency glyph ("£1,234.50", pounds assumed without one) and the security name and its ISIN
// in one "Security / ISIN" column. Trades, dividends and cash movements (deposits, withdrawals,
// interest, fees).
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/formats/base.hpp"

namespace app::formats::investengine {

// Whether a comma-separated header names "Security / ISIN", "Trade Date/Time" and "Total Trade
// Value".
bool detect_investengine(std::string_view header_line);

// The records of an export, by date; std::invalid_argument when rows were present but none read.
std::vector<Transaction> parse_investengine(std::string_view text, std::string_view label = "investengine");

// (role, sign) of a Transaction Type: the type table, else sell words, else buy words.
std::optional<std::pair<std::string, double>> read_direction(std::string_view type);

// "%d/%m/%y" or "%d/%m/%Y" on the first word, else an ISO day in the first ten characters.
std::optional<parsers::Date> read_date(std::string_view cell);

// (currency code, assumed): the first glyph of the first cell that has one decides; a cell with
// other non-numeric text leaves it unresolved (""); plain numbers assume pounds.
std::pair<std::string, bool> read_currency(std::initializer_list<std::string_view> cells);

// Money with glyphs, grouping, letters and brackets dropped; a leading "-" is the only negative.
// Words for infinity or not-a-number and values beyond the double range give nothing.
std::optional<double> read_money(std::string_view cell);

// (name, ISIN) of a "Security / ISIN" cell; an empty ISIN when it holds no code.
std::pair<std::string, std::string> read_security(std::string_view cell);

// The text without a trailing "ISIN" marker word (and the separators before it).
std::string strip_trailing_marker(std::string_view text);

void register_formats(Registry& into);

}  // namespace app::formats::investengine
