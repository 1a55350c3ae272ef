#pragma once
// Revolut stock statements: buys, sells, splits, dividends, cash top-ups and withdrawals, moves
// between the owner's accounts and fees, one row each. Money cells carry their currency as a code
// or a symbol, and numbers come with a decimal point or a decimal comma depending on the export's
// locale; a number that reads differently in the two ("1,234") is never guessed, its row is
// counted instead. The ledger also uses this reader for stored sources of no known kind.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/parsers/numbers.hpp"
#include "app/parsers/transaction.hpp"

namespace app::parsers {

// The records of a statement, sorted by day (file order within a day). Throws
// std::invalid_argument when every dated row had an unreadable date or number.
std::vector<Transaction> parse_revolut(std::string_view text, std::string_view label = "revolut");

// parse_revolut behind the common reader signature (the format takes no options).
std::vector<Transaction> read_revolut(std::string_view text, std::string_view label, const ParserOptions& options);

// A money cell: its number (or none, or ambiguous) and the currency it names, if any
// ("USD 1,234.56" -> 1234.56 and USD; "€1.234,56" -> 1234.56 and EUR; "$5" names none).
// A cell that holds more than a code, a currency sign and a number ("USD 1e308") is `unreadable`:
// its number is none, and its row is counted, never read from the digits left in it.
struct RevolutMoney {
  MixedFloat number;
  std::optional<std::string> currency;
  bool unreadable = false;
};
RevolutMoney revolut_money(std::string_view value);

}  // namespace app::parsers
