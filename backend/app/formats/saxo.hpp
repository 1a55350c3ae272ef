#pragma once
// The transactions report Saxo Bank's trading platform exports as CSV. A row's type says what kind
// of booking it is (trade, corporate action, cash amount) and its event describes it in words, in
// one of several languages: a trade as side, quantity, "@" and price; otherwise a dividend,
// deposit, commission or interest text. Trade, dividend and cash rows become import records; rows
// that cannot be used are counted by reason on the first record, and a file of which no row could
// be read is refused.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/formats/base.hpp"

namespace app::formats::saxo {

// Registers the "saxo" format.
void register_formats(Registry& into);

// Whether a header line is that of a Saxo transactions report.
bool detect(std::string_view first_line);

// The records of one report, sorted by day (records of one day in file order). Throws
// std::invalid_argument when rows with data were read and none gave a record.
std::vector<Transaction> parse_saxo(std::string_view text, std::string_view label = "saxo");

// The module's cell readers, open to the tests.
namespace detail {

// A number with "," or "." as decimal mark (with both, the later one); exponents allowed, NaN and
// infinities not.
std::optional<double> sx_float(std::optional<std::string_view> value);
// A day written day first, with a month number or a month abbreviation in one of several
// languages, or year first; no time of day.
std::optional<parsers::Date> row_date(std::optional<std::string_view> text);

struct TradeEvent {
  double sign = 0.0;
  double quantity = 0.0;  // positive
  double price = 0.0;
  std::string currency;   // upper case; empty when the event names none
};
// Side, quantity, price and price currency of a trade event ("Buy 10 @ 12.5 USD"). A quantity or
// price with two plausible readings ("1,000") is settled against the row's amount; nothing when
// it cannot be, or when the event is no trade.
std::optional<TradeEvent> event_trade(std::string_view event, std::optional<double> amount);

}  // namespace detail

}  // namespace app::formats::saxo
