#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "app/compat/dates.hpp"
#include "app/formats/disnat.hpp"
#include "support/records.hpp"

namespace {

using namespace app::formats::disnat;
using parsers_test::Want;

using qvtest::records::fixture;
using qvtest::records::iso;

constexpr const char* HEADER =
    "Date de transaction,Type de transaction,Symbole,Description,Quantit\u00e9,Montant de l'op\u00e9ration,Devise du "
    "compte\n";

TEST(DisnatFormat, Detection) {
  struct Case {
    const char* line;
    bool claimed;
  };
  const Case cases[] = {
      {"Date de transaction,Date de r\u00e8glement,Type de transaction,Description,Devise du compte", true},
      {"DATE DE TRANSACTION,TYPE DE TRANSACTION,DEVISE DU COMPTE", true},
      {"Date\u00A0de transaction,Type de transaction,Devise du compte\r\n", true},
      {"Date de transaction;Date de r\u00e8glement;Type de transaction;Description;Devise du compte", false},
      {"Date de transaction,Date de r\u00e8glement,Type de transaction,Description", false},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_disnat(c.line), c.claimed) << c.line;
}

TEST(DisnatFormat, FixtureRecords) {
  const auto got = parse_disnat(fixture("disnat.csv"), "my disnat");
  parsers_test::expect_records(got, {
      {"2024-03-01", "cash", "", "Int\u00e9r\u00eat sur solde", 0, 1.23, "CAD", {},
       R"j({"disnatType": "Intérêt", "income": true,
           "importSkips": {"dates": 1, "types": {"(blank)": 1, "Dividende": 1}, "instrument": 1, "units": 1}})j"},
      {"2024-03-02", "cash", "", "Cotisation REER", 0, 500, "CAD", {},
       R"j({"disnatType": "Cotisation", "transfer": "deposit"})j"},
      {"2024-03-02", "cash", "", "Retrait", 0, -200, "CAD", {},
       R"j({"disnatType": "Retrait", "transfer": "withdrawal"})j"},
      {"2024-03-02", "cash", "", "Frais de TPS", 0, 0, "CAD", {}, R"j({"disnatType": "Transfert", "fee": true})j"},
      {"2024-03-03", "cash", "", "XYZ", 0, 10, "USD", {},
       R"j({"disnatType": "Vente à découvert", "symbol": "XYZ", "cashType": "Vente à découvert"})j"},
      {"2024-03-15", "trade", "XIU", "ISHARES S&P/TSX 60", 10, -334.95, "CAD", 32.5,
       R"j({"disnatType": "Achat", "settlementDate": "2024-03-19", "symbol": "xiu-c", "assetClass": "Actions",
           "market": "TSX", "commission": 9.95, "commissionCurrency": "CAD"})j"},
      {"2024-03-15", "trade", "AAPL", "APPLE INC", -5, 1234.56, "CAD", 170,
       R"j({"disnatType": "Vente", "settlementDate": "2024-03-19", "symbol": "AAPL", "assetClass": "Actions",
           "market": "NASDAQ", "priceCurrency": "USD", "quantitySign": 5})j"},
      {"2024-03-20", "dividend", "XIU", "XIU-C", 0, 12.34, "CAD", {},
       R"j({"disnatType": "Dividende", "settlementDate": "2024-03-20", "dateFallback": true, "symbol": "XIU-C",
           "shares": 100})j"},
  }, "my disnat", "disnat");
}

TEST(DisnatFormat, EuroAccountAndCommissionWithoutCurrency) {
  const auto got = parse_disnat(std::string("Date de transaction,Type de transaction,Symbole,Quantit\u00e9,"
                                            "Commission pay\u00e9e,Montant de l'op\u00e9ration,Devise du compte\n") +
                                "2024-01-02,Vente,X,-5,\"9,95\",100,eur\n2024-01-03,Achat,X,1,,-10,\n");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].amount_eur, 100.0);
  EXPECT_EQ(got[0].currency, "EUR");
  EXPECT_EQ(got[0].raw.dump(), R"j({"disnatType":"Vente","symbol":"X","commission":9.95,"commissionCurrency":"EUR"})j");
  EXPECT_FALSE(got[1].amount_eur.has_value());
  EXPECT_FALSE(got[1].currency.has_value());
  const auto with_commission = parse_disnat(
      "Date de transaction,Type de transaction,Symbole,Quantit\u00e9,Commission pay\u00e9e,Montant de "
      "l'op\u00e9ration,Devise du compte\n2024-01-02,Achat,X,1,\"9,95\",-10,\n");
  ASSERT_EQ(with_commission.size(), 1u);
  EXPECT_EQ(with_commission[0].raw.dump(),
            R"j({"disnatType":"Achat","symbol":"X","commission":9.95,"commissionCurrency":null})j");
}

TEST(DisnatFormat, Refusal) {
  try {
    parse_disnat(std::string(HEADER) + "2024-01-02,Achat,,,1,-1,CAN\n,,,,,,\nbad,Achat,X,,1,-1,CAN\n");
    FAIL() << "no refusal";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "none of the 2 rows in this Disnat export could be read \xE2\x80\x94 export it again from Disnat "
                 "unedited (Comptes > Op\xC3\xA9rations > Exporter); a spreadsheet re-save can change both the dates "
                 "and the decimal separator");
  }
  EXPECT_TRUE(parse_disnat(HEADER).empty());
}

TEST(DisnatFormat, FoldAndCellReaders) {
  EXPECT_EQ(fold("Date de  r\u00e8glement"), "date de reglement");
  EXPECT_EQ(fold("QUANTIT\u00c9"), "quantite");
  EXPECT_EQ(fold("Classe d'actif"), "classe d'actif");
  EXPECT_EQ(fold("Montant de l\u2019op\u00e9ration"), "montant de l\u2019operation");
  EXPECT_EQ(fold("Date\u00A0de transaction "), "date de transaction");
  EXPECT_EQ(fold("\uFB01n Stra\u00DFe"), "fin strasse");
  EXPECT_EQ(fold(std::nullopt), "");
  EXPECT_EQ(fold(" \t"), "");
  EXPECT_EQ(clean_cell(" \"XIU\" "), "XIU");
  EXPECT_EQ(clean_cell(" \"-\" "), "");
  EXPECT_EQ(clean_cell("--"), "--");
  EXPECT_EQ(clean_cell("'ABC'"), "'ABC'");
  EXPECT_EQ(clean_cell(std::nullopt), "");
  EXPECT_EQ(currency("can"), "CAD");
  EXPECT_EQ(currency("USA"), "USD");
  EXPECT_EQ(currency(" eur "), "EUR");
  EXPECT_EQ(currency("us$"), "US$");
  EXPECT_EQ(currency("-"), std::nullopt);
  EXPECT_EQ(currency(std::nullopt), std::nullopt);
  EXPECT_EQ(symbol_key("xyz-c"), "XYZ");
  EXPECT_EQ(symbol_key("-C"), "-C");
  EXPECT_EQ(symbol_key(" ABC.TO "), "ABC.TO");
  EXPECT_EQ(symbol_key(""), "");
}

TEST(DisnatFormat, NumberReader) {
  struct Case {
    const char* cell;
    std::optional<double> want;
  };
  const Case cases[] = {
      {"1 234,56", 1234.56},      {"1\u00A0234,56", 1234.56}, {"1\u202F234,56", 1234.56}, {"1,234.56", 1234.56},
      {"1.234,56", 1234.56},      {"1,234", 1.234},           {"1,234,567.89", 1234567.89}, {"-12,5", -12.5},
      {"- 5", -5.0},              {"\"3,5\"", 3.5},           {"1e3", 1000.0},             {"1,234,567", {}},
      {"1.234.567", {}},          {"12,50 $", {}},            {"(12,50)", {}},             {"12,50-", {}},
      {"12 %", {}},               {"", {}},                   {"-", {}},                   {"nan", {}},
      {"inf", {}},                {"1e999", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ca_float(c.cell), c.want) << c.cell;
  EXPECT_EQ(ca_float(std::nullopt), std::nullopt);
}

TEST(DisnatFormat, DateReader) {
  struct Case {
    const char* cell;
    const char* want;
  };
  const Case cases[] = {
      {"2024-03-15", "2024-03-15"}, {"15/03/2024", "2024-03-15"}, {"2024/03/15", "2024-03-15"},
      {"2024-03-15 14:30:00", "2024-03-15"}, {"2024-03-15T14:30", "2024-03-15"}, {"5/3/2024", "2024-03-05"},
      {"03/15/2024", "none"}, {"2024-02-30", "none"}, {"15-03-2024", "none"}, {"15/03/24", "none"},
      {"2024-3-5 10:00", "none"}, {"-", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(iso(ca_date(c.cell)), c.want) << c.cell;
}

}  // namespace
