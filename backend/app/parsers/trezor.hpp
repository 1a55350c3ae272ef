#pragma once
// Trezor Suite wallet exports: one row per wallet transaction, separated by ";" or ",". A wallet
// only moves coins, so each kept row is a "trade" record that changes the coin's quantity with no
// price or money amount: received coins come in, sent coins and fees paid in the moved coin go
// out. Unreadable rows are skipped silently, as is a row whose amount and fee add up beyond the
// finite numbers; a file is never refused.
#include <string_view>
#include <vector>

#include "app/parsers/transaction.hpp"

namespace app::parsers {

// Whether a header line is a Trezor Suite export's (it names "Amount unit" and "Timestamp").
bool detect_trezor(std::string_view header_line);

// The records of an export, sorted by date, with opening rows for coins sent before they arrive.
std::vector<Transaction> parse_trezor(std::string_view text, std::string_view label = "trezor");

std::vector<Transaction> read_trezor(std::string_view text, std::string_view label, const ParserOptions& options);

}  // namespace app::parsers
