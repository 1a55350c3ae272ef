// Canonical paths, decoding and query parsing.
#include <gtest/gtest.h>

#include "app/web/url.hpp"

namespace {

TEST(CanonicalPath, OneFormPerPath) {
  struct Case {
    const char* raw;
    const char* canonical;  // nullptr: refused
  };
  const Case cases[] = {
      {"/", "/"},
      {"/api/x", "/api/x"},
      {"/api/x/", "/api/x/"},
      {"//api///x", "/api/x"},
      {"/api/./x", "/api/x"},
      {"/api/../api/x", "/api/x"},
      {"/../../etc/passwd", "/etc/passwd"},
      {"/a/b/..", "/a/"},
      {"/a/.", "/a/"},
      {"/%61pi/x", "/api/x"},
      {"/%2e%2e/x", "/x"},
      {"/a%20b", "/a b"},
      {"/a%zz", "/a%zz"},
      {"/a%2fb", nullptr},
      {"/a%2Fb", nullptr},
      {"/a%00", nullptr},
      {"api/x", nullptr},
      {"", nullptr},
      {"*", nullptr},
  };
  for (const auto& c : cases) {
    auto got = app::web::canonical_path(c.raw);
    if (!c.canonical) {
      EXPECT_FALSE(got.has_value()) << c.raw;
    } else {
      EXPECT_EQ(got.value_or("<refused>"), c.canonical) << c.raw;
    }
  }
}

TEST(FormDecoding, PlusPercentAndInvalidUtf8) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"a+b", "a b"},      {"%74oken", "token"}, {"%zz", "%zz"},       {"%4", "%4"},
      {"%C3%A9", "\xC3\xA9"}, {"%ff", "\xEF\xBF\xBD"}, {"%E2%82", "\xEF\xBF\xBD"}, {"%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(app::web::form_decode(c.in), c.out) << c.in;

  auto q = app::web::parse_query("a=1&&b&c=x+y&a=2");
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(q, (std::vector<P>{{"a", "1"}, {"b", ""}, {"c", "x y"}, {"a", "2"}}));
  // Query values keep their bytes: the typed readers refuse what is not UTF-8 rather than answer
  // with a value the client never sent.
  EXPECT_EQ(app::web::parse_query("n=%FF&m=%E2%82"), (std::vector<P>{{"n", "\xFF"}, {"m", "\xE2\x82"}}));
}

TEST(CanonicalPath, PathsThatAreNoTextAreRefused) {
  for (const char* raw : {"/a/%FF", "/%C0%AF", "/caf%C3", "/%ED%A0%80", "/a/\xFF"}) {
    EXPECT_EQ(app::web::canonical_path(raw), std::nullopt) << raw;
  }
  EXPECT_EQ(app::web::canonical_path("/caf%C3%A9/\xE2\x82\xAC"), "/caf\xC3\xA9/\xE2\x82\xAC");
}

}  // namespace
