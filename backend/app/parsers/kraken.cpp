#include "app/parsers/kraken.hpp"

#include <cmath>
#include <string>
#include <unordered_map>

#include "app/compat/csv.hpp"
#include "app/compat/text.hpp"
#include "app/parsers/common.hpp"

namespace app::parsers {

namespace {

struct Entry {
  Date day;
  std::string refid, type, subtype, subclass, asset;
  double amount = 0.0;
  double fee = 0.0;
};

// Kraken's legacy codes: the ledger export and the API both still name some assets by them, and
// no rate source knows them.
const std::unordered_map<std::string_view, std::string_view>& legacy_codes() {
  static const std::unordered_map<std::string_view, std::string_view> table = {
      {"XXBT", "XBT"}, {"XETH", "ETH"}, {"XXRP", "XRP"}, {"XXLM", "XLM"}, {"XXDG", "XDG"}, {"XLTC", "LTC"},
      {"XETC", "ETC"}, {"XZEC", "ZEC"}, {"XXMR", "XMR"}, {"XMLN", "MLN"}, {"XREP", "REP"}, {"XICN", "ICN"},
      {"XNMC", "NMC"}, {"ZEUR", "EUR"}, {"ZUSD", "USD"}, {"ZGBP", "GBP"}, {"ZCAD", "CAD"}, {"ZAUD", "AUD"},
      {"ZJPY", "JPY"}, {"ZCHF", "CHF"}, {"ZKRW", "KRW"}};
  return table;
}

// The currency of a fiat entry: the legacy fiat codes ("ZEUR") of the same table.
std::string fiat_currency(const std::string& asset) {
  if (!asset.starts_with('Z')) return asset;
  auto it = legacy_codes().find(asset);
  return it == legacy_codes().end() ? asset : std::string(it->second);
}

std::string trimmed(const compat::csv::KeyedRow& row, std::string_view column) {
  return std::string(compat::text::strip_view(row.get(column)));
}

}  // namespace

// Money ranks below the coin it prices: fiat, then stable coins, then everything else.
int kraken_rank(std::string_view subclass) {
  if (subclass == "fiat") return 0;
  if (subclass == "stable_coin") return 1;
  return 2;
}

std::string kraken_asset(std::string_view code) {
  const auto dot = code.find('.');
  const std::string_view base = code.substr(0, dot);
  const auto it = legacy_codes().find(base);
  if (it == legacy_codes().end()) return std::string(code);
  std::string out(it->second);
  if (dot != std::string_view::npos) out.append(code.substr(dot));
  return out;
}

bool detect_kraken(std::string_view header_line) {
  return header_line.find("txid") != std::string_view::npos &&
         header_line.find("refid") != std::string_view::npos;
}

std::vector<Transaction> parse_kraken(std::string_view text, std::string_view label) {
  std::vector<Entry> entries;
  compat::csv::DictReader reader(open_source(text));
  compat::csv::KeyedRow row;
  while (next_capped(reader, row)) {
    const auto time = compat::text::strip_view(row.get("time"));
    if (time.empty()) continue;
    auto day = day_of_prefix(time);
    auto amount = decimal_or_zero(row.get("amount"));
    auto fee = decimal_or_zero(row.get("fee"));
    // The balance change after the fee must itself be a number: finite cells can overflow.
    if (!day || !amount || !fee || !std::isfinite(*amount - *fee)) continue;
    entries.push_back(Entry{*day, trimmed(row, "refid"), trimmed(row, "type"), trimmed(row, "subtype"),
                            trimmed(row, "subclass"), trimmed(row, "asset"), *amount, *fee});
  }

  // Trade legs by refid, in file order (indices into `entries`).
  std::unordered_map<std::string_view, std::vector<std::size_t>> trades;
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (entries[i].type == "trade") trades[entries[i].refid].push_back(i);

  std::vector<Transaction> out;
  out.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    const double net = e.amount - e.fee;
    Transaction t;
    t.date = e.day;
    t.source = std::string(label);
    t.broker = "kraken";
    t.name = e.asset;
    if (e.subclass == "fiat") {
      t.kind = "cash";
      t.amount = net;
      t.currency = fiat_currency(e.asset);
      if (e.fee != 0.0) t.raw = {{"feeAmt", e.fee}, {"feeCcy", *t.currency}};
      // Money paid in or taken out of the account; the other fiat rows are legs of trades.
      if (e.type == "deposit" || e.type == "withdrawal")
        t.raw["transfer"] = e.amount >= 0 ? "deposit" : "withdrawal";
      out.push_back(std::move(t));
      continue;
    }
    t.kind = "trade";
    t.instrument_key = xc_key(e.asset, e.day, "kraken");
    t.quantity = net;
    const Entry* mate = nullptr;
    if (auto g = trades.find(e.refid); g != trades.end())
      for (std::size_t j : g->second)
        if (j != i) {
          mate = &entries[j];
          break;
        }
    const bool stable_usd = in_set(STABLE_USD, e.asset);
    if (mate != nullptr) {
      const int own = kraken_rank(e.subclass);
      const int other = kraken_rank(mate->subclass);
      if (other < own) {
        if (e.amount != 0.0) t.price = std::abs(mate->amount / e.amount);
        // A price past the range of numbers leaves the row unreadable.
        if (t.price && !std::isfinite(*t.price)) continue;
        t.currency = mate->subclass == "fiat" ? fiat_currency(mate->asset) : std::string("USD");
        t.amount = mate->amount - mate->fee;
      } else if (other > own && stable_usd) {
        t.price = 1.0;
        t.currency = "USD";
        t.amount = -net;
      }
    }
    if (e.type == "earn" && e.subtype == "reward") t.raw["reward"] = true;
    if (e.fee != 0.0 && stable_usd) {
      t.raw["feeAmt"] = e.fee;
      t.raw["feeCcy"] = "USD";
    }
    out.push_back(std::move(t));
  }
  sort_by_date(out);
  return out;
}

std::vector<Transaction> read_kraken(std::string_view text, std::string_view label, const ParserOptions&) {
  return claimed(parse_kraken(text, label), "Kraken");
}

}  // namespace app::parsers
