#include "app/formats/investimental.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <stdexcept>
#include <unordered_map>

#include "app/compat/csv.hpp"
#include "app/compat/dates.hpp"
#include "app/compat/numbers.hpp"
#include "app/compat/regex.hpp"
#include "app/compat/text.hpp"
#include "app/formats/rows.hpp"

namespace app::formats::investimental {

namespace {

using parsers::Date;

constexpr std::string_view ADVICE =
    "Investimental export is a readable execution \u2014 the file is an order book and only its 'Fil' rows are "
    "trades; re-export it from Investimental unedited (Orders > Export) over a period in which something filled";

constexpr std::string_view FILL = "fil";
constexpr std::array<std::string_view, 3> ORDER_EVENTS{"new", "chg", "oot"};
constexpr std::string_view FALLBACK_CCY = "RON";
constexpr std::array<std::string_view, 8> REQUIRED{"Order ID", "Side",  "Symbol",      "Price",
                                                   "Volume",   "Value", "Update Type", "Update Time"};

const compat::regex::Regex& account_ccy_re() {
  static const compat::regex::Regex re(R"(\[([A-Za-z]{3})\]\s*$)");
  return re;
}

// The running state of one order: both without value until a row sets them.
struct Order {
  std::optional<double> volume;
  std::optional<double> fee;
};

std::string trimmed(const compat::csv::KeyedRow& row, std::string_view column) {
  return std::string(compat::text::strip_view(row.get(column)));
}

bool blank(const compat::csv::KeyedRow& row) {
  for (const auto& v : row.values())
    if (v && !compat::text::strip_view(*v).empty()) return false;
  return !row.rest().has_value();
}

// Rounded to six places; nullopt when the value (or its rounding) leaves the numbers.
std::optional<double> six_places(double x) {
  if (!std::isfinite(x)) return std::nullopt;
  try {
    const double r = compat::numbers::round(x, 6);
    return std::isfinite(r) ? std::optional<double>(r) : std::nullopt;
  } catch (const std::overflow_error&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<double> read_number(std::optional<std::string_view> cell) {
  const auto s = unquote(cell.value_or(std::string_view{}));
  if (s.empty()) return std::nullopt;
  return compat::numbers::parse_decimal(s);
}

std::optional<Date> read_date(std::string_view cell) {
  const auto s = unquote(cell);
  for (std::string_view layout : {"%Y-%m-%d %H:%M:%S", "%Y-%m-%d %H:%M", "%Y-%m-%d"})
    if (auto dt = compat::dates::strptime(s, layout)) return dt->date();
  return std::nullopt;
}

std::string account_currency(const std::optional<std::string>& found) {
  if (!found || found->empty()) return std::string(FALLBACK_CCY);
  return compat::text::upper(*found);
}

bool detect_investimental(std::string_view header_line) {
  if (delimiter(header_line) != ',') return false;
  const auto fields = header_fields(header_line);
  return std::all_of(REQUIRED.begin(), REQUIRED.end(), [&](std::string_view n) {
    return std::find(fields.begin(), fields.end(), n) != fields.end();
  });
}

std::vector<Transaction> parse_investimental(std::string_view text, std::string_view label) {
  compat::csv::DictReader reader(parsers::open_source(text));
  compat::csv::KeyedRow row;

  std::vector<Transaction> txs;
  std::unordered_map<std::string, Order> orders;
  std::map<std::string, std::size_t> order_events, unknown;
  std::size_t seen_rows = 0, bad_dates = 0, bad_fills = 0;
  std::optional<std::string> currency;

  while (parsers::next_capped(reader, row)) {
    if (blank(row)) continue;
    ++seen_rows;
    if (!currency) {
      const auto name = trimmed(row, "Account Name");
      if (auto m = account_ccy_re().search(name)) currency = compat::text::upper(m->group(1));
    }

    const auto update = trimmed(row, "Update Type");
    const auto key = compat::text::lower(update);
    auto order_id = trimmed(row, "Order ID");
    if (order_id.empty()) order_id = trimmed(row, "Order Number");
    const auto volume = read_number(row.get("Volume"));
    const auto value = read_number(row.get("Value"));
    const auto fee = read_number(row.get("Fee"));
    const auto price = read_number(row.get("Price"));
    const auto status = trimmed(row, "Status");
    Order* state = order_id.empty() ? nullptr : &orders[order_id];

    if (key != FILL) {
      if (std::find(ORDER_EVENTS.begin(), ORDER_EVENTS.end(), key) != ORDER_EVENTS.end()) {
        ++order_events[update];
      } else {
        ++unknown["Update Type " + (update.empty() ? std::string("(blank)") : update)];
      }
      if (state) {
        if (volume) state->volume = volume;
        if (fee) state->fee = fee;
      }
      continue;
    }

    const auto prev_volume = state ? state->volume : std::nullopt;
    const auto prev_fee = state ? state->fee : std::nullopt;
    const bool closed = (value && *value == 0.0) || compat::text::lower(status) == "inactive";
    std::optional<double> quantity;
    if (closed) {
      quantity = prev_volume ? prev_volume : volume;
    } else if (prev_volume && volume) {
      quantity = *prev_volume - *volume;
    }
    std::optional<double> fill_fee;
    if (prev_fee) {
      if (closed) {
        fill_fee = prev_fee;
      } else if (fee) {
        fill_fee = *prev_fee - *fee;
      }
      if (fill_fee && *fill_fee <= 0.0) fill_fee.reset();
    }
    // The order moves on before the fill is judged, so a skipped fill still counts for the next.
    if (state) {
      if (closed) {
        state->volume = 0.0;
        state->fee = 0.0;
      } else {
        if (volume) state->volume = volume;
        if (fee) state->fee = fee;
      }
    }

    const auto side = trimmed(row, "Side");
    const auto side_key = compat::text::lower(side);
    const double sign = side_key == "buy" ? 1.0 : side_key == "sell" ? -1.0 : 0.0;
    if (sign == 0.0) {
      ++unknown["Side " + (side.empty() ? std::string("(blank)") : side)];
      continue;
    }
    const auto when = read_date(row.get("Update Time"));
    if (!when) {
      ++bad_dates;
      continue;
    }
    const auto symbol = trimmed(row, "Symbol");
    if (!quantity || *quantity <= 0.0 || !price || symbol.empty()) {
      ++bad_fills;
      continue;
    }
    // Differences and products of finite cells can leave the numbers; such a fill is unreadable.
    const auto gross = six_places(*quantity * *price);
    const auto amount = gross ? six_places(-sign * *gross - fill_fee.value_or(0.0)) : std::nullopt;
    const auto fee_amt = fill_fee ? six_places(*fill_fee) : std::nullopt;
    if (!std::isfinite(*quantity) || !amount || (fill_fee && !fee_amt)) {
      ++bad_fills;
      continue;
    }

    auto raw = nlohmann::ordered_json::object();
    raw["updateType"] = update;
    raw["orderId"] = order_id;
    raw["side"] = side;
    raw["symbol"] = symbol;
    raw["updateTime"] = trimmed(row, "Update Time");
    for (auto [column, k] : {std::pair{"Order Number", "orderNumber"}, {"Exchange", "exchange"}, {"Market", "market"},
                             {"Status", "status"}, {"Last Trade ID", "tradeId"}, {"Last Trade Ticket", "tradeTicket"}}) {
      const auto v = trimmed(row, column);
      if (!v.empty() && v != "0") raw[k] = v;
    }
    if (fee_amt) {
      raw["feeAmt"] = *fee_amt;
      raw["feeCcy"] = nullptr;  // the account currency, settled once the whole file is read
    }

    Transaction t;
    t.date = *when;
    t.source = std::string(label);
    t.broker = "investimental";
    t.kind = "trade";
    t.instrument_key = symbol;
    t.name = symbol;
    t.quantity = sign * *quantity;
    t.amount = amount;
    t.price = price;
    t.raw = std::move(raw);
    txs.push_back(std::move(t));
  }

  const auto resolved = account_currency(currency);
  for (auto& t : txs) {
    t.currency = resolved;
    if (t.raw.contains("feeCcy")) t.raw["feeCcy"] = resolved;
  }
  SkipRecord skips;
  skips.count("dates", bad_dates).tally("types", unknown).tally("orderEvents", order_events).count("fills", bad_fills);
  return finish_statement(std::move(txs), seen_rows, ADVICE, skips);
}

namespace {

std::vector<Transaction> read_investimental(std::string_view text, std::string_view label, const ParserOptions&) {
  return parse_investimental(text, label);
}

struct Investimental : CsvFormat {
  Investimental() {
    id = "investimental";
    label = "Investimental";
    parser = &read_investimental;
  }
  bool detect(std::string_view line) const override { return detect_investimental(line); }
};

}  // namespace

void register_formats(Registry& into) { into.register_format<Investimental>(); }

}  // namespace app::formats::investimental
