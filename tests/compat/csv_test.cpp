#include <gtest/gtest.h>

#include "app/compat/csv.hpp"

namespace {

namespace csv = app::compat::csv;
using Rows = std::vector<csv::Row>;

// Every row of `text`; an error shows up in the list as its message, after which reading goes on.
std::vector<std::string> read_logged(std::string_view text, csv::Dialect d = {}) {
  csv::Reader r(text, d);
  std::vector<std::string> out;
  csv::Row row;
  while (true) {
    try {
      if (!r.next(row)) break;
      std::string joined = "[";
      for (std::size_t i = 0; i < row.size(); ++i) joined += (i ? "|" : "") + row[i];
      out.push_back(joined + "]");
    } catch (const csv::Error& e) {
      out.push_back(std::string("!") + e.what());
    }
  }
  return out;
}

TEST(CsvTest, ReadsLikePythonsReader) {
  struct Case {
    std::string in;
    Rows want;
  };
  const Case cases[] = {
      {"a,b\r\nc,d\n", {{"a", "b"}, {"c", "d"}}},
      {"ab\"c,d", {{"ab\"c", "d"}}},                  // a quote inside a bare cell is literal
      {"\"ab\"cd,e", {{"abcd", "e"}}},                // text after the closing quote joins the cell
      {"\"a\r\nb\",c\rd", {{"a\r\nb", "c"}, {"d"}}},  // line breaks kept inside quotes; lone \r ends a record
      {"a,\"unterminated\nx", {{"a", "unterminated\nx"}}},
      {"\n\r\n,\n", {{}, {}, {"", ""}}},               // empty lines give empty rows
      {"a,", {{"a", ""}}},
      {"\"a\"\"b\",\"\"", {{"a\"b", ""}}},
      {" \"a\" ,b", {{" \"a\" ", "b"}}},               // cells are never trimmed
      {"a,\"", {{"a", ""}}},
      {"\"x\"\r", {{"x"}}},
      {"a\r\r\nb", {{"a"}, {}, {"b"}}},
      {"é,\"😀\"\n", {{"é", "😀"}}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(csv::read_all(c.in), c.want) << c.in;
}

TEST(CsvTest, DialectOptions) {
  csv::Dialect semi;
  semi.delimiter = ';';
  EXPECT_EQ(csv::read_all("a;\"b;c\",d\n", semi), (Rows{{"a", "b;c,d"}}));
  csv::Dialect tabs;
  tabs.delimiter = '\t';
  tabs.skipinitialspace = true;
  EXPECT_EQ(csv::read_all("a\t  b\t \"c\"", tabs), (Rows{{"a", "b", "c"}}));
  csv::Dialect strict;
  strict.strict = true;
  EXPECT_EQ(read_logged("\"ab\"cd\nok\n", strict),
            (std::vector<std::string>{"!',' expected after '\"'", "[ok]"}));
  EXPECT_EQ(read_logged("\"open", strict), std::vector<std::string>{"!unexpected end of data"});
}

TEST(CsvTest, FieldLimitErrorSkipsTheRestOfTheLine) {
  csv::Dialect small;
  small.field_limit = 5;
  struct Case {
    std::string in;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      // The error drops the rest of its physical line only: a quoted cell spanning lines leaves its
      // tail to be read as a new record, as Python's reader does.
      {"ab,c\n\"abcdef\nxyz\",q\nlast,1\n",
       {"[ab|c]", "!field larger than field limit (5)", "[xyz\"|q]", "[last|1]"}},
      {"abcde,abcdef,g\r\nok\r\n", {"!field larger than field limit (5)", "[ok]"}},
      {"ééééé,x\néééééé\n", {"[ééééé|x]", "!field larger than field limit (5)"}},  // counted in code points
      {"a\"\"b\n", {"[a\"\"b]"}},  // bare quotes count as characters
      {"\"\"\"\"\"\"\"\"\"\"\"\"\"\",x\n", {"!field larger than field limit (5)"}},  // six quotes
  };
  for (const auto& c : cases) EXPECT_EQ(read_logged(c.in, small), c.want) << c.in;

  const std::string at_limit(csv::FIELD_LIMIT, 'x');
  EXPECT_EQ(csv::read_all(at_limit + ",y").at(0).at(0).size(), csv::FIELD_LIMIT);
  EXPECT_EQ(read_logged("\"" + at_limit + "x\"\nz"),
            (std::vector<std::string>{"!field larger than field limit (131072)", "[z]"}));
}

TEST(CsvTest, LineNumbersCountPhysicalLines) {
  csv::Reader r("a\n\"b\nc\"\r\nd");
  csv::Row row;
  std::vector<std::size_t> seen;
  while (r.next(row)) seen.push_back(r.line_num());
  EXPECT_EQ(seen, (std::vector<std::size_t>{1, 3, 4}));
}

TEST(CsvTest, DictReaderKeysRowsLikePython) {
  csv::DictReader r("a,b,a\n1,2\n1,2,3,4\n\n5\n");
  ASSERT_TRUE(r.fieldnames());
  EXPECT_EQ(*r.fieldnames(), (std::vector<std::string>{"a", "b", "a"}));

  auto row = r.next();
  ASSERT_TRUE(row);
  // A short row nulls every later column, even the duplicate "a" that the first cell filled.
  EXPECT_EQ(row->keys(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(row->values(), (std::vector<std::optional<std::string>>{std::nullopt, "2"}));
  EXPECT_FALSE(row->rest());

  row = r.next();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->get("a"), "3");  // the last duplicate column wins
  EXPECT_EQ(row->get("b"), "2");
  ASSERT_TRUE(row->rest());
  EXPECT_EQ(*row->rest(), std::vector<std::string>{"4"});

  row = r.next();  // the empty line is skipped
  ASSERT_TRUE(row);
  EXPECT_EQ(row->values(), (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
  EXPECT_EQ(row->get("a", "-"), "-");
  EXPECT_EQ(row->find("missing"), nullptr);
  EXPECT_FALSE(row->contains("A"));  // names are exact

  EXPECT_FALSE(r.next());
}

TEST(CsvTest, DictReaderHeaderEdges) {
  csv::DictReader empty("");
  EXPECT_FALSE(empty.fieldnames());
  EXPECT_FALSE(empty.next());

  csv::DictReader given("1,2\n", {"x", "y"});
  auto row = given.next();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->get("x"), "1");

  csv::Dialect small;
  small.field_limit = 3;
  csv::DictReader broken("toolong\nk,v\n1,2\n", small);
  EXPECT_THROW(broken.next(), csv::Error);
  row = broken.next();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->get("k"), "1");
}

TEST(CsvTest, HeaderLineHelpers) {
  EXPECT_EQ(csv::first_line("a,b\r\nc"), "a,b\r\n");
  EXPECT_EQ(csv::first_line("a\rb"), "a\r");
  EXPECT_EQ(csv::first_line("abc"), "abc");
  struct Case {
    std::string line;
    char strict_more, on_tie;
  };
  const Case cases[] = {{"a;b,c", ',', ';'}, {"a;b;c;d,e", ';', ';'}, {"", ',', ';'}, {"a,b", ',', ','}};
  for (const auto& c : cases) {
    EXPECT_EQ(csv::header_delimiter(c.line), c.strict_more) << c.line;
    EXPECT_EQ(csv::header_delimiter(c.line, true), c.on_tie) << c.line;
  }
  EXPECT_EQ(csv::sniff_delimiter("a\tb\tc,d"), '\t');
  EXPECT_EQ(csv::sniff_delimiter("a|b;c"), ';');
  EXPECT_EQ(csv::sniff_delimiter("abc"), ',');
}

}  // namespace
