// Workbooks read end to end: in the document child, handed back as sheets, over-long rows dropped.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "app/imports/document_limits.hpp"
#include "app/formats/xlsx.hpp"
#include "support/test_support.hpp"
#include "xlsx/workbook_builder.hpp"

namespace {

namespace xlsx = app::formats::xlsx;
using xlsx::CellValue;
using xlsx::DateTime;

std::string refusal(const std::string& data) {
  try {
    xlsx::open_workbook(data);
  } catch (const xlsx::NotAWorkbook& e) {
    return e.what();
  }
  return "<opened>";
}

const char* const kStyles =
    "<?xml version=\"1.0\"?><styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
    "<numFmts count=\"3\"><numFmt numFmtId=\"164\" formatCode=\"dd/mm/yyyy\\ hh:mm\"/>"
    "<numFmt numFmtId=\"165\" formatCode=\"&quot;day&quot;\\ 0.00;[Red]\\-0.00\"/>"
    "<numFmt numFmtId=\"166\" formatCode=\"[$-409]mmm\\ d&quot;,&quot;\\ yyyy\"/></numFmts>"
    "<cellStyleXfs count=\"1\"><xf numFmtId=\"14\"/></cellStyleXfs>"
    "<cellXfs count=\"5\"><xf numFmtId=\"0\"/><xf numFmtId=\"14\"/><xf numFmtId=\"164\"/><xf numFmtId=\"165\"/>"
    "<xf numFmtId=\"166\"/></cellXfs></styleSheet>";

TEST(XlsxReaderTest, ValueKindsOfEveryCellType) {
  const std::string rows =
      "<row r=\"1\">"
      "<c r=\"A1\" t=\"s\"><v>0</v></c>"                                    // shared string
      "<c r=\"B1\" t=\"s\"><v>1</v></c>"                                    // shared rich text
      "<c r=\"C1\" t=\"inlineStr\"><is><t>inline</t></is></c>"
      "<c r=\"D1\" t=\"b\"><v>1</v></c><c r=\"E1\" t=\"b\"><v>0</v></c>"
      "<c r=\"F1\" t=\"e\"><v>#N/A</v></c>"
      "<c r=\"G1\" t=\"str\"><f>A1&amp;\"!\"</f><v>Date!</v></c>"          // formula with its text result
      "<c r=\"H1\"><f>1+1</f></c>"                                          // formula without a result
      "<c r=\"I1\"><f>1+1</f><v>2</v></c>"
      "<c r=\"J1\"><v>-12.5</v></c><c r=\"K1\"><v>1e3</v></c><c r=\"L1\"><v>0</v></c>"
      "<c r=\"M1\" t=\"s\"><v>2</v></c>"                                    // shared empty text: not kept
      "<c r=\"N1\" t=\"s\"><v>3</v></c>"                                    // spaces only: kept
      "</row>"
      "<row r=\"3\">"
      "<c r=\"A3\" s=\"1\"><v>45356</v></c>"                                // built-in date
      "<c r=\"B3\" s=\"2\"><v>45356.5</v></c>"                              // custom date-time
      "<c r=\"C3\" s=\"3\"><v>45356</v></c>"                                // quoted "day" is no date
      "<c r=\"D3\" s=\"1\"><v>0.75</v></c>"                                 // below one day: a time
      "<c r=\"E3\" s=\"4\"><v>59</v></c><c r=\"F3\" s=\"4\"><v>61</v></c>"  // around 29 February 1900
      "<c r=\"G3\" t=\"d\"><v>2024-03-05T14:07:09Z</v></c>"
      "<c r=\"H3\" s=\"1\"><v>99999999</v></c>"                             // beyond year 9999: the number
      "</row>"
      "<row><c r=\"B4\"><v>4</v></c><c r=\"A4\"><v>3</v></c></row>"         // numbered after row 3
      "<row r=\"2\"><c r=\"A2\"><v>9</v></c></row>"                          // behind row 4: passed over
      "<row r=\"6\"><c r=\"A6\"><f>X</f></c></row>";                        // nothing kept
  std::string shared = "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
                       "<si><t>Date</t></si>"
                       "<si><r><t>Bo</t></r><r><rPr><b/></rPr><t>ld</t></r><rPh><t>IGNORED</t></rPh></si>"
                       "<si><t/></si><si><t xml:space=\"preserve\">   </t></si></sst>";
  auto book = xlsx::open_workbook(xlsxtest::zip(xlsxtest::workbook({{"Data", xlsxtest::worksheet(rows)}}, shared, kStyles)));
  ASSERT_EQ(book.names(), std::vector<std::string>{"Data"});
  const xlsx::Sheet& s = *book.sheet();
  struct Case {
    const char* ref;
    CellValue value;
  };
  const std::vector<Case> cases = {
      {"A1", std::string("Date")}, {"B1", std::string("Bold")}, {"C1", std::string("inline")},
      {"D1", true}, {"E1", false}, {"F1", std::string("#N/A")}, {"G1", std::string("Date!")},
      {"I1", std::int64_t{2}}, {"J1", -12.5}, {"K1", 1000.0}, {"L1", std::int64_t{0}}, {"N1", std::string("   ")},
      {"A3", DateTime{2024, 3, 5}}, {"B3", DateTime{2024, 3, 5, 12}}, {"C3", std::int64_t{45356}},
      {"D3", xlsx::Time{18}}, {"E3", DateTime{1900, 2, 28}}, {"F3", DateTime{1900, 3, 1}},
      {"G3", DateTime{2024, 3, 5, 14, 7, 9}}, {"H3", std::int64_t{99999999}},
      {"A4", std::int64_t{3}}, {"B4", std::int64_t{4}},
  };
  for (const auto& c : cases) {
    const CellValue* v = s.value(c.ref);
    ASSERT_NE(v, nullptr) << c.ref;
    EXPECT_EQ(*v, c.value) << c.ref << " reads " << xlsx::text(*v);
  }
  for (const char* absent : {"H1", "M1", "A2", "A6"}) EXPECT_EQ(s.value(absent), nullptr) << absent;
  EXPECT_EQ(s.row_numbers(), (std::vector<std::int64_t>{1, 3, 4}));
  EXPECT_EQ(s.row(4).front().first, "A") << "cells come in column order";
}

// statement.xlsx was saved by a spreadsheet program from statement.fods beside it
// (soffice --headless --convert-to xlsx statement.fods): its own styles, shared strings, a
// date-time serial with a rounding tail, cached formula results, a boolean formula and an error.
TEST(XlsxReaderTest, WorkbookSavedByASpreadsheetProgram) {
  auto book = xlsx::open_workbook(qvtest::read_file(qvtest::source_dir() / "tests/xlsx/statement.xlsx"));
  ASSERT_EQ(book.names(), (std::vector<std::string>{"Transactions", "Summary"}));
  const xlsx::Sheet& t = *book.sheet("Transactions");
  using Texts = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(t.text_row(1), (Texts{{"A", "Date"}, {"B", "Type"}, {"C", "Ticker"}, {"D", "Quantity"}, {"E", "Price"},
                                  {"F", "Amount"}, {"G", "Settled"}}));
  EXPECT_EQ(t.text_row(2), (Texts{{"A", "2024-03-05 00:00:00"}, {"B", "Buy"}, {"C", "ACME"}, {"D", "10"}, {"E", "12.5"},
                                  {"F", "125"}, {"G", "TRUE"}}));
  EXPECT_EQ(t.text_row(3), (Texts{{"A", "2024-03-06 00:00:00"}, {"B", "Sell"}, {"C", "ACME"}, {"D", "-4"},
                                  {"E", "13.25"}, {"F", "-53"}, {"G", "FALSE"}}));
  EXPECT_EQ(t.row_numbers(), (std::vector<std::int64_t>{1, 2, 3, 5}));
  EXPECT_EQ(*t.value("A5"), CellValue(DateTime{2024, 3, 7, 14, 30}));
  EXPECT_EQ(*t.value("C5"), CellValue(std::string("  Widget Co  ")));
  EXPECT_EQ(t.cell("C5"), "Widget Co");
  EXPECT_EQ(*t.value("G2"), CellValue(true));
  const xlsx::Sheet& summary = *book.sheet("Summary");
  EXPECT_EQ(summary.text_row(1), (Texts{{"A", "Net"}, {"B", "72"}, {"C", "TRUE"}, {"D", "#DIV/0!"}}));
}

TEST(XlsxReaderTest, SheetOrderAndWhatIsNotAWorksheet) {
  // The workbook's own order decides, not the archive's; a chart sheet is left out.
  auto members = xlsxtest::workbook({{"First", xlsxtest::worksheet("<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>")},
                                     {"Second", xlsxtest::worksheet("")}});
  for (auto& m : members) {
    if (m.name == "xl/workbook.xml") {
      auto at = m.data.find("</sheets>");
      m.data.insert(at, "<sheet name=\"Chart\" sheetId=\"9\" r:id=\"rIdC\"/>");
    }
    if (m.name == "xl/_rels/workbook.xml.rels") {
      auto at = m.data.find("</Relationships>");
      m.data.insert(at, "<Relationship Id=\"rIdC\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                        "relationships/chartsheet\" Target=\"chartsheets/sheet1.xml\"/>");
    }
  }
  std::swap(members[4], members[5]);  // sheet2.xml before sheet1.xml in the archive
  auto book = xlsx::open_workbook(xlsxtest::zip(members));
  EXPECT_EQ(book.names(), (std::vector<std::string>{"First", "Second"}));
  EXPECT_EQ(book.sheet("First")->cell("A1"), "1");
}

TEST(XlsxReaderTest, RefusalsReachTheCallerWithTheirText) {
  auto plain = [](const std::vector<xlsxtest::Member>& members) { return xlsxtest::zip(members); };
  std::vector<xlsxtest::SheetSpec> many;
  for (int i = 0; i < 33; ++i) many.push_back({"S" + std::to_string(i), xlsxtest::worksheet("")});
  auto doctype_book = xlsxtest::workbook({{"S", xlsxtest::worksheet("")}});
  for (auto& m : doctype_book)
    if (m.name == "xl/workbook.xml") m.data.insert(m.data.find("<workbook"), "<!DOCTYPE workbook [<!ENTITY e \"x\">]>");
  // The styles part is not read by the gate; the reader cuts it off at its declared size.
  std::string lying_styles = plain(xlsxtest::workbook({{"S", xlsxtest::worksheet("")}}, "", kStyles));
  xlsxtest::set_declared_size(lying_styles, "xl/styles.xml", 100);
  // A relationship that points a worksheet outside the folder the gate counted.
  auto outside = xlsxtest::workbook({{"S", xlsxtest::worksheet("")}});
  outside.push_back({"xl/other/sheet.xml", xlsxtest::worksheet("")});
  for (auto& m : outside)
    if (m.name == "xl/_rels/workbook.xml.rels") {
      auto at = m.data.find("worksheets/sheet1.xml");
      m.data.replace(at, std::string("worksheets/sheet1.xml").size(), "other/sheet.xml");
    }
  struct Case {
    const char* name;
    std::string data;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"text", "Date,Amount\n", "Not a bounded .xlsx archive."},
      {"33 worksheets", plain(xlsxtest::workbook(many)), "Too many worksheets."},
      {"document type in the workbook part", plain(doctype_book), "Workbook parts may not declare a document type."},
      {"styles larger than declared", lying_styles, "Worksheet expansion exceeds the safe import limit."},
      {"worksheet outside the counted folder", plain(outside),
       "unreadable workbook: WorkbookError: worksheet 'S' lies outside xl/worksheets/"},
      {"shared string that does not exist",
       plain(xlsxtest::workbook({{"S", xlsxtest::worksheet("<row r=\"1\"><c r=\"A1\" t=\"s\"><v>5</v></c></row>")}},
                                xlsxtest::shared_strings({"a"}))),
       "cell A1 names shared string 5, which the workbook lacks"},
      {"number that is not finite",
       plain(xlsxtest::workbook({{"S", xlsxtest::worksheet("<row r=\"1\"><c r=\"B1\"><v>1e999</v></c></row>")}})),
       "Worksheet cell B1 holds a number that is not finite."},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.data), c.message) << c.name;
}

TEST(XlsxReaderTest, OneLargeStringRepeatedCannotOutgrowTheAnswer) {
  // 4 MiB of shared string is within its bound; five cells naming it would be 20 MiB of answer.
  std::string big(4u << 20, 'x');
  std::string cells = "<row r=\"1\">";
  for (char col = 'A'; col <= 'E'; ++col) cells += std::string("<c r=\"") + col + "1\" t=\"s\"><v>0</v></c>";
  cells += "</row>";
  EXPECT_EQ(refusal(xlsxtest::zip(xlsxtest::workbook({{"S", xlsxtest::worksheet(cells)}}, xlsxtest::shared_strings({big})))),
            "Document output exceeds the safe limit.");
}

TEST(XlsxReaderTest, RepeatedWorksheetNameReadsItsFirstEntry) {
  auto members = xlsxtest::workbook({{"S", xlsxtest::worksheet("<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>")}});
  members.push_back({"xl/worksheets/sheetX.xml", xlsxtest::worksheet("<row r=\"1\"><c r=\"A1\"><v>2</v></c></row>")});
  std::string data = xlsxtest::zip(members);
  xlsxtest::rename_entries(data, "xl/worksheets/sheetX.xml", "xl/worksheets/sheet1.xml");
  EXPECT_EQ(xlsx::open_workbook(data).sheet()->cell("A1"), "1");
}

std::vector<std::int64_t> g_dropped;
void record_dropped(std::int64_t n) { g_dropped.push_back(n); }

TEST(XlsxReaderTest, OverLongRowsDroppedPerSheet) {
  const std::string long_text(xlsx::CELL_MAX + 1, 'x');
  auto rows = [&](std::vector<int> long_rows, int total) {
    std::string out;
    for (int r = 1; r <= total; ++r) {
      bool is_long = std::find(long_rows.begin(), long_rows.end(), r) != long_rows.end();
      out += "<row r=\"" + std::to_string(r) + "\"><c r=\"A" + std::to_string(r) + "\" t=\"inlineStr\"><is><t>" +
             (is_long ? long_text : "ok") + "</t></is></c></row>";
    }
    return out;
  };
  std::string data = xlsxtest::zip(xlsxtest::workbook(
      {{"One", xlsxtest::worksheet(rows({2, 3, 5}, 6))}, {"Two", xlsxtest::worksheet(rows({1}, 2))}}));
  xlsx::set_long_row_sink(&record_dropped);
  g_dropped.clear();
  auto book = xlsx::open_workbook(data);
  xlsx::set_long_row_sink(nullptr);
  EXPECT_EQ(g_dropped, (std::vector<std::int64_t>{3, 1}));
  EXPECT_EQ(book.sheet("One")->row_numbers(), (std::vector<std::int64_t>{1, 4, 6}));
  EXPECT_EQ(book.sheet("Two")->row_numbers(), (std::vector<std::int64_t>{2}));
}

TEST(XlsxReaderTest, ThirdConcurrentDocumentIsRefusedAtOnce) {
  qvtest::TempDir dir;
  auto hold = [&](int i) {
    std::string started = (dir.path() / ("started" + std::to_string(i))).string();
    return std::async(std::launch::async, [started, release = (dir.path() / "release").string()] {
      return app::document_limits::parse("test_wait", started + "\n" + release).get<std::string>();
    });
  };
  auto a = hold(1), b = hold(2);
  for (int i = 1; i <= 2; ++i)
    while (!std::filesystem::exists(dir.path() / ("started" + std::to_string(i))))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string workbook = xlsxtest::zip(xlsxtest::workbook({{"S", xlsxtest::worksheet("")}}));
  EXPECT_EQ(refusal(workbook), "Too many documents are being parsed; retry shortly.");
  qvtest::write_file(dir.path() / "release", "go");
  EXPECT_EQ(a.get(), "released");
  EXPECT_EQ(b.get(), "released");
  EXPECT_EQ(refusal(workbook), "<opened>");
}

}  // namespace
