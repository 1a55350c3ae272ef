#pragma once
// Identifiers of instruments: the ISIN check (pattern and Luhn check digit) and the one canonical
// code under which a crypto asset is booked, whatever code a statement, exchange or connection
// reports for it. Coin codes follow aliases ("XXBT" -> "XBT" -> "BTC"), codes that mean another
// asset at one venue (Kraken's "LUNA" is the old chain) and tickers that passed to a different
// asset on a switch day ("LUNA" before and after 2022-05-28). exchange_asset goes the other way:
// the ticker exchanges quote a canonical asset under and the half-open window of days whose
// prices belong to it.
//
// Everything here is a constant table built on first use and pure functions over it: safe to
// call from any thread without a lock.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/compat/regex.hpp"

namespace app::asset_ids {

using Day = std::chrono::year_month_day;

struct ExchangeAsset {
  std::string ticker;
  std::optional<Day> since;  // first day whose prices belong to the asset; none: from the start
  std::optional<Day> until;  // first day whose prices no longer belong to it; none: still trades
  bool operator==(const ExchangeAsset&) const = default;
};

struct Generation {
  Day switch_day;
  std::string old_code;  // canonical code of the asset that used the ticker before the switch day
  std::string new_code;  // canonical code of the asset that uses it from the switch day on
};

// Alternative code -> the code that replaces it (entries may chain).
const std::map<std::string, std::string>& ALIASES();
// Ticker -> its generation rows in ascending switch-day order.
const std::map<std::string, std::vector<Generation>>& GENERATIONS();
// (venue lower-cased, code upper-cased) -> code.
const std::map<std::pair<std::string, std::string>, std::string>& VENUE_CODES();
// The most code replacements one resolution makes.
inline constexpr std::size_t _MAX_HOPS = 6;

// "^[A-Z]{2}[A-Z0-9]{9}[0-9]$", compiled once.
const app::compat::regex::Regex& ISIN_RE();

// The canonical code of a coin code reported on `when` by `venue` (empty: no venue). The code is
// trimmed and upper-cased; a venue suffix after the first "." is kept, upper-cased, behind the
// resolved base. Empty text for an empty code or one that starts with ".".
std::string canonical(std::string_view code, Day when, std::string_view venue = {});

// The exchange ticker of a canonical code and its price window; none for an empty code and for a
// generation code ("QUICK#3") without a generation row.
std::optional<ExchangeAsset> exchange_asset(std::string_view code);

// The ISO 6166 check digit of `body` (letters count as 10..35, case-insensitive), as "0".."9".
// Throws std::invalid_argument for a character that is neither an ASCII letter nor a digit.
char isin_check_digit(std::string_view body);

// Whether the trimmed, upper-cased code is an ISIN with a correct check digit. Never throws.
bool valid_isin(std::string_view code);

// The resolution steps behind canonical(), exposed for the tables' tests.
std::string _resolve(std::string base, Day when, const std::string& venue);
std::optional<std::string> _generation(const std::string& base, Day when);

}  // namespace app::asset_ids
