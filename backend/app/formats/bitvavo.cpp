#include "app/formats/bitvavo.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "app/compat/numbers.hpp"
#include "app/compat/text.hpp"
#include "app/formats/rows.hpp"
#include "app/parsers/opening.hpp"

namespace app::formats::bitvavo {

namespace {

using crypto_cells::cell;
using json = nlohmann::ordered_json;

constexpr std::string_view BROKER = "bitvavo";

bool done(std::string_view status_lower) { return status_lower == "completed" || status_lower == "distributed"; }

bool fiat(std::string_view code) { return code == "EUR" || code == "USD" || code == "GBP" || code == "CHF"; }

struct Kept {
  Date day;
  std::string time;
  std::string type;
  std::string currency;
  double amount;
  compat::csv::Row row;
};

// The fee in EUR (negative), or none; a fee in another currency or a coin goes into `raw`.
std::optional<double> stamp_fee(json& raw, std::string_view ccy, std::optional<double> amount) {
  if (!amount || *amount == 0.0) return std::nullopt;
  const double a = std::abs(*amount);
  if (ccy == "EUR") return -a;
  if (fiat(ccy)) {
    raw["feeAmt"] = a;
    raw["feeCcy"] = std::string(ccy);
  } else if (!ccy.empty()) {
    raw["feeQty"] = a;
    raw["feeAsset"] = std::string(ccy);
  }
  return std::nullopt;
}

struct Bitvavo : CsvFormat {
  Bitvavo() {
    id = "bitvavo";
    label = "Bitvavo";
    parser = [](std::string_view text, std::string_view label, const ParserOptions&) {
      return parse_bitvavo(text, label);
    };
  }
  bool detect(std::string_view line) const override { return bitvavo::detect(line); }
};

}  // namespace

void register_formats(Registry& into) { into.register_format<Bitvavo>(); }

bool detect(std::string_view first_line) {
  const auto names = header_fields(first_line);
  const auto has = [&](std::string_view n) { return std::find(names.begin(), names.end(), n) != names.end(); };
  return has("Quote Price") && has("Timezone") && has("Received / Paid Amount");
}

std::optional<double> number(std::string_view text) {
  const auto s = compat::text::strip_view(text);
  if (s.empty()) return std::nullopt;
  return compat::numbers::parse_decimal(s);
}

std::vector<Transaction> parse_bitvavo(std::string_view text, std::string_view label) {
  crypto_cells::Table table(parsers::open_source(text), ',');
  const auto col = [&](std::string_view n) { return table.column(n); };
  const auto c_type = col("Type"), c_status = col("Status"), c_date = col("Date"), c_time = col("Time"),
             c_tz = col("Timezone"), c_ccy = col("Currency"), c_amount = col("Amount"),
             c_qccy = col("Quote Currency"), c_qprice = col("Quote Price"), c_pccy = col("Received / Paid Currency"),
             c_pamount = col("Received / Paid Amount"), c_fccy = col("Fee currency"), c_famount = col("Fee amount"),
             c_txid = col("Transaction ID");
  const auto strip = [](std::string_view s) { return compat::text::strip_view(s); };
  const auto code = [&](const compat::csv::Row& r, std::optional<std::size_t> c) {
    return crypto_cells::upper(strip(cell(r, c)));
  };

  std::size_t seen_rows = 0;
  std::int64_t bad_dates = 0;
  crypto_cells::Tally unknown, unfinished;
  std::vector<Kept> kept;

  compat::csv::Row row;
  while (table.next(row)) {
    std::string type = crypto_cells::strip_lower(cell(row, c_type));
    if (type.empty()) continue;
    ++seen_rows;
    const auto status = strip(cell(row, c_status));
    if (!status.empty() && !done(crypto_cells::lower(status))) {
      ++unfinished[std::string(status)];
      continue;
    }
    const auto day = compat::dates::parse_iso_date(compat::text::prefix(strip(cell(row, c_date)), 10));
    if (!day) {
      ++bad_dates;
      continue;
    }
    std::string currency = code(row, c_ccy);
    const auto amount = number(cell(row, c_amount));
    if (currency.empty() || !amount) {
      ++unknown[type];
      continue;
    }
    kept.push_back(Kept{*day, std::string(strip(cell(row, c_time))), std::move(type), std::move(currency), *amount,
                        std::move(row)});
    row = {};
  }
  // Events of one day in the order of their time of day, as text; equal stamps keep file order.
  std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
    if (a.day != b.day) return a.day < b.day;
    return a.time < b.time;
  });

  std::vector<Transaction> out;
  out.reserve(kept.size());
  const auto record = [&](const Kept& k, std::string kind) {
    Transaction t;
    t.date = k.day;
    t.source = std::string(label);
    t.broker = std::string(BROKER);
    t.kind = std::move(kind);
    return t;
  };
  const auto coin = [&](const Kept& k, std::string_view c, double qty) {
    Transaction t = record(k, "trade");
    t.instrument_key = parsers::xc_key(c, k.day, BROKER);
    t.name = std::string(c);
    t.quantity = qty;
    return t;
  };

  for (auto& k : kept) {
    const auto& r = k.row;
    json raw = json::object();
    raw["type"] = k.type;
    if (const auto s = strip(cell(r, c_status)); !s.empty()) raw["status"] = std::string(s);
    if (const auto s = strip(cell(r, c_tz)); !s.empty()) raw["tz"] = std::string(s);
    if (const auto s = strip(cell(r, c_txid)); !s.empty()) raw["txid"] = std::string(s);
    const auto fee = stamp_fee(raw, code(r, c_fccy), number(cell(r, c_famount)));
    const double a = std::abs(k.amount);

    if (k.type == "buy" || k.type == "sell") {
      const double sign = k.type == "buy" ? 1.0 : -1.0;
      const std::string paid = code(r, c_pccy);
      std::optional<double> pay;
      if (auto p = number(cell(r, c_pamount))) pay = -sign * std::abs(*p);
      std::string quote = code(r, c_qccy);
      if (quote.empty()) quote = paid;
      Transaction t = coin(k, k.currency, sign * a);
      t.fee_eur = fee;
      if (fiat(paid) && pay) {
        t.amount = pay;
        t.currency = paid;
        if (quote == paid) t.price = number(cell(r, c_qprice));
        t.raw = std::move(raw);
        Transaction cash = record(k, "cash");
        cash.name = paid;
        cash.amount = pay;
        cash.currency = paid;
        cash.raw = json::object({{"type", k.type}});
        out.push_back(std::move(t));
        out.push_back(std::move(cash));
      } else {
        const bool moved = pay && *pay != 0.0;
        if (moved) {
          raw["qAsset"] = paid;
          raw["qQty"] = *pay;
        }
        t.raw = std::move(raw);
        out.push_back(std::move(t));
        if (!paid.empty() && moved) {
          Transaction counter = coin(k, paid, *pay);
          counter.raw = json::object({{"type", k.type}});
          out.push_back(std::move(counter));
        }
      }
    } else if (k.type == "deposit" || k.type == "withdrawal") {
      const double delta = k.type == "deposit" ? a : -a;
      raw["transfer"] = k.type;
      if (fiat(k.currency)) {
        Transaction t = record(k, "cash");
        t.name = k.currency;
        t.amount = delta;
        t.currency = k.currency;
        t.fee_eur = fee;
        t.raw = std::move(raw);
        out.push_back(std::move(t));
      } else {
        Transaction t = coin(k, k.currency, delta);
        t.raw = std::move(raw);
        out.push_back(std::move(t));
      }
    } else if (k.type == "staking") {
      raw["reward"] = true;
      Transaction t = coin(k, k.currency, a);
      t.raw = std::move(raw);
      out.push_back(std::move(t));
    } else {
      ++unknown[k.type];
    }
  }

  if (out.empty() && seen_rows > 0)
    row_cells::refuse(seen_rows,
                      " rows in this Bitvavo export could be read \u2014 it holds no completed buy, sell, "
                      "deposit, withdrawal or staking row this app understands");

  // Opening records go in first: the skip counts then sit on the very first record, which may be one.
  out = parsers::with_opening_balances(std::move(out), label, BROKER);
  json skips = json::object();
  if (bad_dates > 0) skips["dates"] = bad_dates;
  if (!unknown.empty()) skips["types"] = crypto_cells::tally_json(unknown);
  if (!unfinished.empty()) skips["status"] = crypto_cells::tally_json(unfinished);
  row_cells::attach_skips(out, std::move(skips));
  return out;
}

}  // namespace app::formats::bitvavo
