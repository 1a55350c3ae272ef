#include "app/formats/cryptocom.hpp"

#include <cmath>
#include <string>
#include <unordered_map>

#include "app/compat/numbers.hpp"
#include "app/compat/text.hpp"
#include "app/formats/rows.hpp"
#include "app/parsers/opening.hpp"

namespace app::formats::cryptocom {

namespace {

using crypto_cells::cell;
using json = nlohmann::ordered_json;

constexpr std::string_view BROKER = "cryptocom";
constexpr std::string_view SWAP_DEBIT = "crypto_wallet_swap_debited";
constexpr std::string_view SWAP_CREDIT = "crypto_wallet_swap_credited";

bool in(std::initializer_list<std::string_view> set, std::string_view code) {
  for (auto c : set)
    if (c == code) return true;
  return false;
}

bool fiat(std::string_view c) {
  return in({"AUD", "BGN", "BRL", "CAD", "CHF", "CZK", "DKK", "EUR", "GBP", "HUF", "NOK", "PLN", "RON", "SEK", "SGD",
             "TRY", "USD"},
            c);
}
bool stable(std::string_view c) { return in({"BUSD", "DAI", "TUSD", "USDC", "USDT"}, c); }
int rank(std::string_view c) { return fiat(c) ? 0 : stable(c) ? 1 : 2; }

bool is_internal(std::string_view kind) {
  return in({"crypto_to_exchange_transfer", "exchange_to_crypto_transfer", "lockup_lock", "lockup_unlock"}, kind) ||
         kind.ends_with("_lock.crypto_wallet") || kind.ends_with("_unlock.crypto_wallet");
}

bool known(std::string_view kind) {
  return in({"crypto_to_exchange_transfer", "exchange_to_crypto_transfer", "lockup_lock", "lockup_unlock", SWAP_DEBIT,
             SWAP_CREDIT, "crypto_exchange", "crypto_deposit", "crypto_withdrawal", "card_top_up"},
            kind);
}

bool is_income(std::string_view kind, std::string_view desc) {
  std::string text(kind);
  text += ' ';
  text += desc;
  const std::string low = crypto_cells::lower(text);
  for (std::string_view w : {"reward", "interest", "cashback", "rebate", "referral", "airdrop", "bonus", "dividend"})
    if (low.find(w) != std::string::npos) return true;
  return false;
}

struct Row {
  Date date;
  std::string ts, kind, desc, code;
  double qty;
  std::string to_code;
  std::optional<double> to_qty;
  std::string native_ccy;
  std::optional<double> native;
  std::string hash;
};

json base_raw(const Row& r) {
  json raw = json::object();
  raw["kind"] = r.kind;
  if (!r.desc.empty()) raw["desc"] = r.desc;
  if (r.native && !r.native_ccy.empty()) {
    raw["nativeAmount"] = *r.native;
    raw["nativeCurrency"] = r.native_ccy;
  }
  if (!r.hash.empty()) raw["txHash"] = r.hash;
  return raw;
}

struct Quote {
  std::optional<double> price, amount;
  std::optional<std::string> currency;
  json extra;
};

Quote quote(std::string_view coin, double coin_qty, std::string_view other, std::optional<double> other_qty) {
  Quote q;
  if (coin_qty == 0.0 || !other_qty || *other_qty == 0.0) return q;
  const double unit = *other_qty / coin_qty;
  const double recomputed = coin_qty * unit;
  // A ratio beyond the range of numbers prices nothing.
  if (!crypto_cells::finite({unit, recomputed})) return q;
  const int rc = rank(coin), ro = rank(other);
  if (ro < rc || (ro == 1 && rc == 1)) {
    q.price = std::abs(unit);
    q.currency = fiat(other) ? std::string(other) : std::string("USD");
    q.amount = recomputed;
  } else if (ro > rc && stable(coin)) {
    q.price = 1.0;
    q.currency = "USD";
    q.amount = -coin_qty;
  } else {
    q.extra = json::object({{"qAsset", std::string(other)}, {"qQty", recomputed}});
  }
  return q;
}

struct CryptoCom : CsvFormat {
  CryptoCom() {
    id = "cryptocom";
    label = "Crypto.com";
    parser = [](std::string_view text, std::string_view label, const ParserOptions&) {
      return parse_cryptocom(text, label);
    };
  }
  bool detect(std::string_view line) const override { return cryptocom::detect(line); }
};

}  // namespace

void register_formats(Registry& into) { into.register_format<CryptoCom>(); }

bool detect(std::string_view first_line) {
  const auto names = header_fields(first_line);
  return crypto_cells::has(names, "Transaction Kind") && crypto_cells::has(names, "Timestamp (UTC)");
}

std::optional<double> number(std::string_view text) {
  const auto s = compat::text::strip_view(text);
  if (s.empty()) return std::nullopt;
  return compat::numbers::parse_decimal(s);
}

std::vector<Transaction> parse_cryptocom(std::string_view text, std::string_view label) {
  crypto_cells::Table table(parsers::open_source(text), ',');
  if (!crypto_cells::has(table.names(), "Transaction Kind") || !crypto_cells::has(table.names(), "Amount"))
    throw std::invalid_argument(
        "this is not a Crypto.com transaction history \u2014 the export has a 'Transaction Kind' and an 'Amount' "
        "column (App -> Accounts -> Transaction History -> the export icon)");
  const auto col = [&](std::string_view n) { return table.column(n); };
  const auto c_ts = col("Timestamp (UTC)"), c_kind = col("Transaction Kind"), c_desc = col("Transaction Description"),
             c_ccy = col("Currency"), c_amount = col("Amount"), c_to_ccy = col("To Currency"),
             c_to_amount = col("To Amount"), c_native_ccy = col("Native Currency"),
             c_native = col("Native Amount"), c_hash = col("Transaction Hash");
  const auto strip = [](std::string_view s) { return std::string(compat::text::strip_view(s)); };
  const auto code = [](std::string_view s) { return crypto_cells::upper(compat::text::strip_view(s)); };

  std::vector<Row> rows;
  std::int64_t bad_dates = 0, bad_amounts = 0;
  crypto_cells::Tally bad_kinds;
  compat::csv::Row cells;
  while (table.next(cells)) {
    std::string ts = strip(cell(cells, c_ts)), kind = strip(cell(cells, c_kind));
    if (ts.empty() && kind.empty()) continue;
    const auto day = parsers::day_of_prefix(ts);
    if (!day) {
      ++bad_dates;
      continue;
    }
    const auto qty = number(cell(cells, c_amount));
    if (!qty) {
      ++bad_kinds[kind];
      ++bad_amounts;
      continue;
    }
    rows.push_back(Row{*day, std::move(ts), std::move(kind), strip(cell(cells, c_desc)), code(cell(cells, c_ccy)), *qty,
                       code(cell(cells, c_to_ccy)), number(cell(cells, c_to_amount)), code(cell(cells, c_native_ccy)),
                       number(cell(cells, c_native)), strip(cell(cells, c_hash))});
  }

  // Swap legs by their exact timestamp text: one debit and one credit make a pair.
  struct Legs {
    std::size_t debits = 0, credits = 0, debit = 0, credit = 0;
  };
  std::unordered_map<std::string_view, Legs> by_ts;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    if (r.kind == SWAP_DEBIT) {
      auto& l = by_ts[r.ts];
      ++l.debits;
      l.debit = i;
    } else if (r.kind == SWAP_CREDIT) {
      auto& l = by_ts[r.ts];
      ++l.credits;
      l.credit = i;
    }
  }
  constexpr std::size_t NONE = SIZE_MAX;
  std::vector<std::size_t> mate(rows.size(), NONE);
  std::vector<bool> consumed(rows.size(), false);
  for (const auto& [ts, l] : by_ts)
    if (l.debits == 1 && l.credits == 1) {
      mate[l.debit] = l.credit;
      consumed[l.credit] = true;
    }

  std::vector<Transaction> out;
  out.reserve(rows.size() * 2);
  crypto_cells::Tally netted, unknown_kinds;
  const auto emit = [&](const Row& r, const std::string& c, double qty, const std::string& other,
                        std::optional<double> other_qty, json raw) {
    if (c.empty()) return;
    Transaction t;
    t.date = r.date;
    t.source = std::string(label);
    t.broker = std::string(BROKER);
    t.name = c;
    if (fiat(c)) {
      t.kind = "cash";
      t.amount = qty;
      t.currency = c;
    } else {
      t.kind = "trade";
      t.instrument_key = parsers::xc_key(c, r.date, BROKER);
      t.quantity = qty;
      if (!other.empty()) {
        Quote q = quote(c, qty, other, other_qty);
        t.price = q.price;
        t.currency = std::move(q.currency);
        t.amount = q.amount;
        if (!q.extra.is_null())
          for (auto& [k, v] : q.extra.items()) raw[k] = v;
      }
    }
    t.raw = std::move(raw);
    out.push_back(std::move(t));
  };

  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (consumed[i]) continue;
    const Row& r = rows[i];
    if (is_internal(r.kind)) {
      ++netted[r.kind];
      continue;
    }
    const bool income = is_income(r.kind, r.desc);
    if (!income && !known(r.kind)) ++unknown_kinds[r.kind];
    const Row* credit = mate[i] == NONE ? nullptr : &rows[mate[i]];
    const std::string& other = credit ? credit->code : r.to_code;
    const std::optional<double> other_qty = credit ? std::optional<double>(credit->qty) : r.to_qty;
    json raw = base_raw(r);
    if (income) raw["reward"] = true;
    if (credit) raw["paired"] = true;
    if (!other.empty() && other_qty && *other_qty != 0.0) {
      json counter;
      if (credit) {
        counter = base_raw(*credit);
        counter["paired"] = true;
      } else {
        counter = raw;
        counter.erase("reward");
      }
      emit(r, r.code, r.qty, other, other_qty, std::move(raw));
      emit(r, other, *other_qty, r.code, r.qty, std::move(counter));
    } else {
      emit(r, r.code, r.qty, std::string(), 0.0, std::move(raw));
    }
  }

  if (out.empty() && bad_dates + bad_amounts > 0)
    row_cells::refuse(bad_dates + bad_amounts,
                      " rows had a readable timestamp and amount \u2014 Crypto.com writes them as "
                      "'YYYY-MM-DD HH:mm:ss' and a plain decimal; re-export the transaction history "
                      "without editing it");
  parsers::sort_by_date(out);
  if (!out.empty()) {
    json& first = out.front().raw;
    if (bad_dates > 0 || !bad_kinds.empty()) {
      json skips = json::object();
      if (bad_dates > 0) skips["dates"] = bad_dates;
      if (!bad_kinds.empty()) skips["types"] = crypto_cells::tally_json(bad_kinds);
      first["importSkips"] = std::move(skips);
    }
    if (!unknown_kinds.empty()) first["unknownKinds"] = crypto_cells::tally_json(unknown_kinds);
    if (!netted.empty()) first["nettedMoves"] = crypto_cells::tally_json(netted);
  }
  return parsers::with_opening_balances(std::move(out), label, BROKER);
}

}  // namespace app::formats::cryptocom
