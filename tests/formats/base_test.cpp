#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/formats/base.hpp"
#include "app/formats/catalogue.hpp"

// Records name only the fields a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using app::formats::CsvFormat;
using app::formats::ParserOptions;
using app::formats::Registry;
using app::formats::Transaction;

std::vector<Transaction> no_rows(std::string_view, std::string_view, const ParserOptions&) { return {}; }

// Formats declared the way format units declare them; each fault is one class.
struct Alpha : CsvFormat {
  Alpha() {
    id = "alpha";
    label = "Alpha";
    parser = &no_rows;
  }
  bool detect(std::string_view) const override { return true; }
};
struct AlphaAgain : CsvFormat {
  AlphaAgain() {
    id = "alpha";
    label = "Alpha 2";
    parser = &no_rows;
  }
  bool detect(std::string_view) const override { return true; }
};
struct NoLabel : CsvFormat {
  NoLabel() { id = "nolabel"; }
};
struct ClaimsNothing : CsvFormat {
  ClaimsNothing() {
    id = "nothing";
    label = "Nothing";
    parser = &no_rows;
  }
};
struct WorkbookOnly : CsvFormat {
  WorkbookOnly() {
    id = "book";
    label = "Book";
    parser = &no_rows;
  }
  bool detect_workbook(const app::formats::xlsx::Book&) const override { return false; }
};
struct NoParser : CsvFormat {
  NoParser() {
    id = "noparser";
    label = "No parser";
  }
  bool detect(std::string_view) const override { return false; }
};
struct OwnParse : NoParser {
  OwnParse() { id = "ownparse"; }
  std::vector<Transaction> parse(std::string_view s, std::string_view l, const ParserOptions& o) const override {
    return CsvFormat::parse(s, l, o);  // reaches the base without a parser
  }
};
struct PlatformA : CsvFormat {
  PlatformA() {
    id = "pa";
    label = "Shared";
    platform = "shared";
    parser = &no_rows;
  }
  bool detect(std::string_view) const override { return false; }
};
struct PlatformB : PlatformA {
  PlatformB() { id = "pb"; }
};
struct PlatformC : PlatformA {
  PlatformC() {
    id = "pc";
    label = "Other caption";
  }
};

TEST(FormatRegistration, EachCheckRefusesWithItsMessage) {
  Registry r;
  r.register_format<Alpha>();
  r.register_format<PlatformA>();
  struct Case {
    void (*reg)(Registry&);
    const char* message;
  };
  const Case cases[] = {
      {[](Registry& x) { x.register_format<NoLabel>(); }, "NoLabel must set both id and label"},
      {[](Registry& x) { x.register_format<AlphaAgain>(); },
       "CSV format id 'alpha' is already registered by Alpha"},
      {[](Registry& x) { x.register_format<ClaimsNothing>(); },
       "ClaimsNothing must implement detect() or detect_workbook() — a format that claims no file is never "
       "offered one"},
      {[](Registry& x) { x.register_format<NoParser>(); }, "NoParser must name a parser or override parse()"},
      {[](Registry& x) { x.register_format<PlatformC>(); },
       "PlatformC calls platform 'shared' 'Other caption', but PlatformA calls it 'Shared' — the picker shows one "
       "row."},
  };
  for (const auto& c : cases) {
    try {
      c.reg(r);
      ADD_FAILURE() << "accepted; expected: " << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  ASSERT_EQ(r.entries().size(), 2u);

  // Accepted: a workbook-only format, a redefined parse without a parser, a second format of a
  // platform under the same caption, and the same class again (which keeps its place).
  r.register_format<WorkbookOnly>();
  r.register_format<OwnParse>();
  r.register_format<PlatformB>();
  const auto* before = r.find("alpha").get();
  r.register_format<Alpha>();
  ASSERT_EQ(r.entries().size(), 5u);
  EXPECT_EQ(r.entries()[0]->id, "alpha");
  EXPECT_NE(r.entries()[0].get(), before);
  EXPECT_TRUE(r.find("book")->has_workbook_test());
  EXPECT_FALSE(r.find("alpha")->has_workbook_test());
  EXPECT_EQ(r.find("alpha")->platform, "alpha");
  EXPECT_EQ(r.find("alpha")->platform_label, "Alpha");
  EXPECT_EQ(r.find("pb")->platform_label, "Shared");
  EXPECT_EQ(r.find("alpha")->repr(), "<CsvFormat alpha p500>");
  try {
    r.find("ownparse")->parse("", "x");
    ADD_FAILURE() << "a format without a parser parsed";
  } catch (const app::formats::NotImplemented& e) {
    EXPECT_STREQ(e.what(), "OwnParse names no parser");
  }
}

// A parser whose rows are given by the test: it counts `skips` long rows and returns `rows`.
struct Script {
  std::size_t skips = 0;
  std::vector<Transaction> rows;
  bool fail = false;
};
thread_local Script* t_script = nullptr;

std::vector<Transaction> scripted(std::string_view, std::string_view label, const ParserOptions&) {
  app::formats::skip_long_row(t_script->skips);
  if (t_script->fail) throw app::formats::ImportRefused("refused");
  auto rows = t_script->rows;
  for (auto& r : rows) r.source = std::string(label);
  return rows;
}

struct Scripted : CsvFormat {
  Scripted() {
    id = "scripted";
    label = "Scripted";
    parser = &scripted;
  }
  bool detect(std::string_view) const override { return true; }
};

TEST(FormatParse, LongRowsLandOnTheFirstRecord) {
  Registry r;
  r.register_format<Scripted>();
  const auto& f = *r.find("scripted");
  const nlohmann::ordered_json shared{{"importSkips", {{"cells", 2}, {"window", {{"from", "2024-01-01"}}}}},
                                      {"k", 1}};
  const app::parsers::Date day{std::chrono::year{2024}, std::chrono::January, std::chrono::day{2}};
  Transaction first{.date = day, .kind = "trade", .raw = shared};
  Transaction second{.date = day, .kind = "cash", .raw = shared};

  Script script{4, {first, second}};
  t_script = &script;
  app::formats::LongRowCount outer;
  app::formats::skip_long_row();
  auto got = f.parse("", "acct");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].source, "acct");
  EXPECT_EQ(got[0].raw.dump(), R"({"importSkips":{"cells":6,"window":{"from":"2024-01-01"}},"k":1})");
  EXPECT_EQ(got[1].raw, shared);
  EXPECT_EQ(outer.value(), 1u);  // the parse counted on its own

  script = Script{0, {second}};
  EXPECT_EQ(f.parse("", "acct")[0].raw, shared);  // nothing skipped: records untouched

  script = Script{3, {}};
  try {
    f.parse("", "acct");
    ADD_FAILURE() << "an empty result with skipped rows was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "every row with data has a cell longer than 4,096 characters, which no export writes");
  }
  script = Script{0, {}};
  EXPECT_TRUE(f.parse("", "acct").empty());

  script = Script{2, {}, true};
  EXPECT_THROW(f.parse("", "acct"), app::formats::ImportRefused);
  app::formats::skip_long_row();
  EXPECT_EQ(outer.value(), 2u);  // the outer count is back in place after a failure
  t_script = nullptr;
}

// A day before 1900 or more than a year ahead is an unreadable date: counted with the reader's own
// date skips, never a record (the engine's calendar would start there), and a statement left
// without a record is refused.
TEST(FormatParse, DaysOutsideTheReadableRangeAreCountedAsUnreadableDates) {
  using namespace std::chrono;
  using app::parsers::Date;
  Registry r;
  r.register_format<Scripted>();
  const auto& f = *r.find("scripted");
  const Date today{floor<days>(system_clock::now())};
  const Date next_year{sys_days{today + years{1}}};
  auto dated = [](Date d, nlohmann::ordered_json raw = nlohmann::ordered_json::object()) {
    return Transaction{.date = d, .kind = "cash", .raw = std::move(raw)};
  };
  struct Case {
    const char* what;
    std::vector<Date> days;
    std::vector<Date> kept;
    long long counted;
  };
  const Date y1{year{1}, January, day{1}}, y1899{year{1899}, December, day{31}}, y1900{year{1900}, January, day{1}},
      y2024{year{2024}, March, day{5}}, ahead{sys_days{next_year} + days{1}};
  const Case cases[] = {
      {"year 1 and the day before the floor", {y1, y1899, y1900, y2024}, {y1900, y2024}, 2},
      {"a year ahead is still read, a day more is not", {y2024, next_year, ahead}, {y2024, next_year}, 1},
      {"nothing outside", {y1900, y2024}, {y1900, y2024}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Script script;
    // The reader's own counts ride on its first record, which may be one of those dropped.
    for (const auto& d : c.days)
      script.rows.push_back(dated(d, script.rows.empty() ? nlohmann::ordered_json{{"importSkips", {{"dates", 4}}}}
                                                          : nlohmann::ordered_json::object()));
    t_script = &script;
    const auto got = f.parse("", "acct");
    std::vector<Date> kept;
    for (const auto& t : got) kept.push_back(t.date);
    EXPECT_EQ(kept, c.kept);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].raw["importSkips"]["dates"], 4 + c.counted);
  }
  Script none{0, {dated(y1), dated(ahead)}};
  t_script = &none;
  try {
    f.parse("", "acct");
    ADD_FAILURE() << "a statement without a readable day was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "none of the 2 rows in this statement is dated between 1900-01-01 and a year from today \u2014 a "
                 "date outside those is a typing or export fault; correct the dates and upload the statement again");
  }
  t_script = nullptr;

  // The real readers, Revolut's among them, go through the same road.
  app::formats::register_all();
  const auto revolut = app::formats::parser_for("revolut");
  ASSERT_TRUE(revolut);
  const auto rows = revolut("Date,Ticker,Type,Quantity,Price per share,Total Amount,Currency,FX Rate\n"
                            "0001-01-01T10:00:00Z,AAPL,BUY - MARKET,1,USD 1,USD 1,USD,1\n"
                            "2024-03-05T10:00:00Z,AAPL,BUY - MARKET,1,USD 1,USD 1,USD,1\n",
                            "acct", {});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].raw["importSkips"], nlohmann::ordered_json::parse(R"({"dates": 1})"));
}

TEST(FormatParse, SkipCountsAddToStoredCounts) {
  struct Case {
    nlohmann::ordered_json raw;
    std::size_t n;
    const char* want;
  };
  const Case cases[] = {
      {nlohmann::ordered_json::object(), 3, R"({"importSkips":{"cells":3}})"},
      {{{"importSkips", nullptr}}, 3, R"({"importSkips":{"cells":3}})"},
      {{{"importSkips", {{"cells", nullptr}, {"dates", 1}}}}, 3, R"({"importSkips":{"cells":3,"dates":1}})"},
      {{{"importSkips", {{"cells", 2.9}}}}, 3, R"({"importSkips":{"cells":5}})"},
      {{{"importSkips", {{"cells", "4"}}}}, 1, R"({"importSkips":{"cells":5}})"},
      {nullptr, 2, R"({"importSkips":{"cells":2}})"},
      {{{"a", 1}}, 0, R"({"a":1})"},
  };
  for (const auto& c : cases) {
    std::vector<Transaction> txs{Transaction{.raw = c.raw}};
    app::formats::with_long_row_skips(txs, c.n);
    EXPECT_EQ(txs[0].raw.dump(), c.want) << c.raw.dump();
  }
  std::vector<Transaction> none;
  EXPECT_TRUE(app::formats::with_long_row_skips(none, 5).empty());
}

TEST(HeaderLine, DelimiterAndFields) {
  struct DelimCase {
    const char* line;
    char want;
  };
  const DelimCase delims[] = {{"a;b,c", ','}, {"a;b;c;d,e", ';'}, {"", ','}, {"a;b", ';'}, {"abc", ','}};
  for (const auto& c : delims) EXPECT_EQ(app::formats::delimiter(c.line), c.want) << c.line;

  using Fields = std::vector<std::string>;
  struct FieldCase {
    std::optional<std::string_view> line;
    Fields want;
  };
  const FieldCase fields[] = {
      {"\xEF\xBB\xBF\"Date\";\"Type\";Amount\r\n", {"Date", "Type", "Amount"}},
      {"\xEF\xBB\xBF\xEF\xBB\xBF a , \" b \" ,,c\n\n", {"a", "b", "", "c"}},
      {std::nullopt, {""}},
      {"", {""}},
      {"\"x;y\";z;w", {"x", "y", "z", "w"}},  // quoting does not protect the delimiter
  };
  for (const auto& c : fields) EXPECT_EQ(app::formats::header_fields(c.line), c.want) << c.line.value_or("<none>");

  // Inside a scope the line's split is shared, and answers exactly what a split of its own would;
  // another view (a part of the line, or an equal text elsewhere) is split on its own.
  for (const auto& c : fields) {
    if (!c.line) continue;
    const std::string copy(*c.line);
    app::formats::HeaderScope scope(*c.line);
    EXPECT_EQ(app::formats::header_fields(c.line), c.want) << *c.line;
    EXPECT_EQ(app::formats::header_fields(c.line), c.want) << *c.line;
    EXPECT_EQ(app::formats::header_fields(std::string_view(copy)), c.want) << *c.line;
    if (c.line->size() > 1) {
      EXPECT_EQ(app::formats::header_fields(c.line->substr(1)),
                app::formats::header_fields(std::string_view(copy).substr(1)));
    }
  }
  app::formats::HeaderScope outer("a,b");
  {
    const std::string_view inner_line = "c;d";
    app::formats::HeaderScope inner(inner_line);
    EXPECT_EQ(app::formats::header_fields(inner_line), (Fields{"c", "d"}));
  }
  EXPECT_EQ(app::formats::header_fields(std::string_view("x,y")), (Fields{"x", "y"}));
}

}  // namespace
