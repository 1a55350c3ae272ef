#include <gtest/gtest.h>

#include <thread>

#include "app/compat/regex.hpp"

namespace {

namespace re = app::compat::regex;
using Strings = std::vector<std::string>;

TEST(RegexTest, SearchMatchAndFullmatch) {
  struct Case {
    std::string pattern;
    unsigned flags;
    std::string subject;
    std::optional<std::string> search, match, full;
  };
  const Case cases[] = {
      {R"(\d+)", re::NONE, "ab 12 34", "12", std::nullopt, std::nullopt},
      {"a|ab", re::NONE, "ab", "a", "a", "ab"},  // fullmatch backtracks into the longer branch
      {R"(\w+)", re::NONE, "Zürich", "Zürich", "Zürich", "Zürich"},
      {R"(\w+)", re::ASCII, "Zürich", "Z", "Z", std::nullopt},
      {R"(\d)", re::NONE, "٣", "٣", "٣", "٣"},  // Unicode digits, as in Python 3
      {"STRASSE", re::IGNORECASE, "strasse", "strasse", "strasse", "strasse"},
      {"é", re::IGNORECASE, "É", "É", "É", "É"},
      {"a.b", re::NONE, "a\nb", std::nullopt, std::nullopt, std::nullopt},
      {"a.b", re::DOTALL, "a\nb", "a\nb", "a\nb", "a\nb"},
      {"a.b", re::NONE, "a\rb", "a\rb", "a\rb", "a\rb"},  // only \n stops the dot
      {"^b", re::MULTILINE, "a\nb", "b", std::nullopt, std::nullopt},
      {R"(x$)", re::NONE, "x\n", "x", "x", std::nullopt},
      {R"(x\Z)", re::NONE, "x\n", std::nullopt, std::nullopt, std::nullopt},  // \Z is the very end
      {R"( a \  b  # comment)", re::VERBOSE, "a b", "a b", "a b", "a b"},
  };
  for (const auto& c : cases) {
    const re::Regex r(c.pattern, c.flags);
    auto got = [](const std::optional<re::Match>& m) {
      return m ? std::optional<std::string>(std::string(m->group())) : std::nullopt;
    };
    EXPECT_EQ(got(r.search(c.subject)), c.search) << c.pattern;
    EXPECT_EQ(got(r.match(c.subject)), c.match) << c.pattern;
    EXPECT_EQ(got(r.fullmatch(c.subject)), c.full) << c.pattern;
    EXPECT_EQ(r.contains(c.subject), c.search.has_value()) << c.pattern;
  }
}

TEST(RegexTest, GroupsNamedAndUnset) {
  const re::Regex r(R"((?P<day>\d{2})\.(?P<month>\d{2})(?:\.(\d{4}))?)");
  EXPECT_EQ(r.groups(), 3u);
  EXPECT_EQ(r.group_index("month"), 2u);
  EXPECT_FALSE(r.group_index("year"));
  auto m = r.search("on 05.03 and");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group("day"), "05");
  EXPECT_EQ(m->group(2), "03");
  EXPECT_FALSE(m->matched(3));
  EXPECT_FALSE(m->group_if(3));
  EXPECT_EQ(m->group(3), "");
  EXPECT_EQ(m->start(), 3u);
  EXPECT_EQ(m->end(), 8u);
  EXPECT_EQ(m->start(3), re::Match::npos);
  EXPECT_THROW(m->group(4), re::Error);
  EXPECT_THROW(m->group("year"), re::Error);
  EXPECT_EQ(r.match("05.03.2024", 0)->group(3), "2024");
  EXPECT_FALSE(r.match("x05.03", 0));
  EXPECT_TRUE(r.match("x05.03", 1));
}

TEST(RegexTest, IterationFollowsPythonEmptyMatchRules) {
  struct Case {
    std::string pattern, subject;
    std::vector<std::pair<std::size_t, std::size_t>> spans;
  };
  const Case cases[] = {
      {R"(\w*)", "ab c", {{0, 2}, {2, 2}, {3, 4}, {4, 4}}},
      {"x*", "abxd", {{0, 0}, {1, 1}, {2, 3}, {3, 3}, {4, 4}}},
      {"", "é", {{0, 0}, {2, 2}}},  // steps over whole characters
      {"a", "", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::size_t, std::size_t>> got;
    for (const auto& m : re::Regex(c.pattern).finditer(c.subject)) got.emplace_back(m.start(), m.end());
    EXPECT_EQ(got, c.spans) << c.pattern << " on " << c.subject;
  }
  std::size_t seen = 0;
  re::Regex(R"(\d)").for_each("1234", [&](const re::Match&) { return ++seen < 2; });
  EXPECT_EQ(seen, 2u);
}

TEST(RegexTest, SubWithTemplatesAndCallbacks) {
  struct Case {
    std::string pattern, repl, subject;
    std::size_t count;
    std::string want;
  };
  const Case cases[] = {
      {"x*", "-", "abxd", 0, "-a-b--d-"},
      {R"((?P<n>\d))", R"(<\g<n>\1\g<1>>)", "a1b2", 0, "a<111>b<222>"},
      {R"((a)|b)", R"([\1])", "ab", 0, "[a][]"},  // a group that took no part gives ""
      {R"(\s+)", " ", "a \t b\n\nc", 0, "a b c"},
      {"o", "0", "foo boo", 2, "f00 boo"},
      {"a", R"(\n\t\\\&)", "a", 0, "\n\t\\\\&"},
      {"a", R"(\101\0)", "a", 0, std::string("A") + '\0'},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(re::Regex(c.pattern).sub(c.subject, c.repl, c.count), c.want) << c.pattern << " -> " << c.repl;
  }
  for (const char* bad : {R"(\q)", R"(\g<nope>)", R"(\2)", R"(\10)", "\\"}) {
    EXPECT_THROW(re::Regex("(a)").sub("a", bad), re::Error) << bad;
  }
  const re::Regex num(R"(\d+)");
  EXPECT_EQ(num.sub("a1b22", [](const re::Match& m) { return "<" + std::string(m.group()) + ">"; }), "a<1>b<22>");
}

TEST(RegexTest, SplitKeepsCapturedSeparators) {
  struct Case {
    std::string pattern, subject;
    std::size_t maxsplit;
    Strings want;
  };
  const Case cases[] = {
      {R"(\b)", "a b", 0, {"", "a", " ", "b", ""}},
      {"(,)|;", "a,b;c", 0, {"a", ",", "b", "", "c"}},
      {R"(\s*;\s*)", "a ; b;c", 1, {"a", "b;c"}},
      {"x", "", 0, {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(re::Regex(c.pattern).split(c.subject, c.maxsplit), c.want) << c.pattern;
}

TEST(RegexTest, ErrorsAndOddInput) {
  EXPECT_THROW(re::Regex("(unclosed"), re::Error);
  EXPECT_THROW(re::Regex("a{2,1}"), re::Error);
  // Invalid UTF-8 in the subject never matches but does not stop the search.
  const re::Regex word(R"(\w+)");
  EXPECT_EQ(word.finditer("ab\xff" "cd").size(), 2u);
  EXPECT_EQ(re::escape("a.b*c (d)"), R"(a\.b\*c\ \(d\))");
  EXPECT_TRUE(re::Regex(re::escape("1+1=2?")).fullmatch("1+1=2?"));
}

TEST(RegexTest, SharedBetweenThreads) {
  const re::Regex r(R"((\d+)-(\d+))");
  std::vector<std::thread> threads;
  std::vector<int> ok(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string s = std::to_string(t) + "-" + std::to_string(i);
        auto m = r.fullmatch(s);
        if (m && m->group(2) == std::to_string(i)) ++ok[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int n : ok) EXPECT_EQ(n, 200);
}

}  // namespace
