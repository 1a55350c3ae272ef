#pragma once
// Kraken ledger exports: one row per balance change of one asset; the legs of a trade are
// separate rows sharing a reference id ("refid"). Legs are paired to value the coin leg in the
// money leg's currency, fiat legs are cash movements, USD stable coins count as US dollars, and
// staking rewards are flagged. Unreadable rows are passed over, and so is a row whose balance
// change after the fee, or whose paired price, lies beyond the finite numbers; a file is never
// refused.
#include <string>
#include <string_view>
#include <vector>

#include "app/parsers/transaction.hpp"

namespace app::parsers {

// Kraken's legacy four-letter code for an asset ("XXBT", "ZEUR") replaced by the short code it
// stands for ("XBT", "EUR"; Kraken's own short codes are kept, XBT is not made BTC). Only the part
// before the first "." is looked up; the dot and what follows stay as they came ("ZEUR.HOLD" gives
// "EUR.HOLD"). Any other code comes back unchanged.
std::string kraken_asset(std::string_view code);

// How cash-like a subclass is ("fiat" 0, "stable_coin" 1, anything else 2): of a trade's two
// legs, the lower rank is the money the other is priced in.
int kraken_rank(std::string_view subclass);

// Whether a header line is a Kraken ledger's (it names both "txid" and "refid").
bool detect_kraken(std::string_view header_line);

// The records of a ledger, sorted by date (file order within a day). No opening rows.
std::vector<Transaction> parse_kraken(std::string_view text, std::string_view label = "kraken");

// parse_kraken behind the common reader signature (the format takes no options).
std::vector<Transaction> read_kraken(std::string_view text, std::string_view label, const ParserOptions& options);

}  // namespace app::parsers
