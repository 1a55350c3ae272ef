#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/formats/catalogue.hpp"
#include "app/formats/legacy.hpp"

namespace {

using app::formats::Registry;

const Registry& legacy() {
  static const Registry r = [] {
    Registry x;
    app::formats::legacy::register_formats(x);
    return x;
  }();
  return r;
}

TEST(LegacyFormats, RegisteredAttributes) {
  struct Case {
    const char* id;
    const char* label;
    const char* platform;
    const char* platform_label;
    int priority;
    const char* docs;
    std::vector<std::string> options;
  };
  const Case cases[] = {
      {"xtb", "XTB", "xtb", "XTB", 10, "xtb", {"currency"}},
      {"ibkr", "IBKR", "ibkr", "Interactive Brokers", 20, "ibkr", {}},
      {"trading212", "Trading 212", "trading212", "Trading 212", 30, "trading212", {}},
      {"degiro", "Degiro", "degiro", "DEGIRO", 40, "degiro", {}},
      {"kraken", "Kraken", "kraken", "Kraken", 50, "kraken", {}},
      {"trezor", "Trezor", "trezor", "Trezor", 60, "trezor", {}},
      {"binance-statement", "Binance", "binance", "Binance", 70, "binance", {}},
      {"binance", "Binance", "binance", "Binance", 80, "binance", {}},
      {"revolut", "Revolut", "revolut", "Revolut", 90, "revolut", {}},
  };
  ASSERT_EQ(legacy().entries().size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const auto& f = *legacy().entries()[i];  // registered in this order
    SCOPED_TRACE(c.id);
    EXPECT_EQ(f.id, c.id);
    EXPECT_EQ(f.label, c.label);
    EXPECT_EQ(f.platform, c.platform);
    EXPECT_EQ(f.platform_label, c.platform_label);
    EXPECT_EQ(f.priority, c.priority);
    EXPECT_EQ(f.docs_anchor, c.docs);
    EXPECT_EQ(f.options, c.options);
    EXPECT_FALSE(f.has_workbook_test());
  }
  const auto binance = app::formats::platforms(legacy())[0];
  EXPECT_EQ(binance, (app::formats::PlatformRow{"binance", "Binance", {"binance", "binance-statement"}}));
  EXPECT_EQ(app::formats::supported_sentence(legacy()),
            "a Binance, Degiro, IBKR, Kraken, Revolut, Trading 212, Trezor or XTB transactions export");
}

TEST(LegacyFormats, HeaderTests) {
  struct Case {
    std::string line;
    const char* kind;  // nullptr: none of the nine
  };
  const Case cases[] = {
      {"ID;Type;Time;Symbol;Comment;Amount", "xtb"},
      {"\xEF\xBB\xBFID;Type;Time;Symbol;Comment;Amount", "xtb"},
      {"ID,Type,Time,Symbol,Comment,Amount", nullptr},
      {"\"ID\";\"Type\";\"Time\";\"Symbol\";\"Comment\";\"Amount\"", nullptr},
      {"id;type;time;symbol;comment;amount", nullptr},
      {"Symbol,Buy/Sell,TradeDate", "ibkr"},
      {"Symbol,Buy/Sell,Quantity", nullptr},
      {"CurrencyPrimary,Type,Amount,Description", "ibkr"},
      {"currencyprimary,type,amount,description", nullptr},
      {"Date,Ticker,Type,Amount,CurrencyPrimary", "ibkr"},
      {"Date;Ticker;Type;Quantity", "revolut"},
      {"Product,ISIN,Datum", "degiro"},
      {"Product;ISIN;Datum", nullptr},
      {"Product,ISIN code", nullptr},
      {"Action,ISIN,Product,No. of shares", "trading212"},
      {"ordertxid,refid", "kraken"},
      {"Timestamp,Amount,Amount unit", "trezor"},
      {"Operation,Change,Pair,Executed", "binance-statement"},
      {"Date(UTC),Pair,Side,Price,Executed,Amount,Fee", "binance"},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const auto got = app::formats::detect(c.line, legacy());
    if (c.kind == nullptr) {
      EXPECT_EQ(got, std::nullopt) << c.line;
    } else {
      EXPECT_EQ(got, c.kind) << c.line;
    }
  }
}

TEST(LegacyFormats, BrokerReadersParseThroughTheCatalogue) {
  struct Case {
    const char* kind;
    std::string text;
    app::formats::ParserOptions options;
    const char* currency;
  };
  const Case cases[] = {
      {"xtb", "ID;Type;Time;Symbol;Comment;Amount\n1;Deposit;05.03.2024 10:00:00;;;100\n", {{"currency", "usd"}}, "USD"},
      {"ibkr", "TradeDate,Buy/Sell,Quantity,TradePrice,Symbol,CurrencyPrimary\n20240305,BUY,1,100,X,USD\n", {}, "USD"},
      {"trading212", "Action,Time,No. of shares,Total,Currency (Total)\nDeposit,2024-03-05 10:00:00,,100,EUR\n", {}, "EUR"},
      {"degiro",
       "Datum,Tijd,Valutadatum,Product,ISIN,Omschrijving,FX,Mutatie,,Saldo,,Order Id\n"
       "05-03-2024,10:00,05-03-2024,,,Storting,,EUR,\"100,00\",EUR,\"100,00\",\n",
       {}, "EUR"},
      {"revolut", "Date,Ticker,Type,Quantity,Total Amount\n2024-03-05,,CASH TOP-UP,,USD 100\n", {}, "USD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(app::formats::detect(app::compat::csv::first_line(c.text), legacy()), c.kind);
    const auto rows = app::formats::parser_for(c.kind, legacy())(c.text, "mine", c.options);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].source, "mine");
    EXPECT_EQ(rows[0].currency, c.currency);
  }
  // A claimed statement that yields nothing is refused, never imported as nothing; when its rows
  // were all over-long the format's own message says so instead.
  auto refusal = [](const char* kind, const std::string& text) {
    try {
      app::formats::parser_for(kind, legacy())(text, "mine", {});
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("no refusal");
  };
  EXPECT_EQ(refusal("trading212", "Action,Time,No. of shares\n"),
            "this Trading 212 export holds no row that can be imported; export the full history again");
  EXPECT_EQ(refusal("revolut", "Date,Ticker,Type\n2024-03-05,X,SPINOFF\n"),
            "this Revolut export holds no row that can be imported; export the full history again");
  EXPECT_EQ(refusal("trading212", "Action,Time,No. of shares\nDeposit,2024-03-05," + std::string(4100, '1') + "\n"),
            "every row with data has a cell longer than 4,096 characters, which no export writes");
}

TEST(LegacyFormats, CryptoReadersParseThroughTheCatalogue) {
  const std::string text = "txid,refid,time,type,subtype,aclass,asset,amount,fee,balance\n"
                           "L1,R1,2024-01-02 10:00:00,deposit,,currency,ZEUR,100,0,100\n"
                           "L2,R2,2024-01-03 10:00:00,deposit,,currency,ZEUR,5,0,105," +
                           std::string(4100, 'x') + "\n";
  const auto kind = app::formats::detect(app::compat::csv::first_line(text), legacy());
  ASSERT_EQ(kind, "kraken");
  const auto rows = app::formats::parser_for(*kind, legacy())(text, "my kraken", {});
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0].source, "my kraken");
  EXPECT_EQ(rows[0].raw["importSkips"].dump(), R"({"cells":1})");
}

TEST(LegacyFormats, StartUpRegistersThemFirst) {
  app::formats::register_all();
  app::formats::register_all();  // once per process
  const auto kinds = app::formats::kinds();
  ASSERT_GE(kinds.size(), 9u);
  EXPECT_EQ(std::vector<std::string>(kinds.begin(), kinds.begin() + 9),
            (std::vector<std::string>{"xtb", "ibkr", "trading212", "degiro", "kraken", "trezor", "binance-statement",
                                      "binance", "revolut"}));
  EXPECT_EQ(app::formats::registry().entries().size(), kinds.size());
}

}  // namespace
