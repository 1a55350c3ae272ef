#pragma once
// Which fees belong to each trade of an owner's ledger, and whether each fee is already inside the
// amounts the trade row books. Statements book trading fees three ways: netted into the trade row
// (noted on the row as "feeAmt"/"feeCcy", `fee_eur` or "commission"/"commissionCurrency"; NETTED
// and NETTED_CONNECTORS say which brokers book so), as a EUR figure on a "degiro" trade, or as
// separate "cash" rows joined to their trade by order id (LINKED). Bad fee data is never reported:
// it counts as no fee. Pure functions over the rows handed in; no state, no locks.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace app::trade_fees {

using Json = nlohmann::ordered_json;

// A row as the caller reads it from `transactions` (source_id, external_id, broker, kind,
// quantity, amount, amount_eur, fee_eur, currency, raw: a map or the JSON text of one).
using Row = Json;

struct TradeFee {
  double amount = 0.0;       // the fee, above zero
  std::string currency;      // upper-case code of `amount`
  bool in_amount_eur = false;  // already inside the trade row's amount_eur
  bool in_amount = false;      // already inside the trade row's amount (its own currency)
  friend bool operator==(const TradeFee&, const TradeFee&) = default;
};

struct _Netted {
  std::string cross = "ignore";  // "ignore" or "outside"
  std::string sides = "both";    // "both", "buy" or "sell"
  friend bool operator==(const _Netted&, const _Netted&) = default;
};

const std::vector<std::pair<std::string, _Netted>>& NETTED();
const std::vector<std::pair<std::string, _Netted>>& NETTED_CONNECTORS();
const std::vector<std::string>& LINKED();

using FeeCandidate = std::pair<double, std::string>;
using TradeKey = std::pair<std::int64_t, std::string>;  // (source id, external id)

// The fees one trade row carries itself (at most two). A `quantity` that is neither a number nor
// the text of one throws std::invalid_argument.
std::vector<TradeFee> trade_fee(const Row& row);
// The separately booked fees, under the (source id, external id) of their one trade row.
std::map<TradeKey, std::vector<TradeFee>> linked_fees(const std::vector<Row>& trade_rows,
                                                     const std::vector<Row>& fee_rows);
bool is_fee_row(const Row& row);

std::vector<FeeCandidate> _row_fees(const Row& row, const Json& raw);
// |v| as a double; 0 for anything that is not one number (a boolean counts as 1 or 0).
double _num(const Json& v);
// The row's raw map (parsed from text when needed); anything unreadable gives an empty map.
Json _raw(const Row& row);

}  // namespace app::trade_fees
