#pragma once
// DEGIRO export texts and hand-built records shared by the account tests.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/compat/dates.hpp"
#include "app/imports/degiro_files.hpp"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace degiro_test {

using app::degiro_files::RowPair;
using app::parsers::Transaction;

inline std::string fixture(const std::string& name) {
  std::ifstream in(std::string(QV_SOURCE_DIR) + "/tests/degiro_files/fixtures/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline const std::string STATEMENT_HEADER =
    "Datum,Tijd,Valutadatum,Product,ISIN,Omschrijving,FX,Mutatie,,Saldo,,Order Id\n";
inline const std::string BLOTTER_HEADER =
    "Datum,Tijd,Product,ISIN,Beurs,Uitvoeringsplaats,Aantal,Koers,,Waarde lokaal,,Waarde,,Transactiekosten,,Totaal,"
    "Order ID\n";

// A statement buy line of `qty` at `price` EUR (both Dutch-written), its order id last.
inline std::string st_buy(const std::string& day, const std::string& isin, const std::string& qty,
                          const std::string& price, const std::string& amount, const std::string& order) {
  return day + ",09:00," + day + ",PRODUCT," + isin + ",\"Koop " + qty + " @ " + price + " EUR\",,EUR,\"" + amount +
         "\",EUR,\"0,00\"," + order + "\n";
}
inline std::string st_fee(const std::string& day, const std::string& amount, const std::string& order) {
  return day + ",09:00," + day + ",PRODUCT,NL0000000001,DEGIRO Transactiekosten,,EUR,\"" + amount + "\",EUR,\"0,00\"," +
         order + "\n";
}
inline std::string st_dividend(const std::string& day, const std::string& amount) {
  return day + ",09:00," + day + ",US CORP,US0000000001,Dividend,,USD,\"" + amount + "\",USD,\"0,00\",\n";
}
inline std::string st_deposit(const std::string& day, const std::string& amount) {
  return day + ",09:00," + day + ",,,Storting,,EUR,\"" + amount + "\",EUR,\"0,00\",\n";
}
// A blotter fill with a fee of 2,00 EUR.
inline std::string bl_buy(const std::string& day, const std::string& isin, const std::string& qty,
                          const std::string& price, const std::string& value, const std::string& order) {
  return day + ",09:00,PRODUCT," + isin + ",EAM,XAMS," + qty + ",\"" + price + "\",EUR,\"" + value + "\",EUR,\"" + value +
         "\",EUR,\"-2,00\",EUR,\"" + value + "\"," + order + "\n";
}

inline app::compat::dates::Date day(const std::string& iso) { return *app::compat::dates::parse_iso_date(iso); }

// A record of `kind` on `iso` day; instrument and quantity for trades.
inline Transaction record(const std::string& iso, const std::string& kind, const std::string& key = {},
                          double qty = 0.0) {
  Transaction t;
  t.date = day(iso);
  t.source = "degiro";
  t.broker = "degiro";
  t.kind = kind;
  t.instrument_key = key;
  t.quantity = qty;
  return t;
}

// Records with their order ids, kept alive for the rows that point into them.
struct Rows {
  std::vector<Transaction> txs;
  std::vector<std::string> orders;
  Rows& add(Transaction t, std::string order = {}) {
    txs.push_back(std::move(t));
    orders.push_back(std::move(order));
    return *this;
  }
  std::vector<RowPair> rows() const {
    std::vector<RowPair> out;
    for (std::size_t i = 0; i < txs.size(); ++i) out.push_back({&txs[i], orders[i]});
    return out;
  }
};

}  // namespace degiro_test
