#include <gtest/gtest.h>

#include "app/net/url.hpp"

namespace {

using app::net::build_url;
using app::net::encode_path_segment;
using app::net::encode_query_value;
using app::net::redact_url;

TEST(UrlTest, SegmentsAndQueryValuesCannotChangeTheirPlace) {
  struct Case {
    std::string in, segment, query;
  } cases[] = {
      {"plain-name_1.x~", "plain-name_1.x~", "plain-name_1.x~"},
      {"a/b", "a%2Fb", "a%2Fb"},
      {"..", "%2E%2E", ".."},
      {".", "%2E", "."},
      {"../etc", "..%2Fetc", "..%2Fetc"},
      {"x?y#z%", "x%3Fy%23z%25", "x%3Fy%23z%25"},
      {"a b&c=d+e", "a%20b%26c%3Dd%2Be", "a%20b%26c%3Dd%2Be"},
      {"\xC3\xA9", "%C3%A9", "%C3%A9"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_path_segment(c.in), c.segment) << c.in;
    EXPECT_EQ(encode_query_value(c.in), c.query) << c.in;
    EXPECT_EQ(app::net::percent_decode(c.segment), c.in) << c.in;
  }
}

TEST(UrlTest, BuildUrlJoinsBaseSegmentsAndQuery) {
  struct Case {
    std::string base;
    std::vector<std::string> segments;
    app::net::QueryParams query;
    std::string expected;
  } cases[] = {
      {"https://api.test", {"v1", "items"}, {}, "https://api.test/v1/items"},
      {"https://api.test/", {"v1"}, {}, "https://api.test/v1"},
      {"https://api.test/base/", {"a/b", ".."}, {{"q", "x&y"}}, "https://api.test/base/a%2Fb/%2E%2E?q=x%26y"},
      {"https://api.test/p?fixed=1", {"s"}, {{"k", "v"}}, "https://api.test/p/s?fixed=1&k=v"},
      {"https://api.test", {}, {{"a b", "c"}, {"d", ""}}, "https://api.test?a%20b=c&d="},
  };
  for (const auto& c : cases) EXPECT_EQ(build_url(c.base, c.segments, c.query), c.expected);
}

TEST(UrlTest, RedactionHidesSecretValuesOnly) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"https://api.test/v1?symbol=ABC&apikey=s3cr3t", "https://api.test/v1?symbol=ABC&apikey=***"},
      {"https://api.test/?api_key=1&token=2&access_token=3&key=4",
       "https://api.test/?api_key=***&token=***&access_token=***&key=***"},
      {"https://api.test/?Signature=abc&X-Amz-Credential=c&client_secret=z",
       "https://api.test/?Signature=***&X-Amz-Credential=c&client_secret=***"},
      {"https://user:pw@api.test/x", "https://user:***@api.test/x"},
      {"https://api.test/x?password=p#frag", "https://api.test/x?password=***#frag"},
      {"https://api.test/plain", "https://api.test/plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_url(c.in), c.out) << c.in;
}

TEST(UrlTest, ParseAndResolve) {
  auto u = app::net::parse_url("HTTPS://Api.Example.TEST/a/%2E%2E/b?x=1#frag");
  EXPECT_EQ(u.scheme, "https");
  EXPECT_EQ(u.host, "api.example.test");
  EXPECT_EQ(u.port, 443);
  EXPECT_FALSE(u.explicit_port);
  EXPECT_EQ(u.path, "/a/%2E%2E/b");
  EXPECT_EQ(u.query, "x=1");
  EXPECT_EQ(u.text, "https://api.example.test/a/%2E%2E/b?x=1");

  auto v6 = app::net::parse_url("http://[::1]:8080/");
  EXPECT_EQ(v6.host, "::1");
  EXPECT_EQ(v6.port, 8080);

  for (const char* bad : {"", "not a url", "ftp://host/x", "http://host:99999/", "file:///etc/passwd"}) {
    EXPECT_THROW(app::net::parse_url(bad), app::net::BadUrl) << bad;
  }

  EXPECT_EQ(app::net::resolve_reference("https://a.test/x/y?q=1", "../z"), "https://a.test/z");
  EXPECT_EQ(app::net::resolve_reference("https://a.test/x/y", "//b.test/p"), "https://b.test/p");
  EXPECT_EQ(app::net::resolve_reference("https://a.test/x/y", "/abs?k=v"), "https://a.test/abs?k=v");
}

}  // namespace
