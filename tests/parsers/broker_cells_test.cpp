// Cell readings the broker readers share: minor currency units, Trading 212 tickers, digits of
// other scripts, and the mixed-locale numbers the Revolut and DEGIRO readers rely on.
#include <gtest/gtest.h>

#include "app/parsers/common.hpp"
#include "app/parsers/numbers.hpp"

namespace {

TEST(BrokerCells, MinorUnit) {
  struct Case {
    std::optional<std::string_view> code;
    std::optional<double> price;
    const char* want_code;
    std::optional<double> want_price;
  };
  const Case cases[] = {
      {"GBX", 1234.0, "GBP", 12.34},
      {"gbx", 1234.0, "GBP", 12.34},
      {"GBp", 250.0, "GBP", 2.5},
      {"GBP", 250.0, "GBP", 250.0},  // pounds, not pence
      {"gbp", 250.0, "GBP", 250.0},
      {"  zac ", 500.0, "ZAR", 5.0},
      {"ILA", std::nullopt, "ILS", std::nullopt},
      {"usd", 7.0, "USD", 7.0},
      {std::nullopt, 10.0, "", 10.0},
      {"", std::nullopt, "", std::nullopt},
      {"GBX", 0.0, "GBP", 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.code.value_or("<none>")));
    const auto [code, price] = app::parsers::minor_unit(c.code, c.price);
    EXPECT_EQ(code, c.want_code);
    EXPECT_EQ(price, c.want_price);
  }
}

TEST(BrokerCells, Trading212Tickers) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"VUSAl_EQ", "VUSA.L"}, {"SAPd_EQ", "SAP.DE"}, {"ASMLa", "ASML.AS"}, {"AAPL_US_EQ", "AAPL"},
      {"AAPL", "AAPL"},        {"", ""},             {"l", "l"},           {"ABCx_EQ", "ABC"},  // no such venue
      {"Abcl_EQ", "Abcl"},     // the rest of the stem is not upper case
      {"BRK.Bl", "BRK.B.L"},   {"X\xC3\xA9", "X"},  // a lower-case letter outside the table
  };
  for (const auto& c : cases) EXPECT_EQ(app::parsers::t212_ticker(c.in), c.want) << c.in;
}

TEST(BrokerCells, DigitsOfOtherScriptsByValue) {
  EXPECT_EQ(app::parsers::ascii_digits("12,5"), "12,5");
  EXPECT_EQ(app::parsers::ascii_digits("\xD9\xA1\xD9\xA2,\xD9\xA5 \xC3\xA9"), "12,5 \xC3\xA9");  // Arabic-Indic
  EXPECT_EQ(app::parsers::ascii_digits("\xEF\xBC\x97"), "7");                                    // fullwidth 7
  EXPECT_EQ(app::parsers::ascii_digits("\xC2\xB2"), "\xC2\xB2");  // a superscript is no decimal digit
}

TEST(BrokerCells, MixedLocaleNumbersTheReadersRelyOn) {
  using app::parsers::MixedFloat;
  struct Case {
    const char* text;
    MixedFloat want;
  };
  const Case cases[] = {
      {"1,234.56", MixedFloat::number(1234.56)}, {"1.234,56", MixedFloat::number(1234.56)},
      {"1 234,56", MixedFloat::number(1234.56)}, {"1 500", MixedFloat::number(1500)},
      {"0,500", MixedFloat::number(0.5)},        {",5", MixedFloat::number(0.5)},
      {"1,23", MixedFloat::number(1.23)},        {"1,2345", MixedFloat::number(1.2345)},
      {"1,234,567", MixedFloat::number(1234567)}, {"-0,123", MixedFloat::number(-0.123)},
      {"\xE2\x88\x92" "12.50", MixedFloat::number(-12.5)}, {"10 ", MixedFloat::number(10)},
      {"1,234", MixedFloat::ambiguous()},
      {"12.345", MixedFloat::ambiguous()},       {"1.500 ", MixedFloat::ambiguous()},
      {"1,0856", MixedFloat::number(1.0856)},    {"1,085", MixedFloat::ambiguous()},
      {"abc", MixedFloat::none()},               {"", MixedFloat::none()},
  };
  for (const auto& c : cases) EXPECT_EQ(app::parsers::mixed_float(c.text), c.want) << c.text;
  // How DEGIRO settles an ambiguous fill against its amount.
  EXPECT_EQ(app::parsers::resolve_ambiguous("1,234", -1234.0), 1234.0);
  EXPECT_EQ(app::parsers::resolve_ambiguous("1,234", -1.235), 1.234);
  EXPECT_EQ(app::parsers::resolve_ambiguous("1,234", -50.0), std::nullopt);
  EXPECT_EQ(app::parsers::resolve_ambiguous("1.500 ", -1500.0), 1500.0);
}

}  // namespace
