#pragma once
// Binance trade-history exports: one row per executed trade, each quantity written with its
// asset code ("0.5BTC", "10000 USDT"). A trade becomes its base leg, its quote leg and its fee;
// crypto assets are "trade" records on crypto keys, the fiat currencies are "cash" records, and
// the stable coins are priced at 1.0 USD. The time is read from "Date(UTC)" or "Time", with a
// four- or two-digit year. Unreadable rows are skipped; a history whose rows hold data but none
// of which reads is refused with ImportRefused.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/parsers/transaction.hpp"

namespace app::parsers {

// Whether a header line is a trade history's (it names "Pair" and "Executed").
bool detect_binance(std::string_view header_line);

// One quantity-and-asset cell: digits with "." and "," (commas are thousands separators), optional
// white space, then an asset code of capital letters and digits (possibly empty). (none, "") when
// the cell does not read.
std::pair<std::optional<double>, std::string> qty_asset(std::string_view cell);

// The records of a trade history, sorted by date (within a trade: base, quote, fee), with
// opening rows for coins given up before they arrive.
std::vector<Transaction> parse_binance(std::string_view text, std::string_view label = "binance");

std::vector<Transaction> read_binance(std::string_view text, std::string_view label, const ParserOptions& options);

}  // namespace app::parsers
