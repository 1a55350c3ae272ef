#pragma once
// The Coinbase exchange's transaction-history CSV, including the type words of its advanced and
// pro trading and the alternative names four of its columns go by. A buy or sell is one trade
// record carrying its own cash amount ("movesCash"); fiat deposits and withdrawals are cash
// records; a conversion becomes one or two records depending on what its note says was
// received. Coins spent before the export shows them arriving get opening records. Rows with an
// unreadable day, an unknown type or no asset are counted in "importSkips"; an export that made
// no record while some of its days were unreadable is refused.
#include <optional>
#include <string_view>
#include <vector>

#include "app/formats/base.hpp"

namespace app::formats::coinbase {

using parsers::Date;

// Registers the format "coinbase".
void register_formats(Registry& into);

// A comma-separated header naming "Transaction Type" and "Quantity Transacted".
bool detect(std::string_view first_line);

std::vector<Transaction> parse_coinbase(std::string_view text, std::string_view label = "coinbase");

// A money or quantity cell: everything but digits, ".", "," and "-" is dropped (symbols, codes,
// brackets), except an exponent marker that follows a digit and leads to digits; where both
// marks occur the later one is the decimal mark; commas alone group thousands when every group
// after the first has three digits and the first is not a lone "0", else they are decimal marks.
// None for text that does not read, and for any value that is not finite.
std::optional<double> money(std::string_view cell);

// The currency of the first currency symbol in the cells, in order ("" when there is none).
std::string glyph_currency(std::initializer_list<std::string_view> cells);

}  // namespace app::formats::coinbase
