#include <gtest/gtest.h>

#include "app/formats/bux.hpp"
#include "support/records.hpp"

namespace {

namespace bux = app::formats::bux;
using formats_test::Want;
using nlohmann::ordered_json;
using std::nullopt;

TEST(BuxExport, FixtureGivesEveryCategory) {
  const auto got = bux::parse_bux(formats_test::fixture("bux.csv"), "bux app");
  const char* skips =
      R"j({"dates": 1, "categories": {"(blank)": 1, "Rewards": 2}, "direction": 1, "instrument": 1, "currency": 1,
          "units": 1, "value": 1, "columnShift": 1})j";
  formats_test::expect_records(got, {
      {"2024-03-01", "cash", "", "EUR", 0, 100, "EUR", {}, 100, {},
       std::string(R"j({"trCategory": "Deposits", "trType": "DEPOSIT", "timestamp": "2024-03-01 12:00:00",
           "cashBalance": 100.0, "transfer": "deposit", "importSkips": )j") + skips + "}"},
      // A buy booked in euros of a share priced in dollars.
      {"2024-03-05", "trade", "US0378331005", "Apple", 2, -20, "USD", 10.5, -20, {},
       R"j({"trCategory": "Trades", "trType": "BUY", "timestamp": "2024-03-05 14:22:10", "cashBalance": 80.0,
           "fxRate": 1.08, "fxPair": "EURUSD", "movesCash": true, "cashCcy": "EUR"})j"},
      // A sell written with a positive quantity and a negative amount.
      {"2024-03-06", "trade", "GB00B03MLX29", "Shell", -5, 15.5, "USD", 2750, {}, {},
       R"j({"trCategory": "Trades", "trType": "SELL", "timestamp": "2024-03-06 10:00:00", "cashBalance": 100.5,
           "pnl": 3.25, "pnlCcy": "USD", "movesCash": true, "priceCcy": "GBX"})j"},
      // No amount: the net dividend stands in for it.
      {"2024-03-07", "dividend", "NL0010273215", "ASML", 0, 1.2, "EUR", {}, 1.2, {},
       R"j({"trCategory": "Dividends", "trType": "DIVIDEND", "timestamp": "2024-03-07 08:00:00",
           "cashBalance": 101.7, "description": "Dividend ASML", "grossAmount": 1.5, "tax": 0.3,
           "dividendCcy": "USD"})j"},
      {"2024-03-08", "trade", "NL0010273215", "ASML", 5, {}, "EUR", {}, {}, {},
       R"j({"trCategory": "Corporate_Actions", "trType": "", "timestamp": "2024-03-08 09:00:00",
           "transferType": "ASSET_DEPOSIT", "description": "Stock split 1:4", "corporateAction": "STOCK SPLIT"})j"},
      {"2024-03-09", "cash", "", "EUR", 0, -50, "EUR", {}, -50, {},
       R"j({"trCategory": "Withdrawals", "trType": "WITHDRAWAL", "timestamp": "2024-03-09 12:00:00",
           "cashBalance": 50.0, "transfer": "withdrawal"})j"},
      {"2024-03-10", "cash", "", "USD", 0, -1.5, "USD", {}, {}, {},
       R"j({"trCategory": "Fees", "trType": "FEE", "fee": true})j"},
      {"2024-03-11", "cash", "", "EUR", 0, 0.12, "EUR", {}, 0.12, {},
       R"j({"trCategory": "Interest", "trType": "INTEREST", "timestamp": "2024-03-11 00:00:00", "income": true})j"},
      {"2024-03-12", "cash", "", "EUR", 0, 5, "EUR", {}, 5, {},
       R"j({"trCategory": "Others", "trType": "PROMO", "timestamp": "2024-03-12 00:00:00", "reward": true,
           "assetId": "ABC"})j"},
      // The shifted row, put back in place: its amount, currency and balance under their own columns.
      {"2024-03-13", "cash", "", "EUR", 0, -2.5, "EUR", {}, -2.5, {},
       R"j({"trCategory": "Fees", "trType": "FEE", "timestamp": "2024-03-13 00:00:00", "cashBalance": 97.5,
           "fee": true})j"},
  }, "bux app", "bux");
  EXPECT_EQ(got[0].raw["importSkips"].dump(), ordered_json::parse(skips).dump());
}

TEST(BuxExport, RowsWhoseAmountDoesNotReadAreCounted) {
  const std::string head =
      "Transaction Time (CET),Transaction Category,Transaction Type,Asset Id,Asset Quantity,Transaction Amount,"
      "Transaction Currency,Cash Balance Amount,Dividend Net Amount\n";
  const std::string text = head +
                           "2024-03-01,Trades,BUY,X,1,,EUR,,\n"          // no amount: no zero-cost trade
                           "2024-03-01,Trades,BUY,X,,-10,EUR,,\n"        // no quantity
                           "2024-03-01,Trades,BUY,X,1,inf,EUR,,\n"
                           "2024-03-01,Deposits,DEPOSIT,,,,EUR,,\n"      // no deposit of nothing
                           "2024-03-01,Fees,FEE,,,-Infinity,EUR,,\n"
                           "2024-03-01,Dividends,DIVIDEND,X,,,EUR,,0\n"  // neither amount nor net
                           "2024-03-02,Deposits,DEPOSIT,,,0,EUR,,\n";    // a written zero stays
  const auto got = bux::parse_bux(text);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].amount, 0.0);
  EXPECT_EQ(got[0].raw["importSkips"].dump(), R"j({"units":3,"value":3})j");
}

TEST(BuxExport, RefusesAFileWithoutUsableRows) {
  const std::string head = "Transaction Time (CET),Transaction Category,Asset Id,Cash Balance Amount\n";
  const std::string text = head + "2024-03-01,Rewards,,1\n2024-03-01,Rewards,,1\n2024-03-01,Bonus,,1\n\n,,,\n";
  EXPECT_EQ(formats_test::refusal([&] { bux::parse_bux(text); }),
            "none of the 3 rows in this BUX export could be read \xE2\x80\x94 export it again from the app "
            "(Profile \xE2\x80\xBA Statements) unedited");
  EXPECT_TRUE(bux::parse_bux(head).empty());
  EXPECT_TRUE(bux::parse_bux(head + "\n,,,\n").empty());
  EXPECT_TRUE(bux::parse_bux("").empty());
}

TEST(BuxExport, Detection) {
  struct Case {
    const char* line;
    bool want;
  };
  const Case cases[] = {
      {"Transaction Category,Asset Id,Cash Balance Amount", true},
      {"\xEF\xBB\xBF\"TRANSACTION CATEGORY\",\"ASSET ID\",\"CASH BALANCE AMOUNT\"\r\n", true},
      {"transaction category;asset id;cash balance amount", false},
      {"Transaction Category,Asset Name,Cash Balance Amount", false},
  };
  for (const auto& c : cases) EXPECT_EQ(bux::detect(c.line), c.want) << c.line;
}

TEST(BuxReaders, Numbers) {
  struct Case {
    std::optional<std::string_view> text;
    std::optional<double> want;
  };
  const Case cases[] = {
      {nullopt, nullopt}, {"", nullopt}, {"  ", nullopt}, {"\"\"", nullopt},
      {"12.50", 12.5}, {" -3 ", -3.0}, {"+.5", 0.5}, {"1e3", 1000.0}, {"1_000", 1000.0}, {"\" 7 \"", 7.0},
      {"1,50", nullopt}, {"1.234,56", nullopt}, {"1 000", nullopt}, {"12%", nullopt}, {"EUR 5", nullopt},
      {"0x10", nullopt},
      // Not-a-number and the infinities are no amounts, nor is a value beyond the range of numbers.
      {"nan", nullopt}, {"-Infinity", nullopt}, {"inf", nullopt}, {"1e400", nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text.value_or("<absent>")));
    formats_test::expect_optional(bux::detail::num(c.text), c.want, "num");
  }
}

TEST(BuxReaders, CurrenciesAndDays) {
  struct Ccy {
    const char* text;
    bool want;
  };
  const Ccy ccys[] = {{" eur ", true}, {"USDT", true}, {"ABCDE", true}, {"", false},   {"EU", false},
                      {"EURUSD", false}, {"E1R", false},   {"\"EUR\"", false}, {"US$", false}};
  for (const auto& c : ccys) EXPECT_EQ(bux::detail::is_currency(c.text), c.want) << c.text;

  struct Day {
    const char* text;
    const char* want;  // "" for none
  };
  const Day days[] = {
      {"2024-03-05 14:22:10", "2024-03-05"}, {"2024-03-05T23:59:59+01:00", "2024-03-05"},
      {"\"2024-03-05 14:22:10\"", "2024-03-05"}, {"20240305", "2024-03-05"}, {"2024-W10-2", "2024-03-05"},
      {"2024W102", "2024-03-05"}, {"2024W10T10", "2024-03-04"},
      {"\" 2024-03-05 10:00\"", ""}, {"05-03-2024 14:22", ""}, {"2024-3-5 10:00", ""}, {"2024-02-30 10:00", ""},
      {"", ""}, {"2023-W53-1", ""}, {"2020-W53-1", "2020-12-28"},
  };
  for (const auto& d : days) {
    const auto got = bux::detail::date(d.text);
    EXPECT_EQ(got ? app::compat::dates::isoformat(*got) : "", d.want) << d.text;
  }
}

TEST(BuxReaders, HeaderNames) {
  struct Case {
    std::string_view name;
    const char* want;
  };
  const Case cases[] = {
      {"  Transaction Amount ", "transaction amount"},
      {"\"Transaction Amount\"", "transaction amount"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF" "Asset Id", "asset id"},
      {"\xEF\xBB\xBF\"Asset Id\"", "\"asset id"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(bux::detail::normalise(c.name), c.want);
}

TEST(BuxReaders, ColumnShiftRepair) {
  using Row = std::vector<std::string>;
  const Row header{"time", "category", "type", "asset id", "transaction amount", "transaction currency",
                   "cash balance amount", "asset name", "description"};
  struct Case {
    const char* name;
    Row columns;
    Row row;
    std::optional<Row> want;
  };
  const Row shifted{"t", "Fees", "FEE", "", "  ", "-25.00", "EUR", "103.10", ""};
  const Row repaired{"t", "Fees", "FEE", "", "-25.00", "EUR", "103.10", "", ""};
  auto with = [](Row r, std::size_t i, const char* v) {
    r[i] = v;
    return r;
  };
  Row swapped = header;
  std::swap(swapped[4], swapped[6]);
  Row twice = header;
  twice[7] = "transaction amount";
  const Case cases[] = {
      {"shifted", header, shifted, repaired},
      {"zero counts as a number", header, with(shifted, 5, "-0.00"), with(repaired, 4, "-0.00")},
      {"quoted number", header, with(shifted, 5, "\"12.50\""), with(repaired, 4, "\"12.50\"")},
      {"code of four letters", header, with(shifted, 6, "USDT"), with(repaired, 5, "USDT")},
      {"lower-case code", header, with(shifted, 6, "eur"), with(repaired, 5, "eur")},
      {"last cell of spaces", header, with(shifted, 8, "  "), with(with(repaired, 7, "  "), 8, "")},
      {"amount filled", header, with(shifted, 4, "1"), nullopt},
      {"currency cell is a code", header, with(shifted, 5, "EUR"), nullopt},
      {"next cell one letter", header, with(shifted, 6, "E"), nullopt},
      {"next cell six letters", header, with(shifted, 6, "EURUSD"), nullopt},
      {"next cell quoted", header, with(shifted, 6, "\"EUR\""), nullopt},
      {"next cell with a sign", header, with(shifted, 6, "US$"), nullopt},
      {"last cell filled", header, with(shifted, 8, "x"), nullopt},
      {"row one short", header, Row(shifted.begin(), shifted.end() - 1), nullopt},
      {"row one long", header, with(Row(shifted), 0, "t"), nullopt},
      {"columns apart", swapped, shifted, nullopt},
      {"currency column last", Row(header.begin(), header.begin() + 6), Row(shifted.begin(), shifted.begin() + 6),
       nullopt},
      {"first of two equal names", twice, shifted, repaired},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Row row = c.row;
    if (std::string_view(c.name) == "row one long") row.push_back("");
    const Row before = row;
    EXPECT_EQ(bux::detail::repair_shift(row, c.columns), c.want);
    EXPECT_EQ(row, before);
  }
}

}  // namespace
