#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "app/formats/catalogue.hpp"
#include "app/formats/xlsx.hpp"
#include "app/core/logging.hpp"

// Records name only the fields a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using app::formats::CsvFormat;
using app::formats::ParserOptions;
using app::formats::PlatformRow;
using app::formats::Registry;
using app::formats::Transaction;

std::vector<Transaction> one_row(std::string_view, std::string_view label, const ParserOptions& o) {
  Transaction t{.date = app::parsers::Date{std::chrono::year{2024}, std::chrono::January, std::chrono::day{2}},
                .source = std::string(label),
                .kind = "cash"};
  for (const auto& [k, v] : o) t.raw[k] = v;
  return {t};
}

// Formats built from a small declaration; `claims` is the text a first line must contain.
template <int N>
struct Fake : CsvFormat {
  bool detect(std::string_view line) const override {
    if (line == "boom" && id == "raiser") throw std::runtime_error("bad header");
    return !claims.empty() && line.find(claims) != std::string_view::npos;
  }
  std::string claims;
};

#define FAKE(Name, N, ID, LABEL, PRIO, CLAIMS, PLATFORM, PLABEL) \
  struct Name : Fake<N> {                                       \
    Name() {                                                    \
      id = ID;                                                  \
      label = LABEL;                                            \
      priority = PRIO;                                          \
      claims = CLAIMS;                                          \
      platform = PLATFORM;                                      \
      platform_label = PLABEL;                                  \
      parser = &one_row;                                        \
    }                                                           \
  };

FAKE(Zulu, 1, "zulu", "zeta", 500, "shared", "", "")
FAKE(Echo, 2, "echo", "Echo", 500, "shared", "", "")
FAKE(Early, 3, "early", "Bravo", 10, "early", "", "")
FAKE(Raiser, 4, "raiser", "Raise", 5, "never", "", "")
FAKE(TwinA, 5, "twin-b", "Twin", 500, "", "twin", "Twins")
FAKE(TwinB, 6, "twin-a", "Twin", 600, "", "twin", "Twins")
FAKE(EchoClash, 8, "echo", "Echo", 500, "", "", "")
#undef FAKE

struct WithOptions : Fake<7> {
  WithOptions() {
    id = "opts";
    label = "alpha";
    options = {"currency", "account"};
    parser = &one_row;
  }
};

struct Sheets : CsvFormat {
  Sheets() {
    id = "sheets";
    label = "Sheets";
    parser = &one_row;
  }
  bool detect_workbook(const app::formats::xlsx::Book&) const override { throw std::runtime_error("bad book"); }
};
struct Sheets2 : Sheets {
  Sheets2() {
    id = "sheets2";
    label = "Atlas";
  }
  bool detect_workbook(const app::formats::xlsx::Book&) const override { return true; }
};

Registry fixture() {
  Registry r;
  r.register_format<Zulu>();
  r.register_format<Echo>();
  r.register_format<Early>();
  r.register_format<Raiser>();
  r.register_format<TwinA>();
  r.register_format<TwinB>();
  r.register_format<WithOptions>();
  return r;
}

TEST(Catalogue, DetectionFollowsPriorityThenId) {
  const Registry r = fixture();
  EXPECT_EQ(app::formats::kinds(r),
            (std::vector<std::string>{"raiser", "early", "echo", "opts", "twin-b", "zulu", "twin-a"}));
  auto log = app::logging::capture();
  EXPECT_EQ(app::formats::detect("a shared line", r), "echo");      // equal priority: the smaller id
  EXPECT_EQ(app::formats::detect("shared and early", r), "early");  // lower priority first
  EXPECT_EQ(app::formats::detect("nothing here", r), std::nullopt);
  EXPECT_EQ(app::formats::detect(std::nullopt, r), std::nullopt);
  EXPECT_EQ(app::formats::detect("", r), std::nullopt);
  EXPECT_EQ(log->text(), "");
  // A raising test is logged once and counts as no match.
  EXPECT_EQ(app::formats::detect("boom", r), std::nullopt);
  EXPECT_NE(log->text().find("WARNING app.formats: [formats] raiser.detect failed: runtime_error: bad header\n"),
            std::string::npos)
      << log->text();
}

TEST(Catalogue, FirstLineLongerThanAnyHeaderIsRefusedUnread) {
  app::formats::register_all();
  // A real header padded with extra columns: claimed up to the bound, refused one byte past it.
  const std::string header = "Type,Amount,CurrencyPrimary";
  for (const char pad : {',', 'x'}) {
    std::string line = header + ",";
    line.resize(app::formats::HEADER_MAX, pad);
    EXPECT_EQ(app::formats::detect(line), "ibkr") << pad;
    line += pad;
    EXPECT_EQ(app::formats::detect(line), std::nullopt) << pad;
  }
  // The same refusal for a first line of nothing but delimiters, the most names a line splits into.
  EXPECT_EQ(app::formats::detect(std::string(8u << 20, ',')), std::nullopt);
  EXPECT_EQ(app::formats::detect(std::string(8u << 20, ';')), std::nullopt);
}

TEST(Catalogue, ListsPlatformsAndSentences) {
  const Registry r = fixture();
  EXPECT_EQ(app::formats::platforms(r),
            (std::vector<PlatformRow>{{"early", "Bravo", {"early"}},
                                      {"echo", "Echo", {"echo"}},
                                      {"opts", "alpha", {"opts"}},
                                      {"raiser", "Raise", {"raiser"}},
                                      {"twin", "Twins", {"twin-a", "twin-b"}},
                                      {"zulu", "zeta", {"zulu"}}}));
  EXPECT_EQ(app::formats::platforms_json(r)[4].dump(), R"({"id":"twin","label":"Twins","kinds":["twin-a","twin-b"]})");
  EXPECT_EQ(app::formats::labels(r).front(), (std::pair<std::string, std::string>{"raiser", "Raise"}));
  // Distinct labels, sorted ignoring case.
  EXPECT_EQ(app::formats::supported_names(r),
            (std::vector<std::string>{"alpha", "Bravo", "Echo", "Raise", "Twin", "zeta"}));
  EXPECT_EQ(app::formats::supported_sentence(r), "an alpha, Bravo, Echo, Raise, Twin or zeta transactions export");
  EXPECT_EQ(app::formats::workbook_sentence(r), "a supported spreadsheet export");

  Registry books;
  books.register_format<Sheets>();
  EXPECT_EQ(app::formats::workbook_sentence(books), "a Sheets export");
  books.register_format<Sheets2>();
  EXPECT_EQ(app::formats::workbook_names(books), (std::vector<std::string>{"Atlas", "Sheets"}));
  EXPECT_EQ(app::formats::workbook_sentence(books), "an Atlas or Sheets export");
  EXPECT_EQ(app::formats::supported_sentence(books), "an Atlas or Sheets transactions export");

  const Registry empty;
  EXPECT_EQ(app::formats::supported_sentence(empty), "a supported transactions export");
  EXPECT_TRUE(app::formats::kinds(empty).empty());
  EXPECT_TRUE(app::formats::labels(empty).empty());
  EXPECT_TRUE(app::formats::parser_map(empty).empty());
  EXPECT_TRUE(app::formats::platforms(empty).empty());
}

TEST(Catalogue, WorkbookTestsThatRaiseAreSkipped) {
  Registry books;
  books.register_format<Sheets>();
  books.register_format<Sheets2>();
  auto log = app::logging::capture();
  const app::formats::xlsx::Book book;
  EXPECT_EQ(app::formats::detect_workbook(book, books), "sheets2");
  EXPECT_NE(log->text().find("[formats] sheets.detect_workbook failed: runtime_error: bad book"), std::string::npos);
}

TEST(Catalogue, ParsersAndOptionsOfStoredKinds) {
  const Registry r = fixture();
  EXPECT_EQ(app::formats::options_for("opts", r), (std::vector<std::string>{"currency", "account"}));
  EXPECT_TRUE(app::formats::options_for("unknown", r).empty());
  struct Case {
    const char* kind;
    std::string stored;
    ParserOptions want;
  };
  const Case cases[] = {
      {"opts", R"({"currency": "  CZK ", "account": "", "other": "x"})", {{"currency", "CZK"}}},
      {"opts", R"({"currency": 5, "account": "A1"})", {{"account", "A1"}}},
      {"opts", R"(["currency"])", {}},
      {"opts", "{not json", {}},
      {"opts", "", {}},
      {"unknown", R"({"currency": "CZK"})", {}},
      {"echo", R"({"currency": "CZK"})", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app::formats::parser_options(c.kind, c.stored, r), c.want) << c.kind << " " << c.stored;
    const auto decoded = nlohmann::ordered_json::parse(c.stored, nullptr, false);
    if (!decoded.is_discarded()) {
      EXPECT_EQ(app::formats::parser_options(c.kind, &decoded, r), c.want) << c.kind << " " << c.stored;
    }
  }
  const auto parse = app::formats::parser_for("opts", r);
  ASSERT_TRUE(parse);
  const auto rows = parse("", "acct", {{"currency", "CZK"}});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].source, "acct");
  EXPECT_EQ(rows[0].raw.dump(), R"({"currency":"CZK"})");
  EXPECT_FALSE(app::formats::parser_for("unknown", r));
  EXPECT_EQ(app::formats::get("unknown", r), nullptr);
  EXPECT_EQ(app::formats::parser_map(r).front().first, "raiser");
}

void load_ok(Registry& r) { r.register_format<Echo>(); }
void load_partly(Registry& r) {
  r.register_format<Zulu>();
  r.register_format<EchoClash>();  // its id is taken by another unit's format: refused
}
void must_not_load(Registry&) { ADD_FAILURE() << "a skipped unit was loaded"; }
void load_later(Registry& r) { r.register_format<Early>(); }

TEST(Catalogue, DiscoveryLoadsUnitsInNameOrder) {
  Registry r;
  std::vector<std::string> loaded{"legacy"};
  auto log = app::logging::capture();
  app::formats::discover(r,
                         {{"zz_last", &load_later},
                          {"_private", &must_not_load},
                          {"base", &must_not_load},
                          {"xlsx", &must_not_load},
                          {"legacy", &must_not_load},
                          {"beta", &load_partly},
                          {"alpha", &load_ok}},
                         loaded);
  EXPECT_EQ(app::formats::kinds(r), (std::vector<std::string>{"early", "echo", "zulu"}));
  EXPECT_NE(log->text().find(
                "[formats] beta unavailable: invalid_argument: CSV format id 'echo' is already registered by Echo\n"),
            std::string::npos)
      << log->text();
  EXPECT_EQ(loaded, (std::vector<std::string>{"legacy", "alpha", "beta", "zz_last"}));
}

}  // namespace
