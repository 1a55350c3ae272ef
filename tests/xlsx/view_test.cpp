// The read-only view and its text forms, built directly from rows (no archive, no child).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "app/formats/xlsx.hpp"

namespace {

namespace xlsx = app::formats::xlsx;
using xlsx::CellValue;

TEST(XlsxViewTest, ColumnLetters) {
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {1, "A"}, {26, "Z"}, {27, "AA"}, {52, "AZ"}, {53, "BA"}, {256, "IV"}, {702, "ZZ"}, {703, "AAA"}, {0, ""}, {-1, ""}};
  for (const auto& [index, letters] : cases) EXPECT_EQ(xlsx::letter(index), letters) << index;
}

TEST(XlsxViewTest, TextForms) {
  struct Case {
    CellValue value;
    std::string text;
  };
  const std::vector<Case> cases = {
      {true, "TRUE"},
      {false, "FALSE"},
      {12.0, "12"},
      {-3.0, "-3"},
      {-0.0, "0"},
      {1e20, "100000000000000000000"},
      {0.25, "0.25"},
      {0.00001, "1e-05"},
      {1.5e-07, "1.5e-07"},
      {0.0001, "0.0001"},
      {123.45, "123.45"},
      {1.5e16, "15000000000000000"},
      {1.5e-16, "1.5e-16"},
      {std::int64_t{7}, "7"},
      {std::int64_t{-42}, "-42"},
      {std::string(" \xC2\xA0 padded\t\xC2\xA0"), "padded"},
      {std::string("   "), ""},
      {xlsx::DateTime{2024, 3, 5}, "2024-03-05 00:00:00"},
      {xlsx::DateTime{2024, 3, 5, 14, 7, 9}, "2024-03-05 14:07:09"},
      {xlsx::DateTime{2024, 3, 5, 14, 7, 9, 500000}, "2024-03-05 14:07:09.500000"},
      {xlsx::Time{9, 30, 0}, "09:30:00"},
      {xlsx::Time{23, 59, 59, 1000}, "23:59:59.001000"},
  };
  for (const auto& c : cases) EXPECT_EQ(xlsx::text(c.value), c.text) << c.text;
  EXPECT_EQ(xlsx::text(nullptr), "");
}

xlsx::Sheet sample() {
  std::map<std::int64_t, xlsx::Row> rows;
  rows[1] = {{"A", std::string("Date")}, {"B", std::string("Amount")}};
  rows[3] = {{"A", std::string("  ")}};
  rows[7] = {{"A", std::int64_t{0}}, {"B", std::string("x")}, {"AA", false}};
  rows[10] = {{"C", 2.5}};
  return xlsx::Sheet("Sheet1", rows);
}

TEST(XlsxViewTest, CellsByReference) {
  auto sheet = sample();
  struct Case {
    const char* ref;
    std::string text;  // "<absent>" when there is no value
  };
  const std::vector<Case> cases = {
      {"b7", "x"}, {"B7", "x"}, {"7B", "x"}, {"$B$7", "x"}, {"A007", "0"}, {"aa7", "FALSE"},
      {"B", "<absent>"}, {"", "<absent>"}, {"B0", "<absent>"}, {"Z7", "<absent>"}, {"B99999999999999999999", "<absent>"},
      {"A3", ""},
  };
  for (const auto& c : cases) {
    const CellValue* v = sheet.value(c.ref);
    EXPECT_EQ(v == nullptr ? "<absent>" : xlsx::text(*v), c.text) << c.ref;
    EXPECT_EQ(sheet.cell(c.ref), c.text == "<absent>" ? "" : c.text) << c.ref;
  }
}

TEST(XlsxViewTest, RowsAndBlanks) {
  auto sheet = sample();
  EXPECT_EQ(sheet.row_numbers(), (std::vector<std::int64_t>{1, 3, 7, 10}));
  // A cell holding only spaces is kept, but its row is blank.
  EXPECT_EQ(sheet.row(3).size(), 1u);
  EXPECT_TRUE(sheet.is_blank(3));
  EXPECT_FALSE(sheet.is_blank(7));
  EXPECT_TRUE(sheet.is_blank(2));
  EXPECT_TRUE(sheet.row(2).empty());
  EXPECT_TRUE(sheet.text_row(2).empty());
  using Texts = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(sheet.text_row(7), (Texts{{"A", "0"}, {"B", "x"}, {"AA", "FALSE"}}));
  EXPECT_TRUE(xlsx::Sheet("Empty", {}).row_numbers().empty());
}

TEST(XlsxViewTest, SheetsByTitle) {
  xlsx::Book book({sample(), xlsx::Sheet("Other", {})});
  EXPECT_EQ(book.names(), (std::vector<std::string>{"Sheet1", "Other"}));
  ASSERT_NE(book.sheet(), nullptr);
  EXPECT_EQ(book.sheet()->name(), "Sheet1");
  EXPECT_EQ(book.sheet("sheet1"), nullptr);
  EXPECT_EQ(book.sheet("Other ") , nullptr);
  ASSERT_NE(book.sheet("Other"), nullptr);
  xlsx::Book empty(std::vector<xlsx::Sheet>{});
  EXPECT_TRUE(empty.names().empty());
  EXPECT_EQ(empty.sheet(), nullptr);
}

std::vector<std::int64_t> g_recorded;
void record(std::int64_t n) { g_recorded.push_back(n); }

TEST(XlsxViewTest, OverLongRowsAreDroppedAndCounted) {
  const std::string limit(xlsx::CELL_MAX, 'x');
  // 4096 characters of two bytes each: long in bytes, within the limit in characters.
  std::string wide;
  for (std::size_t i = 0; i < xlsx::CELL_MAX; ++i) wide += "\xC3\xA9";
  std::map<std::int64_t, xlsx::Row> rows;
  rows[1] = {{"A", limit}};
  rows[2] = {{"A", std::string("ok")}, {"B", limit + "x"}};
  rows[4] = {{"A", wide}, {"B", 1e300}};
  rows[5] = {{"A", wide + "\xC3\xA9"}};
  xlsx::set_long_row_sink(&record);
  g_recorded.clear();
  auto kept = xlsx::Sheet::capped(xlsx::Sheet("S", rows));
  EXPECT_EQ(kept.row_numbers(), (std::vector<std::int64_t>{1, 4}));
  EXPECT_EQ(g_recorded, (std::vector<std::int64_t>{2}));
  g_recorded.clear();
  auto same = xlsx::Sheet::capped(kept);
  EXPECT_EQ(same.rows(), kept.rows());
  EXPECT_TRUE(g_recorded.empty()) << "nothing dropped, nothing recorded";
  xlsx::set_long_row_sink(nullptr);
}

TEST(XlsxViewTest, AnswerRoundTripsEveryKind) {
  std::map<std::int64_t, xlsx::Row> rows;
  rows[2] = {{"A", std::string("t")},
             {"B", std::int64_t{-5}},
             {"C", 2.5},
             {"D", true},
             {"E", xlsx::DateTime{2024, 2, 29, 23, 59, 59, 999000}},
             {"F", xlsx::Time{0, 0, 1}}};
  std::vector<xlsx::Sheet> sheets = {xlsx::Sheet("One", rows), xlsx::Sheet("Two", {})};
  auto back = xlsx::from_answer(nlohmann::ordered_json::from_cbor(nlohmann::ordered_json::to_cbor(xlsx::to_answer(sheets))));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].name(), "One");
  EXPECT_EQ(back[0].rows(), rows);
  EXPECT_EQ(back[1].name(), "Two");
  using J = nlohmann::ordered_json;
  const J bad_value = J::array({J::array({"S", J::array({J::array({1, "A", J::object({{"when", 1}})})})})});
  const J nan_value = J::array({J::array({"S", J::array({J::array({1, "A", std::nan("")})})})});
  const J odd_row = J::array({J::array({"S", J::array({J::array({1, "A"})})})});
  for (const J& bad : {J("x"), J::array({J::array({"S"})}), bad_value, nan_value, odd_row})
    EXPECT_THROW(xlsx::from_answer(bad), std::runtime_error) << bad.dump();
}

}  // namespace
