#include "app/parsers/trezor.hpp"

#include <chrono>
#include <cmath>
#include <string>

#include "app/compat/csv.hpp"
#include "app/compat/dates.hpp"
#include "app/compat/numbers.hpp"
#include "app/compat/text.hpp"
#include "app/parsers/common.hpp"
#include "app/parsers/opening.hpp"

namespace app::parsers {

namespace {

// Quantities this close to zero move nothing.
constexpr double ZERO = 1e-12;

// The UTC day of a moment given in epoch seconds (digits only); none beyond the calendar's years.
std::optional<Date> utc_day(std::string_view digits) {
  // Years 1 to 9999 need at most 12 digits of seconds; more cannot be a day we can hold.
  std::size_t lead = digits.find_first_not_of('0');
  if (lead == std::string_view::npos) lead = digits.size();
  if (digits.size() - lead > 12) return std::nullopt;
  long long secs = 0;
  for (char c : digits.substr(lead)) secs = secs * 10 + (c - '0');
  const std::chrono::sys_days day{std::chrono::floor<std::chrono::days>(std::chrono::sys_seconds{std::chrono::seconds{secs}})};
  const Date d{day};
  if (d.year() > std::chrono::year{9999}) return std::nullopt;
  return d;
}

std::optional<Date> row_day(std::string_view ts, std::string_view date_text) {
  if (!ts.empty() && ts.find_first_not_of("0123456789") == std::string_view::npos) return utc_day(ts);
  if (date_text.find('/') != std::string_view::npos) {
    auto dt = compat::dates::strptime(date_text, "%d/%m/%Y");
    if (!dt) return std::nullopt;
    return dt->date();
  }
  return compat::dates::parse_iso_date(compat::text::prefix(date_text, 10));
}

// |cell| with "," read as the decimal point; an empty cell is 0.
std::optional<double> magnitude(std::string_view cell) {
  std::string s = cell.empty() ? std::string("0") : std::string(cell);
  for (auto& c : s)
    if (c == ',') c = '.';
  auto v = compat::numbers::parse_decimal(s);
  if (!v) return std::nullopt;
  return std::abs(*v);
}

}  // namespace

bool detect_trezor(std::string_view header_line) {
  return header_line.find("Amount unit") != std::string_view::npos &&
         header_line.find("Timestamp") != std::string_view::npos;
}

std::vector<Transaction> parse_trezor(std::string_view text, std::string_view label) {
  const auto body = open_source(text);
  compat::csv::Dialect dialect;
  dialect.delimiter = compat::csv::header_delimiter(compat::csv::first_line(body), /*semicolon_on_tie=*/true);
  compat::csv::DictReader reader(body, dialect);
  compat::csv::KeyedRow row;
  std::vector<Transaction> out;
  while (next_capped(reader, row)) {
    const std::string typ = strip_upper(row.get("Type"));
    if (typ != "RECV" && typ != "SENT" && typ != "SELF") continue;
    const std::string coin = strip_upper(row.get("Amount unit"));
    const auto day = row_day(compat::text::strip_view(row.get("Timestamp")),
                             compat::text::strip_view(row.get("Date")));
    if (!day) continue;
    const auto amount = magnitude(row.get("Amount"));
    const auto fee = magnitude(row.get("Fee"));
    if (!amount || !fee) continue;
    const auto unit_cell = row.get("Fee unit");
    std::string fee_unit = strip_upper(unit_cell.empty() ? std::string_view(coin) : unit_cell);
    if (fee_unit.empty()) fee_unit = coin;
    // A fee paid in another coin (a token sent, the network coin paying) is not booked at all.
    const double own_fee = fee_unit == coin ? *fee : 0.0;
    double qty = 0.0;
    if (typ == "RECV") qty = *amount;
    else if (typ == "SENT") qty = -*amount - own_fee;
    else qty = -own_fee;
    // An amount and fee near the top of the number range can add up past it.
    if (coin.empty() || !std::isfinite(qty) || std::abs(qty) < ZERO) continue;
    Transaction t;
    t.date = *day;
    t.source = std::string(label);
    t.broker = "trezor";
    t.kind = "trade";
    t.instrument_key = xc_key(coin, *day, "trezor");
    t.name = coin;
    t.quantity = qty;
    out.push_back(std::move(t));
  }
  sort_by_date(out);
  return with_opening_balances(std::move(out), label, "trezor");
}

std::vector<Transaction> read_trezor(std::string_view text, std::string_view label, const ParserOptions&) {
  return claimed(parse_trezor(text, label), "Trezor");
}

}  // namespace app::parsers
