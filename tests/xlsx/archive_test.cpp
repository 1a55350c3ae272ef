// The gate in front of every workbook read: what counts as a workbook, and each bound at its limit
// and one past it, on archives built here with the ZIP library.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/formats/xlsx.hpp"
#include "xlsx/workbook_builder.hpp"

namespace {

namespace xlsx = app::formats::xlsx;
using xlsxtest::Member;

std::string refusal(const std::string& data) {
  try {
    xlsx::validate_expansion(data);
  } catch (const xlsx::NotAWorkbook& e) {
    return e.what();
  }
  return "<accepted>";
}

std::string one_sheet(const std::string& sheet_xml) {
  return xlsxtest::zip(xlsxtest::workbook({{"Sheet1", sheet_xml}}));
}

// Rows of `per_row` cells filling `cells` cells from A1.
std::string cell_rows(std::size_t cells, std::size_t per_row) {
  std::string out;
  for (std::size_t i = 0; i < cells; i += per_row) {
    std::string r = std::to_string(i / per_row + 1);
    out += "<row r=\"" + r + "\">";
    for (std::size_t j = 0; j < per_row && i + j < cells; ++j)
      out += "<c r=\"" + xlsx::letter(static_cast<std::int64_t>(j + 1)) + r + "\"><v>1</v></c>";
    out += "</row>";
  }
  return out;
}

TEST(XlsxGateTest, CoordinatesReadAndRefused) {
  struct Case {
    const char* ref;
    std::int64_t row, col;  // 0: refused with `message`
    const char* message;
  };
  const char* bad = "Invalid worksheet coordinate.";
  const char* big = "Worksheet dimensions exceed the safe import limit.";
  const std::vector<Case> cases = {
      {"A1", 1, 1, ""},          {"c5", 5, 3, ""},         {"Z9", 9, 26, ""},       {"AA1", 1, 27, ""},
      {"IV1", 1, 256, ""},       {"A100000", 100000, 1, ""}, {"IV7812", 7812, 256, ""},
      {"IW1", 0, 0, big},        {"A100001", 0, 0, big},   {"IV7813", 0, 0, big},
      {"ZZZZZZZZZZZZZZZZ1", 0, 0, big}, {"A99999999999999999999999", 0, 0, big},
      {"", 0, 0, bad},           {"A", 0, 0, bad},         {"1", 0, 0, bad},        {"A0", 0, 0, bad},
      {"A01", 0, 0, bad},        {"$B$7", 0, 0, bad},      {"B$7", 0, 0, bad},      {"A1 B2", 0, 0, bad},
      {"A-1", 0, 0, bad},        {"A1.5", 0, 0, bad},      {" A1", 0, 0, bad},
  };
  for (const auto& c : cases) {
    if (c.row != 0) {
      EXPECT_EQ(xlsx::coordinate(c.ref), std::make_pair(c.row, c.col)) << c.ref;
    } else {
      try {
        xlsx::coordinate(c.ref);
        ADD_FAILURE() << c.ref << " accepted";
      } catch (const xlsx::NotAWorkbook& e) {
        EXPECT_STREQ(e.what(), c.message) << c.ref;
      }
    }
  }
}

TEST(XlsxGateTest, WhatCountsAsAWorkbook) {
  auto minimal = xlsxtest::workbook({{"Sheet1", xlsxtest::worksheet("")}});
  auto without = [&](const std::string& name) {
    std::vector<Member> out;
    for (const auto& m : minimal)
      if (m.name != name) out.push_back(m);
    return xlsxtest::zip(out);
  };
  std::string valid = xlsxtest::zip(minimal);
  std::string truncated = valid.substr(0, valid.size() - 10);
  struct Case {
    const char* name;
    std::string data;
    bool workbook;
  };
  const std::vector<Case> cases = {
      {"empty", "", false},
      {"one byte", "P", false},
      {"PK but no archive", "PK\x03\x04 not really", false},
      {"text", "Date,Amount\n2024-01-01,1\n", false},
      {"damaged central directory", truncated, false},
      {"without xl/workbook.xml", without("xl/workbook.xml"), false},
      {"without [Content_Types].xml", without("[Content_Types].xml"), false},
      {"minimal workbook", valid, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(xlsx::looks_like_workbook(c.data), c.workbook) << c.name;
    EXPECT_EQ(refusal(c.data), c.workbook ? "<accepted>" : "Not a bounded .xlsx archive.") << c.name;
  }
}

TEST(XlsxGateTest, DistinctNamesUpToTwoThousand) {
  // The workbook brings 4 members (no shared strings or styles); fillers make up the rest.
  auto with_names = [](std::size_t distinct, bool repeat_one) {
    auto members = xlsxtest::workbook({{"Sheet1", xlsxtest::worksheet("")}});
    std::size_t base = members.size();
    for (std::size_t i = base; i < distinct; ++i) members.push_back({"docProps/f" + std::to_string(10000 + i), ""});
    // One more entry under a placeholder of the same length, renamed afterwards to repeat a name.
    if (repeat_one) members.push_back({"docProps/fXXXXX", ""});
    std::string data = xlsxtest::zip(members);
    if (repeat_one) xlsxtest::rename_entries(data, "docProps/fXXXXX", "docProps/f" + std::to_string(10000 + base));
    return data;
  };
  EXPECT_TRUE(xlsx::looks_like_workbook(with_names(2000, false)));
  EXPECT_TRUE(xlsx::looks_like_workbook(with_names(2000, true))) << "a repeated name counts once";
  EXPECT_FALSE(xlsx::looks_like_workbook(with_names(2001, false)));
  EXPECT_EQ(refusal(with_names(2001, false)), "Not a bounded .xlsx archive.");
}

TEST(XlsxGateTest, DeclaredSizeUpToSixtyFourMebibytes) {
  // Only the central directory is judged: declared sizes are written over the real ones.
  auto members = xlsxtest::workbook({{"Sheet1", xlsxtest::worksheet("")}});
  std::uint64_t rest = 0;
  for (const auto& m : members) rest += m.data.size();
  auto with_big = [&](std::uint64_t declared, bool twice) {
    auto all = members;
    all.push_back({"xl/media/big.bin", "x"});
    if (twice) all.push_back({"xl/media/BIG.bin", "x"});
    std::string data = xlsxtest::zip(all);
    if (twice) xlsxtest::rename_entries(data, "xl/media/BIG.bin", "xl/media/big.bin");
    xlsxtest::set_declared_size(data, "xl/media/big.bin", static_cast<std::uint32_t>(declared));
    return data;
  };
  const std::uint64_t room = xlsx::MAX_UNCOMPRESSED - rest;
  EXPECT_TRUE(xlsx::looks_like_workbook(with_big(room, false)));
  EXPECT_FALSE(xlsx::looks_like_workbook(with_big(room + 1, false)));
  EXPECT_EQ(refusal(with_big(room + 1, false)), "Not a bounded .xlsx archive.");
  // A repeated name's entries each count in the sum.
  EXPECT_TRUE(xlsx::looks_like_workbook(with_big(room / 2, true)));
  EXPECT_FALSE(xlsx::looks_like_workbook(with_big(room / 2 + 1, true)));
}

TEST(XlsxGateTest, ThirtyTwoWorksheetParts) {
  auto with_sheets = [](std::size_t n) {
    std::vector<xlsxtest::SheetSpec> sheets;
    for (std::size_t i = 0; i < n; ++i) sheets.push_back({"S" + std::to_string(i + 1), xlsxtest::worksheet("")});
    auto members = xlsxtest::workbook(sheets);
    // Neither a relationships entry nor an upper-case .XML below the folder is a worksheet part.
    members.push_back({"xl/worksheets/_rels/sheet1.xml.rels", "<Relationships/>"});
    members.push_back({"xl/worksheets/extra.XML", "<x/>"});
    return xlsxtest::zip(members);
  };
  EXPECT_EQ(refusal(with_sheets(32)), "<accepted>");
  EXPECT_EQ(refusal(with_sheets(33)), "Too many worksheets.");
}

TEST(XlsxGateTest, SharedStringsSizeAndCount) {
  const std::string head = xlsxtest::shared_strings({});
  const std::string open = head.substr(0, head.size() - std::string("</sst>").size());
  // A part of exactly `bytes` bytes holding `items` strings, padded with white space.
  auto part = [&](std::size_t items, std::size_t bytes) {
    std::string out = open;
    for (std::size_t i = 0; i < items; ++i) out += "<si><t>s</t></si>";
    out += std::string(bytes > out.size() + 6 ? bytes - out.size() - 6 : 0, ' ') + "</sst>";
    return out;
  };
  auto book = [](const std::string& shared) {
    return xlsxtest::zip(xlsxtest::workbook({{"Sheet1", xlsxtest::worksheet("")}}, shared));
  };
  EXPECT_EQ(refusal(book(part(1, xlsx::MAX_SHARED_STRING_BYTES))), "<accepted>");
  EXPECT_EQ(refusal(book(part(1, xlsx::MAX_SHARED_STRING_BYTES + 1))), "Shared strings exceed the safe import limit.");
  EXPECT_EQ(refusal(book(part(xlsx::MAX_SHARED_STRINGS, 0))), "<accepted>");
  EXPECT_EQ(refusal(book(part(xlsx::MAX_SHARED_STRINGS + 1, 0))), "Too many shared strings.");
  // The count stops at the first excess, before the rest of the part is read (here: malformed).
  std::string broken = part(xlsx::MAX_SHARED_STRINGS + 1, 0);
  broken.insert(broken.size() - 6, "<<<");
  EXPECT_EQ(refusal(book(broken)), "Too many shared strings.");
}

TEST(XlsxGateTest, PopulatedCellsOverAllWorksheets) {
  const std::size_t half = xlsx::MAX_CELLS / 2;
  auto two_sheets = [&](std::size_t second, const std::string& tail = "") {
    return xlsxtest::zip(xlsxtest::workbook({{"A", xlsxtest::worksheet(cell_rows(half, 100))},
                                             {"B", xlsxtest::worksheet(cell_rows(second, 100) + tail)}}));
  };
  EXPECT_EQ(refusal(two_sheets(half)), "<accepted>");
  EXPECT_EQ(refusal(two_sheets(half + 1)), "Too many populated worksheet cells.");
  // The cell past the limit is refused for its number before its (missing) reference is read.
  EXPECT_EQ(refusal(two_sheets(half, "<row><c><v>1</v></c></row>")), "Too many populated worksheet cells.");
}

TEST(XlsxGateTest, WorksheetElementsJudgedInOrder) {
  const char* bad = "Invalid worksheet coordinate.";
  const char* big = "Worksheet dimensions exceed the safe import limit.";
  const char* wide = "Worksheet expansion exceeds the safe import limit.";
  struct Case {
    const char* name;
    std::string sheet_data, dimension;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"cell without r", "<row r=\"1\"><c><v>1</v></c></row>", "", bad},
      {"row without r is ignored", "<row><c r=\"A1\"><v>1</v></c></row>", "", "<accepted>"},
      {"row with empty r is ignored", "<row r=\"\"/>", "", "<accepted>"},
      {"row r of 0", "<row r=\"0\"/>", "", bad},
      {"row r of 01", "<row r=\"01\"/>", "", bad},
      {"row r past the rows", "<row r=\"100001\"/>", "", big},
      {"absolute cell reference", "<row r=\"1\"><c r=\"$A$1\"/></row>", "", bad},
      {"dimension at the limit", "", "A1:IV7812", "<accepted>"},
      {"dimension one row past", "", "A1:IV7813", big},
      {"dimension with a lone colon", "", ":", "<accepted>"},
      {"dimension with a trailing colon", "", "A1:", "<accepted>"},
      {"dimension with three pieces", "", "A1:B2:C0", bad},
      {"dimension with a space", "", "A1 B2", bad},
      {"sparse corners span too much", "<row r=\"1\"><c r=\"IV1\"/></row><row r=\"100000\"><c r=\"A100000\"/></row>", "", wide},
      {"first offending element decides", "<row r=\"1\"><c r=\"IW1\"/><c r=\"A0\"/></row>", "", big},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(one_sheet(xlsxtest::worksheet(c.sheet_data, c.dimension))), c.message) << c.name;
}

TEST(XlsxGateTest, RectanglesAddUpOverWorksheets) {
  auto sheets = [](std::size_t n) {
    std::vector<xlsxtest::SheetSpec> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back({"S" + std::to_string(i), xlsxtest::worksheet("", "A1:J100000")});
    out.push_back({"Empty", xlsxtest::worksheet("")});  // adds nothing
    return xlsxtest::zip(xlsxtest::workbook(out));
  };
  EXPECT_EQ(refusal(sheets(2)), "<accepted>");
  EXPECT_EQ(refusal(sheets(3)), "Worksheet expansion exceeds the safe import limit.");
}

TEST(XlsxGateTest, MemberThatInflatesBeyondItsDeclaredSizeIsCutOff) {
  // The archive claims a small worksheet; the data behind it holds more cells than the claim.
  const std::string sheet = xlsxtest::worksheet(cell_rows(1000, 10));
  for (std::string part : {"xl/worksheets/sheet1.xml", "xl/sharedStrings.xml"}) {
    std::string data = xlsxtest::zip(xlsxtest::workbook({{"Sheet1", sheet}}, xlsxtest::shared_strings({"a", "b"})));
    EXPECT_EQ(refusal(data), "<accepted>");
    xlsxtest::set_declared_size(data, part, 64);
    EXPECT_TRUE(xlsx::looks_like_workbook(data));
    EXPECT_EQ(refusal(data), "Worksheet expansion exceeds the safe import limit.") << part;
  }
}

TEST(XlsxGateTest, RepeatedNamesAreEachChecked) {
  // Two entries named sheet1.xml: the second, which a by-name reader might pick, is read too.
  auto with_shadow = [](const std::string& shadow) {
    auto members = xlsxtest::workbook({{"Sheet1", xlsxtest::worksheet(cell_rows(10, 10))}});
    members.push_back({"xl/worksheets/sheetX.xml", shadow});
    std::string data = xlsxtest::zip(members);
    xlsxtest::rename_entries(data, "xl/worksheets/sheetX.xml", "xl/worksheets/sheet1.xml");
    return data;
  };
  EXPECT_EQ(refusal(with_shadow(xlsxtest::worksheet(cell_rows(10, 10)))), "<accepted>");
  EXPECT_EQ(refusal(with_shadow(xlsxtest::worksheet(cell_rows(xlsx::MAX_CELLS - 5, 100)))),
            "Too many populated worksheet cells.");
  EXPECT_EQ(refusal(with_shadow(xlsxtest::worksheet("", "A1:IV100000"))), "Worksheet dimensions exceed the safe import limit.");
  // A repeated worksheet name also counts twice towards the worksheet limit.
  std::vector<xlsxtest::SheetSpec> sheets;
  for (int i = 0; i < 32; ++i) sheets.push_back({"S" + std::to_string(i), xlsxtest::worksheet("")});
  auto members = xlsxtest::workbook(sheets);
  members.push_back({"xl/worksheets/sheetX.xml", xlsxtest::worksheet("")});
  std::string data = xlsxtest::zip(members);
  xlsxtest::rename_entries(data, "xl/worksheets/sheetX.xml", "xl/worksheets/sheet1.xml");
  EXPECT_EQ(refusal(data), "Too many worksheets.");
}

TEST(XlsxGateTest, DocumentTypeDeclarationsAreRefused) {
  const std::string laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\"><!ENTITY lol2 "
      "\"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">]>";
  const std::string sheet_body = "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
                                 "<sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>&lol2;</t></is></c>"
                                 "</row></sheetData></worksheet>";
  EXPECT_EQ(refusal(one_sheet(laughs + sheet_body)), "Workbook parts may not declare a document type.");
  const std::string plain = xlsxtest::worksheet("");
  EXPECT_EQ(refusal(one_sheet("<!DOCTYPE worksheet>" + plain.substr(plain.find("<worksheet")))),
            "Workbook parts may not declare a document type.");
  const std::string strings = xlsxtest::shared_strings({"a"});
  std::string shared = "<!DOCTYPE sst SYSTEM \"file:///etc/passwd\">" + strings.substr(strings.find("<sst"));
  EXPECT_EQ(refusal(xlsxtest::zip(xlsxtest::workbook({{"S", xlsxtest::worksheet("")}}, shared))),
            "Workbook parts may not declare a document type.");
}

TEST(XlsxGateTest, DamageWhileReadingIsNotARefusal) {
  // Malformed XML reaches the caller as the XML parser's own failure.
  EXPECT_THROW(xlsx::validate_expansion(one_sheet("<worksheet><sheetData>")), xlsx::XmlError);
  // A corrupt compressed stream: the archive reader's failure.
  std::string data = one_sheet(xlsxtest::worksheet(cell_rows(200, 10)));
  auto at = data.find("xl/worksheets/sheet1.xml");
  ASSERT_NE(at, std::string::npos);
  for (std::size_t i = at + 40; i < at + 80; ++i) data[i] = static_cast<char>(~data[i]);
  EXPECT_THROW(xlsx::validate_expansion(data), std::runtime_error);
  try {
    xlsx::validate_expansion(data);
  } catch (const xlsx::NotAWorkbook& e) {
    ADD_FAILURE() << "damage turned into a refusal: " << e.what();
  } catch (const std::exception&) {
  }
}

}  // namespace
