#include "app/formats/patria.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "app/compat/dates.hpp"
#include "support/records.hpp"

namespace {

namespace pa = app::formats::patria;
namespace xlsx = app::formats::xlsx;
using qvtest::Want;

// A row of cells from column A on; empty texts leave their column without a cell.
xlsx::Row cells(const std::vector<xlsx::CellValue>& values) {
  xlsx::Row row;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (const auto* s = std::get_if<std::string>(&values[i]); s && s->empty()) continue;
    row.emplace_back(xlsx::letter(static_cast<std::int64_t>(i) + 1), values[i]);
  }
  return row;
}

using Table = std::vector<std::pair<std::int64_t, std::vector<xlsx::CellValue>>>;

xlsx::Book book(const std::string& name, const Table& table) {
  std::map<std::int64_t, xlsx::Row> rows;
  for (const auto& [n, values] : table) rows[n] = cells(values);
  return xlsx::Book(std::vector<xlsx::Sheet>{xlsx::Sheet(name, std::move(rows))});
}

using V = std::vector<xlsx::CellValue>;
using S = std::string;

const V ORDERS_HEADER = {S("Číslo pokynu"), S("Datum"), S("Typ"), S("ISIN"), S("RIC"), S("Název"), S("Trh"),
                         S("Počet (ks)"), S("Limitní cena"), S("Stop cena"), S("Měna"), S("Stav"), S("Portfolio"),
                         S("Platnost"), S("Datum obchodu"), S("Datum vypořádání"), S("Real. kusy"), S("Real. cena"),
                         S("Real. AUV"), S("Hrubá cena"), S("Poplatek trhu"), S("Poplatek Patria"),
                         S("Celková cena včetně poplatků")};
const V CASH_HEADER = {S("Datum vypořádání"), S("Portfolio"), S("Typ"), S("Popis"), S("ISIN"), S("Částka"), S("Měna")};

V order(const char* id, const char* placed, const char* type, const char* status, const char* traded,
        std::vector<xlsx::CellValue> realised, const char* isin = "CZ0005112300") {
  V v = {S(id), S(placed), S(type), S(isin), S("CEZ.PR"), S("ČEZ"), S("BCPP"), 10.0, 100.0, S(""), S("czk"),
         S(status), S(""), S(""), S(traded), S("")};
  for (auto& r : realised) v.push_back(r);
  return v;
}

const std::string WINDOW =
    R"J("window": {"from": "2024-01-01", "to": "2024-01-31", "days": 31, "hint": "Patria's export dialog defaults to one month; widen Splatnost and export again to reach the rest of the account."})J";

TEST(Patria, OrdersWithFeesTotalsAndNotes) {
  const Table t = {
      {1, {S("Splatnost: 01.01.2024 \u2013 31.01.2024")}},
      {3, {S("OBCHODNÍ  POKYNY")}},
      {4, ORDERS_HEADER},
      {5, order("1", "05.01.2024 10:00", "Nákup", "Realizovaný", "08.01.2024", {10.0, 100.0, S(""), 1000.0, 2.0, 1.0, 1003.0})},
      {6, order("2", "06.01.2024", "nákup", "Realizovaný", "", {10.0, 100.0, S(""), 1000.0, 2.0, 1.0, 1004.0})},
      {7, order("3", "07.01.2024", "Prodej", "Realizovaný", "09.01.2024", {5.0, 120.0, 0.5, 600.0, -2.0, 1.0, 1.0})},
      {8, order("4", "07.01.2024", "Nákup", "Zrušený", "", {})},
      {9, order("5", "07.01.2024", "Nákup", "", "", {})},
      {10, order("6", "07.01.2024", "Jiný", "Realizovaný", "", {1.0, 1.0})},
      {11, order("7", "07.01.2024", "Nákup", "Realizovaný", "", {1.0, 1.0}, "")},
      {12, order("8", "n/a", "Nákup", "Realizovaný", "", {1.0, 1.0})},
      {13, order("9", "07.01.2024", "Nákup", "Realizovaný", "", {10.0, 0.0, S(""), S(""), S(""), S(""), S("")})},
      {14, {S("Vytvořeno dne: 05.02.2024 14:32")}},
      {15, order("10", "07.01.2024", "Nákup", "Realizovaný", "", {1.0, 1.0})},
  };
  const auto b = book("Transakce", t);
  pa::Patria format;
  ASSERT_TRUE(format.detect_workbook(b));
  EXPECT_FALSE(format.detect("Číslo pokynu,Datum,Typ"));
  const auto txs = pa::parse_book(b, "p");
  ASSERT_EQ(txs.size(), 4u);
  struct Expect {
    const char* date;
    double qty;
    double amount;
    double fee;
  };
  const Expect want[] = {
      {"2024-01-06", 10, -1004.0, 3.0},  // the file's own total, counted as a mismatch
      {"2024-01-07", 10, -0.0, 0.0},     // price 0 is a price; no total, no gross: -(0 + 0)
      {"2024-01-08", 10, -1003.0, 3.0},
      {"2024-01-09", -5, 597.0, 3.0},  // gross less both fees, whatever W says
  };
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(app::compat::dates::isoformat(txs[i].date), want[i].date);
    EXPECT_EQ(txs[i].kind, "trade");
    EXPECT_EQ(txs[i].broker, "patria");
    EXPECT_EQ(txs[i].instrument_key, "CZ0005112300");
    EXPECT_EQ(txs[i].name, "ČEZ");
    EXPECT_EQ(txs[i].quantity, want[i].qty);
    EXPECT_EQ(txs[i].amount, want[i].amount);
    EXPECT_EQ(txs[i].currency, "CZK");
    EXPECT_EQ(txs[i].raw["movesCash"], true);
    EXPECT_EQ(txs[i].raw["tab"], "Obchodní pokyny");
    EXPECT_EQ(txs[i].raw.contains("feeAmt"), want[i].fee != 0.0);
  }
  EXPECT_EQ(txs[3].raw["accruedInterest"], 0.5);
  EXPECT_EQ(txs[2].raw["accruedInterest"], 0.0);
  EXPECT_EQ(txs[2].raw["W"], "1003");
  EXPECT_EQ(txs[2].raw["orderPlaced"], "05.01.2024 10:00");
  const auto skips = nlohmann::ordered_json::parse(
      R"J({"dates": 1, "types": {"Jiný": 1, "Nákup (Realizovaný, no realised figures)": 1},
          "notes": ["2 orders that never executed ((blank), Zrušený)",
                    "1 order whose 'Celková cena včetně poplatků' is not the gross price plus both fees — imported at the file's own total"],
          )J" + WINDOW + "}");
  EXPECT_EQ(txs[0].raw["importSkips"].dump(), skips.dump());
  EXPECT_FALSE(txs[1].raw.contains("importSkips"));
}

TEST(Patria, CashFlowImportsInterestAndAdvisesOrders) {
  const Table t = {
      {2, {S("Cash flow")}},
      {3, CASH_HEADER},
      {4, {S("10.01.2024"), S("x"), S("Nákup"), S("ČEZ"), S("CZ0005112300"), -1000.0, S("CZK")}},
      {5, {S("10.01.2024"), S(""), S("Provize"), S(""), S(""), -3.0, S("CZK")}},
      {6, {S("31.01.2024"), S(""), S("KREDITNÍ  úrok"), S(""), S(""), 12.5, S("czk")}},
      {7, {S("31.01.2024"), S(""), S("Dividenda"), S("ČEZ"), S(""), 50.0, S("CZK")}},
      {8, {S("31.01.2024"), S(""), S("Kreditni urok"), S(""), S(""), 1.0, S("CZK")}},
      {9, {S("31.01.2024"), S(""), S("Kreditní úrok"), S(""), S(""), S(""), S("CZK")}},
  };
  const auto txs = pa::parse_book(book("List1", t), "p");
  const std::vector<Want> want = {
      {"2024-01-31", "cash", "", "KREDITNÍ  úrok", 0, 12.5, "CZK", {}, {}, {},
       R"J({"A": "31.01.2024", "C": "KREDITNÍ  úrok", "F": "12.5", "G": "czk", "tab": "Cash flow", "divuruvav": "",
           "settlementDate": "31.01.2024",
           "importSkips": {"types": {"Dividenda": 1, "Kreditni urok": 1, "Kreditní úrok": 1},
             "notes": ["2 rows that repeat the Obchodní pokyny export — the cash and the fees of orders, which import there together with the shares they bought"],
             "advice": ["This is Patria's Cash flow tab, which records the money an order moved but not the shares it bought. Export Transakce → Obchodní pokyny as well: that tab carries the quantities, the prices and the same fees, and is what builds the positions."]}})J"},
  };
  qvtest::expect_records(txs, want, "p");
}

TEST(Patria, RefusalsAndErrors) {
  struct Case {
    Table table;
    std::string message;
    bool refused;
  };
  const std::string no_table =
      "no Patria table in this workbook — expected one of Cash flow, Obchodní pokyny, Cenné papíry, Měnové konverze, "
      "Peníze, Peněžní zůstatky v čase above its header row";
  V shifted = CASH_HEADER;
  shifted.insert(shifted.begin(), S(""));
  V plain = CASH_HEADER;
  plain[0] = S("Datum vyporadani");
  const Case cases[] = {
      {{{1, {S("Cash flow")}}, {2, CASH_HEADER}, {3, {S("10.01.2024"), S(""), S("Nákup"), S(""), S(""), -1.0, S("CZK")}}},
       "This is Patria's Cash flow export. Every row in it is the cash or the fee of an order, and this tab records "
       "neither the quantity nor the price of the shares that were bought — so importing it would show money leaving "
       "and nothing arriving. Export Transakce → Obchodní pokyny instead (Excel): that tab carries the shares, the "
       "prices and the same fees. Upload the Cash flow export as well once it also covers interest, dividends or "
       "deposits.",
       true},
      {{{1, {S("Obchodní pokyny")}}, {2, ORDERS_HEADER}, {3, order("1", "05.01.2024", "Nákup", "Zrušený", "", {})}},
       "This Patria Obchodní pokyny export contains no executed orders — every row in it was cancelled or never "
       "filled, so there is nothing to import. Widen Splatnost in the export dialog: it defaults to one month.",
       true},
      {{{1, {S("Cenné papíry")}},
        {2, {S("Datum a čas přijetí pokynu"), S("Typ"), S("Popis"), S("Z portfolia"), S("Na portfolio"), S("Stav"),
             S("ISIN"), S("Počet"), S("Pořiz. cena"), S("Tržní cena"), S("Měna")}}},
       "This is Patria's Cenné papíry tab, which logs instructions to move securities between your own portfolios "
       "rather than purchases or sales — it is not a holdings list. Nothing in it is imported. Export Transakce → "
       "Obchodní pokyny for your trades and → Cash flow for interest and dividends.",
       true},
      {{{1, {S("Měnové konverze")}},
        {2, {S("Datum"), S("Portfolio"), S("Debit"), S("Kredit"), S("Kurz"), S("Stav")}}},
       "This is Patria's Měnové konverze tab, which logs currency conversions inside the account. Nothing in it is "
       "imported — a conversion moves no money in or out, and this app converts at its own rates. Export Transakce "
       "→ Obchodní pokyny for your trades and → Cash flow for interest and dividends.",
       true},
      {{{1, {S("Peníze")}},
        {2, {S("Datum a čas přijetí pokynu"), S("Typ"), S("Z portfolia"), S("Na portfolio"), S("Stav"), S("Částka"),
             S("Měna")}}},
       "This is Patria's Peníze tab, which logs instructions to move cash between your own portfolios. Nothing in "
       "it is imported — an internal transfer is not a deposit and must not move the portfolio's total. Export "
       "Transakce → Obchodní pokyny for your trades and → Cash flow for interest and dividends.",
       true},
      {{{1, {S("Cash flow")}}, {2, shifted}}, no_table, false},
      {{{1, {S("Cash flow")}}, {2, plain}}, no_table, false},
      {{{1, {S("Cash flow")}}}, no_table, false},
      {{{1, {S("Peněžní zůstatky v čase")}}, {2, {S("Název"), S("31.01.2024")}}, {3, {S("Vytvořeno dne: 05.02.2024")}}},
       "no balance rows under the Peněžní zůstatky header",
       false},
  };
  for (const auto& c : cases) {
    const auto b = book("Transakce", c.table);
    try {
      pa::parse_book(b);
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const app::parsers::ImportRefused& e) {
      EXPECT_TRUE(c.refused);
      EXPECT_EQ(e.what(), c.message);
    } catch (const std::invalid_argument& e) {
      EXPECT_FALSE(c.refused);
      EXPECT_EQ(e.what(), c.message);
    }
    EXPECT_EQ(pa::Patria().detect_workbook(b), c.message != no_table);
  }
  EXPECT_FALSE(pa::Patria().detect_workbook(xlsx::Book(std::vector<xlsx::Sheet>{})));
}

// Balance lines: observed values up to the creation day become records that move no cash; later
// values ride on the line's last observed record.
TEST(Patria, BalancePivot) {
  const Table t = {
      {1, {S("Peněžní zůstatky v čase")}},
      {2, {S("Název"), S("06.02.2024"), S("05.02.2024 00:00"), S("31.01.2024"), S("poznámka")}},
      {3, {S("Volné prostředky CZK"), S("2 000,00"), S("1\u00a0500,50"), S("-1 000"), S("x")}},
      {4, {S("Tento výpis je informativní")}},
      {5, {S("Blokace"), S("–"), S(""), S("12,5")}},
      {6, {S("Projekce"), S("3,0")}},
      {7, {S("Vytvořeno dne: 05.02.2024")}},
  };
  const auto txs = pa::parse_book(book("Peněžní zůstatky v čase", t), "p");
  const std::vector<Want> want = {
      {"2024-01-31", "cash", "", "Blokace", 0, {}, {}, {}, {}, {},
       R"J({"tab": "Peněžní zůstatky v čase", "balanceLine": "Blokace", "balance": 12.5,
           "importSkips": {"types": {"Blokace on 2024-02-05": 1, "Blokace on 2024-02-06": 1,
                                     "Projekce on 2024-01-31": 1, "Projekce on 2024-02-05": 1}}})J"},
      {"2024-01-31", "cash", "", "Volné prostředky CZK", 0, {}, {}, {}, {}, {},
       R"J({"tab": "Peněžní zůstatky v čase", "balanceLine": "Volné prostředky CZK", "balance": -1000.0})J"},
      {"2024-02-05", "cash", "", "Volné prostředky CZK", 0, {}, {}, {}, {}, {},
       R"J({"tab": "Peněžní zůstatky v čase", "balanceLine": "Volné prostředky CZK", "balance": 1500.5,
           "projected": [{"date": "2024-02-06", "balance": 2000.0}]})J"},
  };
  qvtest::expect_records(txs, want, "p");
}

TEST(Patria, CellReaders) {
  EXPECT_EQ(pa::norm(" Obchodní\u00a0 \tPOKYNY "), "obchodní pokyny");
  EXPECT_EQ(pa::norm("Straße"), "strasse");
  EXPECT_EQ(pa::norm("a\u200bb"), "a\u200bb");
  struct DateCase {
    const char* text;
    const char* want;  // "" for none
  };
  const DateCase dates[] = {
      {"05.03.2024", "2024-03-05"}, {" 05.03.2024 14:30 ", "2024-03-05"}, {"05.03.2024  14:30:15", "2024-03-05"},
      {"5.3.2024", ""},             {"2024-03-05", ""},                   {"05.03.2024T14:30", ""},
      {"05.03.2024 14:30 CET", ""}, {"31.02.2024", ""},                   {"", ""},
  };
  for (const auto& c : dates) {
    const auto d = pa::as_date(c.text);
    EXPECT_EQ(d ? app::compat::dates::isoformat(*d) : "", c.want) << c.text;
  }
  const xlsx::CellValue truth = true, zero = std::int64_t{0}, twelve = std::int64_t{12}, text = S(" 2.5 "),
                        comma = S("1,5"), empty = S(""), nan = S("nan");
  EXPECT_EQ(pa::as_float(&truth), std::nullopt);
  EXPECT_EQ(pa::as_float(&zero), 0.0);
  EXPECT_EQ(pa::as_float(&twelve), 12.0);
  EXPECT_EQ(pa::as_float(&text), 2.5);
  EXPECT_EQ(pa::as_float(&comma), std::nullopt);
  EXPECT_EQ(pa::as_float(&empty), std::nullopt);
  EXPECT_EQ(pa::as_float(&nan), std::nullopt);
  EXPECT_EQ(pa::as_float(nullptr), std::nullopt);
  struct NumCase {
    const char* text;
    std::optional<double> want;
  };
  const NumCase numbers[] = {
      {"1\u00a0234,56", 1234.56}, {"1\u202f234,56", 1234.56}, {"1\u2009234,56", 1234.56},
      {"1\u2007234,56", 1234.56}, {"1 234,56", 1234.56},     {"-1 000", -1000.0},
      {"1234.5", 1234.5},         {"1.234,56", {}},          {"12,5 Kč", {}},
      {"1\t234", {}},             {"", {}},                  {"inf", {}},
  };
  for (const auto& c : numbers) EXPECT_EQ(pa::cz_number(c.text), c.want) << c.text;

  pa::Notes n;
  EXPECT_TRUE(n.as_dict().empty());
  n.type_("  ");
  n.type_(" Typ ");
  n.type_("Typ");
  n.type_("TYP");
  EXPECT_EQ(n.as_dict().dump(), R"J({"types":{"(blank)":1,"TYP":1,"Typ":2}})J");
}

TEST(Patria, LocationWindowAndDataRows) {
  // Title twice: the window is sought above the first one; rows without cells between title and
  // header do not matter; a blank data row is not counted; a footer without its colon is data.
  const Table t = {
      {1, {S("Splatnost: 05.03.2024 - 05.03.2024")}},
      {2, {S("Cash flow")}},
      {3, {S("Splatnost: 01.01.2024 \u2013 31.01.2024")}},
      {4, {S("cash  FLOW")}},
      {8, CASH_HEADER},
      {9, {S(""), S(" ")}},
      {10, {S("05.03.2024"), S(""), S("Kreditní úrok"), S("Úrok"), S(""), 1.0, S("CZK")}},
      {11, {S("Vytvořeno dne : 05.02.2024")}},
  };
  const auto txs = pa::parse_book(book("Transakce", t));
  ASSERT_EQ(txs.size(), 1u);
  EXPECT_EQ(txs[0].source, "patria");
  EXPECT_EQ(txs[0].raw["importSkips"].dump(),
            R"J({"dates":1,"window":{"from":"2024-03-05","to":"2024-03-05","days":1,"hint":"Patria's export dialog defaults to one month; widen Splatnost and export again to reach the rest of the account."}})J");
  const auto sheet = book("Transakce", {{1, {S("Splatnost: 31.01.2024 - 01.01.2024")}},
                                        {2, {S("splatnost: 01.01.2024 - 02.01.2024")}},
                                        {3, {S("Splatnost: 01.02.2024 - 31.02.2024")}},
                                        {4, {S("Cash flow")}},
                                        {5, {S("Splatnost: 01.01.2024 - 02.01.2024")}}});
  EXPECT_TRUE(pa::window(*sheet.sheet(), 4).empty());
  EXPECT_EQ(pa::created_on(*book("x", {{1, {S("vytvořeno dne: 05.02.2024")}}, {2, {S("Vytvořeno dne: 31.02.2024")}},
                                       {3, {S("Vytvořeno dne: 05.02.2024")}}})
                                .sheet()),
            std::nullopt);
}

}  // namespace
