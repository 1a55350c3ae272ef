// Filing documents: the exhibit choice from a folder listing, the text extraction (including
// hostile markup), the first-in-first-out text cache and the company-search link.
#include <gtest/gtest.h>

#include <string>

#include "filings/fixture.hpp"

namespace {

using filings_test::SecFixture;
using qvtest::Reply;

class Documents : public SecFixture {};

TEST_F(Documents, ExhibitChoice) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> items;
    const char* primary;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"only the primary and index pages", {{"d8k.htm", "9000"}, {"0001-index.htm", "1"}, {"0001-index-headers.html", "2"}}, "d8k.htm", std::nullopt},
      {"99 beats a larger press release", {{"press-release.htm", "90000"}, {"ex99-1.htm", "100"}}, "", "ex99-1.htm"},
      {"equal scores: larger size", {{"ex-10a.htm", "5"}, {"ex-10b.htm", "50"}}, "", "ex-10b.htm"},
      {"equal score and size: first listed", {{"release-a.htm", "5"}, {"release-b.htm", "5"}}, "", "release-a.htm"},
      {"upper case accepted, primary excluded whatever its case", {{"D8K.HTM", "99999"}, {"EX99.HTML", "1"}}, "d8k.htm", "EX99.HTML"},
      {"other extensions and index names never chosen", {{"ex99.txt", "1"}, {"ex99.pdf", "1"}, {"ex99.xml", "1"}, {"ex99-index.htm", "1"}, {"logo.jpg", "1"}}, "", std::nullopt},
      {"no hint: the largest document", {{"a.htm", "10"}, {"b.htm", "30"}, {"c.htm", ""}}, "", "b.htm"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string acc = "00000000012400000" + std::to_string(n++);
    sec_.folder(1, acc, c.items);
    EXPECT_EQ(app::edgar::_pick_exhibit(1, acc, c.primary), c.expected) << c.what;
  }
  // A refused or failed listing gives none.
  sec_.server().route("GET", "/Archives/edgar/data/1/0000000001-24-999999/index.json", Reply::text("x", 500));
  EXPECT_EQ(app::edgar::_pick_exhibit(1, "0000000001-24-999999"), std::nullopt);
  sec_.server().route("GET", "/Archives/edgar/data/1/000000000124999998/index.json", Reply::text("not json"));
  EXPECT_EQ(app::edgar::_pick_exhibit(1, "0000000001-24-999998"), std::nullopt);
}

TEST_F(Documents, ExtractText) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"one<br>two", "one two"},
      {"one<br/>two", "one two"},
      {"one</p>two", "one\ntwo"},
      {"one</BR>two", "one\ntwo"},
      {"&lt;b&gt;bold&lt;/b&gt;", "<b>bold</b>"},
      {"<SCRIPT type=\"x\">var a = '<p>';</Script>Hello", "Hello"},
      {"<style>p{}</style><title>T</title>Body", "Body"},
      {"<ix:header><ix:hidden>secret</ix:hidden></ix:header>shown", "shown"},
      {"<TYPE>8-K\n<SEQUENCE>1\n<FILENAME>d8k.htm\nText", "Text"},
      {"a\n\n\n\nb", "a\n\nb"},
      {"a\n\nb", "a\n\nb"},
      {"a\r\n\r\n\r\n\r\nb", "a\r\n\r\n\r\n\r\nb"},
      {"x <a href='y'>link</a>  \t z", "x link z"},
      {"a &amp; b&nbsp;&nbsp; c", "a & b c"},
      {"&ampx &copy2024 &#65;&#x42;&#0;&#128;&#xD800;", "&x \u00a92024 AB\ufffd\u20ac\ufffd"},
      {"&zzzz; & &#; &#x; &notin &notit;", "&zzzz; & &#; &#x; \u00acin \u00acit;"},
      {"line </div> next", "line\nnext"},
      {"<<>>", ">"},
      {"  \u00a0 padded \u3000", "padded"},
  };
  for (const auto& c : cases) EXPECT_EQ(app::edgar::extract_text(c.in), c.out) << c.in;
}

TEST_F(Documents, HostileMarkupStaysLinearAndBounded) {
  // Each of these made the pattern passes scan the rest of the text for every opening.
  const std::size_t n = 1u << 20;
  std::string unclosed = "<script>";
  for (std::size_t i = 0; i < n / 8; ++i) unclosed += "<script ";
  std::string out = app::edgar::extract_text(unclosed);
  EXPECT_LE(out.size(), unclosed.size());
  std::string lts(n, '<');
  EXPECT_EQ(app::edgar::extract_text(lts), lts);
  std::string nested;
  for (std::size_t i = 0; i < n / 10; ++i) nested += "<div><b>";
  nested += "deep";
  EXPECT_EQ(app::edgar::extract_text(nested), "deep");
  std::string amps;
  for (std::size_t i = 0; i < n / 40; ++i) amps += "&CounterClockwiseContourIntegralx";
  EXPECT_FALSE(app::edgar::extract_text(amps).empty());
}

TEST_F(Documents, FilingTextIsCachedFirstInFirstOut) {
  sec_.server().route("GET", "/doc/*", [](const qvtest::RecordedRequest& r) {
    return Reply::text("<p>" + r.path + "</p>", 200, "text/html; charset=utf-8");
  });
  const auto url = [&](int i) { return sec_.base() + "/doc/" + std::to_string(i) + ".htm"; };
  EXPECT_EQ(app::edgar::filing_text(url(1)), "/doc/1.htm");
  EXPECT_EQ(app::edgar::filing_text(url(1)), "/doc/1.htm");
  EXPECT_EQ(sec_.count("/doc/1.htm"), 1u);
  for (int i = 2; i <= 61; ++i) (void)app::edgar::filing_text(url(i));
  EXPECT_EQ(app::edgar::_doc_cache_size(), 60u);
  (void)app::edgar::filing_text(url(61));
  EXPECT_EQ(sec_.count("/doc/61.htm"), 1u);
  (void)app::edgar::filing_text(url(1));  // the first one in went out first
  EXPECT_EQ(sec_.count("/doc/1.htm"), 2u);
  // A failed fetch caches nothing.
  sec_.server().route("GET", "/bad", Reply::text("x", 404));
  EXPECT_ANY_THROW((void)app::edgar::filing_text(sec_.base() + "/bad"));
  EXPECT_ANY_THROW((void)app::edgar::filing_text(sec_.base() + "/bad"));
  EXPECT_EQ(sec_.count("/bad"), 2u);
}

TEST_F(Documents, BodiesAreDecodedByTheirCharacterSet) {
  sec_.server().route("GET", "/latin", Reply::text("caf\xe9", 200, "text/html"));
  sec_.server().route("GET", "/utf8", Reply::text("caf\xc3\xa9", 200, "text/html; charset=UTF-8"));
  sec_.server().route("GET", "/declared", Reply::text("caf\xe9", 200, "text/html; charset=\"iso-8859-1\""));
  EXPECT_EQ(app::edgar::filing_text(sec_.base() + "/latin"), "caf\u00e9");
  EXPECT_EQ(app::edgar::filing_text(sec_.base() + "/utf8"), "caf\u00e9");
  EXPECT_EQ(app::edgar::filing_text(sec_.base() + "/declared"), "caf\u00e9");
}

TEST_F(Documents, SearchUrlEncodesTheSymbolOnly) {
  const std::string head = sec_.base() + "/cgi-bin/browse-edgar?action=getcompany&company=";
  const std::string tail = "&type=8-K&dateb=&owner=include&count=20";
  EXPECT_EQ(app::edgar::search_url("AAPL"), head + "AAPL" + tail);
  EXPECT_EQ(app::edgar::search_url("brk.b"), head + "brk.b" + tail);
  EXPECT_EQ(app::edgar::search_url("BF-B"), head + "BF-B" + tail);
  EXPECT_EQ(app::edgar::search_url("A&B #1"), head + "A%26B%20%231" + tail);
}

}  // namespace
