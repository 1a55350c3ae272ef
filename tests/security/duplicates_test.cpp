#include <gtest/gtest.h>

#include "app/imports/duplicates.hpp"

namespace {

namespace dup = app::duplicates;

dup::ExistingSource src(std::string label, std::string fp, std::set<std::string> ids, bool enabled = true,
                       std::set<std::string> parts = {}) {
  return {std::move(label), std::move(fp), std::move(ids), enabled, std::move(parts)};
}

const std::string kStatement = "date,amount\n2024-01-02,10\n2024-01-03,20\n";

TEST(DuplicatesTest, FingerprintIgnoresOnlyLineEndsTrailingSpaceAndFinalBlankLines) {
  const auto base = dup::content_fingerprint(kStatement);
  EXPECT_EQ(base.size(), 64u);
  struct Case {
    std::string text;
    bool same;
  };
  const std::vector<Case> cases = {
      {"date,amount\r\n2024-01-02,10\r\n2024-01-03,20\r\n", true},
      {"date,amount \t\n2024-01-02,10\u00a0\n2024-01-03,20\n\n\n  \n", true},
      {"date,amount\r2024-01-02,10\u20282024-01-03,20", true},
      {"\ndate,amount\n2024-01-02,10\n2024-01-03,20\n", false},
      {"date,amount\n 2024-01-02,10\n2024-01-03,20\n", false},
      {"date,amount\n\n2024-01-02,10\n2024-01-03,20\n", false},
      {"\ufeffdate,amount\n2024-01-02,10\n2024-01-03,20\n", false},
      {"DATE,amount\n2024-01-02,10\n2024-01-03,20\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(dup::content_fingerprint(c.text) == base, c.same) << c.text;
  const auto empty = dup::content_fingerprint(std::nullopt);
  EXPECT_EQ(empty, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(dup::content_fingerprint(" \r\n\t\n\u3000"), empty);
}

TEST(DuplicatesTest, FindDuplicateAndOverlap) {
  const auto fp = dup::content_fingerprint(kStatement);
  auto ids = [](int from, int to) {
    std::set<std::string> s;
    for (int i = from; i < to; ++i) s.insert("id" + std::to_string(i));
    return s;
  };
  std::vector<std::string> eight;
  for (int i = 0; i < 8; ++i) eight.push_back("id" + std::to_string(i));
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> new_ids;
    std::vector<dup::ExistingSource> existing;
    std::optional<dup::DuplicateHit> hit;
  };
  const std::vector<Case> cases = {
      {"nothing stored", kStatement, eight, {}, std::nullopt},
      {"identical text wins over covering ids listed first", kStatement, eight,
       {src("A", "x", ids(0, 8)), src("B", fp, {}, false), src("C", fp, {})},
       dup::DuplicateHit{"B", "identical", false}},
      {"one file of a multi-file account", kStatement, {}, {src("Acct", "whole", {}, true, {"other", fp})},
       dup::DuplicateHit{"Acct", "identical", true}},
      {"no parsed rows is never covered", "new text", {}, {src("A", "x", ids(0, 8))}, std::nullopt},
      {"nine of ten stored", "new text",
       {"id0", "id1", "id2", "id3", "id4", "id5", "id6", "id7", "id8", "new"}, {src("A", "x", ids(0, 9))},
       std::nullopt},
      {"covered, larger share wins", "new text", eight, {src("A", "x", ids(0, 3)), src("B", "y", ids(3, 8))},
       dup::DuplicateHit{"B", "covered", true}},
      {"covered, tie goes to the first", "new text", eight, {src("A", "x", ids(0, 4)), src("B", "y", ids(4, 8))},
       dup::DuplicateHit{"A", "covered", true}},
  };
  for (const auto& c : cases) EXPECT_EQ(dup::find_duplicate(c.content, c.new_ids, c.existing), c.hit) << c.name;

  EXPECT_EQ(dup::overlap_with({"a", "b", "a", "z"}, {src("A", "x", {"a"}, false), src("B", "y", {"b"})}),
            (dup::Overlap{4, 3}));
  EXPECT_FALSE((dup::Overlap{0, 0}).fully_covered());
  EXPECT_TRUE((dup::Overlap{2, 2}).fully_covered());
}

TEST(DuplicatesTest, RefusalMessages) {
  EXPECT_EQ(dup::refusal_message({"Broker", "identical", true}, "trades.csv"),
            "trades.csv is already imported as \u201cBroker\u201d. Nothing was added.");
  EXPECT_EQ(dup::refusal_message({"Broker", "covered", false}, "trades.csv"),
            "Every transaction in trades.csv is already imported as \u201cBroker\u201d (currently excluded from the "
            "portfolio), so it was not added again.");
}

}  // namespace
