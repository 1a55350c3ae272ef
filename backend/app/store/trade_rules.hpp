#pragma once
// The owner's tax and trade rules (settings key "tradeRules"): the record's keys, defaults,
// accepted values and ranges, and the cleaning that turns any stored or submitted object into a
// complete, valid record. Two rules are money limits (amount and currency), also read from their
// older stored form of a bare number of Czech korunas.
#include <string>
#include <utility>
#include <vector>

#include "app/store/foundation.hpp"

namespace app::store {

const Json& DEFAULT_TRADE_RULES();
const std::vector<std::string>& PAIRING_MODES();  // "fifo", "optimize", "optimizeYearly"
const std::vector<std::string>& FX_METHODS();     // "market", "cnb", "unified"

struct TradeLimitKey {
  std::string key;
  std::string legacy;
  double hi;
};
const std::vector<TradeLimitKey>& TRADE_LIMIT_KEYS();

// The running owner's cleaned rules; a new record on every call.
Json trade_rules();

// The complete cleaned record (ten keys in a fixed order). Throws std::invalid_argument when `r`
// is not an object.
Json _clamped_trade_rules(const Json& r);

// One cleaned money limit {amount, currency}.
Json _clamped_money(const Json& raw, const Json& legacy, double hi, const Json& default_limit);

// (amount, currency) of "smallSaleLimit" or "exemptGainsCap" of a cleaned or stored rules object;
// std::out_of_range for any other key.
std::pair<double, std::string> limit_amount(const Json& rules, const std::string& key);

// Whether `text` is an ISO 8601 calendar or week date (YYYY-MM-DD, YYYYMMDD, YYYY-Www[-D],
// YYYYWww[D]) of a day that exists.
bool is_iso_date(std::string_view text);

}  // namespace app::store
