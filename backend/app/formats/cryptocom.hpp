#pragma once
// The Crypto.com App's transaction history CSV. Fiat moves become cash records and coin moves
// trade records, priced from the conversion they belong to when its other side is fiat or a
// stable coin; the two rows in which the App writes one swap (a debited and a credited leg with
// the same timestamp text) are paired into one conversion; moves between the App's own wallets
// make no record and are only counted ("nettedMoves"), as are kinds the format does not know
// ("unknownKinds"). Rows whose day or amount cannot be read are counted in "importSkips"; a
// history none of whose rows could be read is refused, and so is a file without the kind and
// amount columns.
#include <optional>
#include <string_view>
#include <vector>

#include "app/formats/base.hpp"

namespace app::formats::cryptocom {

using parsers::Date;

// Registers the format "cryptocom".
void register_formats(Registry& into);

// A header naming "Transaction Kind" and "Timestamp (UTC)".
bool detect(std::string_view first_line);

std::vector<Transaction> parse_cryptocom(std::string_view text, std::string_view label = "cryptocom");

// A plain decimal cell (sign, point, exponent); none for anything else and for values that are
// not finite.
std::optional<double> number(std::string_view cell);

}  // namespace app::formats::cryptocom
