#pragma once
// The import record every statement reader, connection reader and the AI import produce, the
// refusal a reader raises for a file it recognises but cannot import, the per-format parser
// options read from a stored source, and the currency tables the crypto-exchange readers share.
//
// A parse call owns the records it builds until it returns them; nothing here keeps state.
#include <array>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/compat/dates.hpp"

namespace app::parsers {

using Date = compat::dates::Date;

// One movement of an account as a statement tells it. `kind` is "trade", "dividend" or "cash";
// everything else a row is (deposit, income, fee, transfer, corporate action, synthetic opening)
// is told by flags in `raw`. Amounts are signed from the account's side; `quantity` is positive
// when units come in. `currency` is absent together with `amount`.
struct Transaction {
  Date date{};
  std::string source;
  std::string broker;
  std::string kind;
  std::string instrument_key;  // ISIN, ticker, "XC:"+coin, "MANUAL:"+id; empty on cash rows
  std::string name;
  double quantity = 0.0;
  std::optional<double> amount_eur;
  std::optional<double> amount;
  std::optional<std::string> currency;
  std::optional<double> price;
  std::optional<double> fee_eur;
  // Flags and the statement's own cells; stored by the ledger as JSON text.
  nlohmann::ordered_json raw = nlohmann::ordered_json::object();

  // Field-wise; `raw` compares as a mapping (key order does not count).
  friend bool operator==(const Transaction& a, const Transaction& b);
};

// A JSON value compared the way decoded mappings compare: objects regardless of key order.
bool json_equal(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b);

// Refusal of a recognised file that cannot be imported; its message is shown to the user as is.
class ImportRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Option name -> trimmed, non-empty text value.
using ParserOptions = std::map<std::string, std::string>;

// The named options out of a source's stored options (JSON text, or a decoded value; a JSON
// string value is decoded as text). Never throws for malformed stored options: undecodable
// text, a value that is not an object, and members that are not non-blank text give nothing.
ParserOptions options_from(const std::vector<std::string>* keys, const nlohmann::ordered_json* options);
ParserOptions options_from(const std::vector<std::string>& keys, std::string_view options_text);

// Stable coins counted as US dollars, and the fiat currencies the Binance readers book as cash.
inline constexpr std::array<std::string_view, 2> STABLE_USD{"USDT", "USDC"};
inline constexpr std::array<std::string_view, 4> BINANCE_FIAT{"GBP", "EUR", "USD", "CZK"};

template <std::size_t N>
constexpr bool in_set(const std::array<std::string_view, N>& set, std::string_view code) noexcept {
  for (auto c : set)
    if (c == code) return true;
  return false;
}

}  // namespace app::parsers
