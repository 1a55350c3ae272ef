#pragma once
// eToro account activity: the "Account Activity" sheet of the account statement saved as CSV,
// one account event in US dollars per row. Opens and closes of stocks, ETFs and crypto assets
// are trades, their dividends dividends; positions of any other asset type (derivatives), money
// movements, fees, taxes, refunds and interest are cash records carrying the signed amount.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/formats/base.hpp"

namespace app::formats::etoro {

// Whether a header line names "asset type", "realized equity change" and "position id" (any case).
bool detect_etoro(std::string_view header_line);

// The records of an activity sheet, by date; std::invalid_argument when no row could be read.
std::vector<Transaction> parse_etoro(std::string_view text, std::string_view label = "etoro");

// A number cell: "(12.50)" negative, the rightmost of "," and "." the decimal mark, a lone
// comma decimal; blanks ("", "-", "--", "n/a") and anything else give nothing, as do words for
// infinity or not-a-number and values beyond the double range.
std::optional<double> read_number(std::optional<std::string_view> cell);

// A date cell, day first: "%d/%m/%Y", "%Y-%m-%d", "%d-%m-%Y", "%d.%m.%Y" on the first word
// before any "T".
std::optional<parsers::Date> read_date(std::optional<std::string_view> cell);

// (symbol, quote currency) of details such as "AAPL/USD", upper-cased; both empty otherwise.
std::pair<std::string, std::string> read_pair(std::string_view details);

// "CRYPTO", "STOCK" or "" for an asset-type text.
std::string asset_class(std::string_view asset_type);

void register_formats(Registry& into);

}  // namespace app::formats::etoro
