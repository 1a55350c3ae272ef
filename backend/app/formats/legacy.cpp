#include "app/formats/legacy.hpp"

#include <algorithm>
#include <initializer_list>

#include "app/parsers/binance_statement.hpp"
#include "app/parsers/binance_trades.hpp"
#include "app/parsers/degiro.hpp"
#include "app/parsers/ibkr.hpp"
#include "app/parsers/kraken.hpp"
#include "app/parsers/revolut.hpp"
#include "app/parsers/trading212.hpp"
#include "app/parsers/trezor.hpp"
#include "app/parsers/xtb.hpp"

namespace app::formats::legacy {

namespace {

bool contains(std::string_view line, std::string_view what) noexcept {
  return line.find(what) != std::string_view::npos;
}

bool has_field(const std::vector<std::string>& fields, std::string_view name) {
  return std::find(fields.begin(), fields.end(), name) != fields.end();
}

bool has_fields(const std::vector<std::string>& fields, std::initializer_list<std::string_view> names) {
  for (auto n : names)
    if (!has_field(fields, n)) return false;
  return true;
}

struct Xtb : CsvFormat {
  Xtb() {
    id = "xtb";
    label = "XTB";
    priority = 10;
    options = {"currency"};
    docs_anchor = "xtb";
    parser = &parsers::read_xtb;
  }
  bool detect(std::string_view line) const override { return contains(line, "ID;Type;Time;Symbol"); }
};

struct Ibkr : CsvFormat {
  Ibkr() {
    id = "ibkr";
    label = "IBKR";
    platform_label = "Interactive Brokers";
    priority = 20;
    docs_anchor = "ibkr";
    parser = &parsers::read_ibkr;
  }
  bool detect(std::string_view line) const override {
    // A trades export names its side column; a cash-transactions export does not.
    if (contains(line, "Buy/Sell") &&
        (contains(line, "TradeID") || contains(line, "AssetClass") || contains(line, "TradeDate")))
      return true;
    return has_fields(header_fields(line), {"Type", "Amount", "CurrencyPrimary"});
  }
};

struct Trading212 : CsvFormat {
  Trading212() {
    id = "trading212";
    label = "Trading 212";
    priority = 30;
    docs_anchor = "trading212";
    parser = &parsers::read_trading212;
  }
  bool detect(std::string_view line) const override {
    return contains(line, "Action") && contains(line, "No. of shares");
  }
};

struct Degiro : CsvFormat {
  Degiro() {
    id = "degiro";
    label = "Degiro";
    platform_label = "DEGIRO";
    priority = 40;
    docs_anchor = "degiro";
    parser = &parsers::read_degiro;
  }
  bool detect(std::string_view line) const override {
    if (delimiter(line) != ',') return false;
    const auto fields = header_fields(line);
    if (!has_field(fields, "ISIN")) return false;
    return has_field(fields, "Product") || has_field(fields, "Produkt") || has_field(fields, "Datum");
  }
};

struct Kraken : CsvFormat {
  Kraken() {
    id = "kraken";
    label = "Kraken";
    priority = 50;
    docs_anchor = "kraken";
    parser = &parsers::read_kraken;
  }
  bool detect(std::string_view line) const override { return parsers::detect_kraken(line); }
};

struct Trezor : CsvFormat {
  Trezor() {
    id = "trezor";
    label = "Trezor";
    priority = 60;
    docs_anchor = "trezor";
    parser = &parsers::read_trezor;
  }
  bool detect(std::string_view line) const override { return parsers::detect_trezor(line); }
};

struct BinanceStatement : CsvFormat {
  BinanceStatement() {
    id = "binance-statement";
    label = "Binance";
    platform = "binance";
    platform_label = "Binance";
    priority = 70;
    docs_anchor = "binance";
    parser = &parsers::read_binance_statement;
  }
  bool detect(std::string_view line) const override { return parsers::detect_binance_statement(line); }
};

struct Binance : CsvFormat {
  Binance() {
    id = "binance";
    label = "Binance";
    platform = "binance";
    platform_label = "Binance";
    priority = 80;
    docs_anchor = "binance";
    parser = &parsers::read_binance;
  }
  bool detect(std::string_view line) const override { return parsers::detect_binance(line); }
};

struct Revolut : CsvFormat {
  Revolut() {
    id = "revolut";
    label = "Revolut";
    priority = 90;
    docs_anchor = "revolut";
    parser = &parsers::read_revolut;
  }
  bool detect(std::string_view line) const override {
    return has_fields(header_fields(line), {"Ticker", "Type", "Date"});
  }
};

}  // namespace

void register_formats(Registry& into) {
  into.register_format<Xtb>();
  into.register_format<Ibkr>();
  into.register_format<Trading212>();
  into.register_format<Degiro>();
  into.register_format<Kraken>();
  into.register_format<Trezor>();
  into.register_format<BinanceStatement>();
  into.register_format<Binance>();
  into.register_format<Revolut>();
}

}  // namespace app::formats::legacy
