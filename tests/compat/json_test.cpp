#include "app/compat/json.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace cj = app::compat::json;
using nlohmann::ordered_json;

namespace {

ordered_json sample() {
  ordered_json v = ordered_json::object();
  v["z"] = 1;
  v["a"] = 2.5;
  v["m"] = ordered_json::array({true, nullptr, "x", 10.0});
  v["n"] = {{"b", 1}, {"a", ordered_json::object()}};
  v["e"] = ordered_json::array();
  return v;
}

TEST(JsonDumps, PythonDefaultsAndOptions) {
  struct Case {
    const char* name;
    cj::DumpOptions options;
    const char* text;
  };
  cj::DumpOptions sorted;
  sorted.sort_keys = true;
  cj::DumpOptions compact;
  compact.compact = true;
  cj::DumpOptions indented;
  indented.indent = 2;
  const Case cases[] = {
      {"default", {}, R"({"z": 1, "a": 2.5, "m": [true, null, "x", 10.0], "n": {"b": 1, "a": {}}, "e": []})"},
      {"sorted", sorted, R"({"a": 2.5, "e": [], "m": [true, null, "x", 10.0], "n": {"a": {}, "b": 1}, "z": 1})"},
      {"compact", compact, R"({"z":1,"a":2.5,"m":[true,null,"x",10.0],"n":{"b":1,"a":{}},"e":[]})"},
      {"canonical", cj::canonical(), R"({"a":2.5,"e":[],"m":[true,null,"x",10.0],"n":{"a":{},"b":1},"z":1})"},
      {"indent", indented,
       "{\n  \"z\": 1,\n  \"a\": 2.5,\n  \"m\": [\n    true,\n    null,\n    \"x\",\n    10.0\n  ],\n"
       "  \"n\": {\n    \"b\": 1,\n    \"a\": {}\n  },\n  \"e\": []\n}"},
  };
  for (const auto& c : cases) EXPECT_EQ(cj::dumps(sample(), c.options), c.text) << c.name;
}

TEST(JsonDumps, StringEscapes) {
  struct Case {
    std::string in;
    const char* ascii;
    const char* unicode;  // ensure_ascii off
  };
  const Case cases[] = {
      {"plain / text", R"("plain / text")", R"("plain / text")"},
      {"q\"b\\", R"("q\"b\\")", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")", R"("\u0000\u0001\u001f")"},
      {"\x7f", R"("\u007f")", "\"\x7f\""},
      {"caf\u00e9", R"("caf\u00e9")", "\"caf\u00e9\""},
      {"\u20ac\u00a0\u2212", R"("\u20ac\u00a0\u2212")", "\"\u20ac\u00a0\u2212\""},
      {"\U0001F600", R"("\ud83d\ude00")", "\"\U0001F600\""},
      {"\xff" "a", R"("\ufffda")", "\"\ufffd" "a\""},  // a byte that is no UTF-8
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", "\"\ufffd\ufffd\ufffd\""},
  };
  cj::DumpOptions keep;
  keep.ensure_ascii = false;
  for (const auto& c : cases) {
    EXPECT_EQ(cj::dumps(ordered_json(c.in)), c.ascii) << c.ascii;
    EXPECT_EQ(cj::dumps(ordered_json(c.in), keep), c.unicode) << c.ascii;
  }
}

TEST(JsonDumps, Numbers) {
  struct Case {
    ordered_json value;
    const char* text;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {5, "5"},
      {-25, "-25"},
      {5.0, "5.0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-5, "1e-05"},
      {1e16, "1e+16"},
      {-0.0, "-0.0"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {inf, "Infinity"},
      {-inf, "-Infinity"},
      {INT64_MIN, "-9223372036854775808"},
      {UINT64_MAX, "18446744073709551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(cj::dumps(c.value), c.text) << c.text;
}

TEST(JsonDumps, RefusesWhatPythonRefuses) {
  cj::DumpOptions strict;
  strict.allow_nan = false;
  for (double d : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    EXPECT_THROW(cj::dumps(ordered_json::array({1, d}), strict), cj::JsonError);
    EXPECT_THROW(cj::dumps(ordered_json::array({1, d}), cj::canonical()), cj::JsonError);
  }
  EXPECT_THROW(cj::dumps(ordered_json::binary({1, 2})), cj::JsonError);
}

TEST(JsonDumps, SortsKeysByCodePoint) {
  ordered_json v = {{"\u00e9", 1}, {"z", 2}, {"Z", 3}, {"\U0001F600", 4}, {"\uffff", 5}, {"a", 6}};
  EXPECT_EQ(cj::dumps(v, cj::canonical()), R"({"Z":3,"a":6,"z":2,"\u00e9":1,"\uffff":5,"\ud83d\ude00":4})");
}

TEST(JsonLoads, KeepsOrderTypesAndWords) {
  auto v = cj::loads(R"( {"b": 1, "a": [1.0, -0, 1e2, NaN, Infinity, -Infinity, "\u00e9\ud83d\ude00"], "c": null} )");
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(v.begin().key(), "b");
  EXPECT_TRUE(v["b"].is_number_integer());
  const auto& a = v["a"];
  EXPECT_TRUE(a[0].is_number_float());
  EXPECT_TRUE(a[1].is_number_integer());
  EXPECT_TRUE(a[2].is_number_float());
  EXPECT_TRUE(std::isnan(a[3].get<double>()));
  EXPECT_EQ(a[4].get<double>(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(a[5].get<double>(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(a[6].get<std::string>(), "\u00e9\U0001F600");
  // Reading and writing again gives the same text.
  EXPECT_EQ(cj::dumps(v), R"({"b": 1, "a": [1.0, 0, 100.0, NaN, Infinity, -Infinity, "\u00e9\ud83d\ude00"], "c": null})");
}

TEST(JsonLoads, RoundTripsWrittenText) {
  const char* texts[] = {
      R"({"z": 1, "a": 2.5, "m": [true, null, "x", 10.0], "n": {"b": 1, "a": {}}, "e": []})",
      R"([18446744073709551615, -9223372036854775808, 9223372036854775807, 1e-05, 1.2345678901234568e+16])",
      R"("\"\\\n\u0000\u007f/")",
  };
  for (const char* t : texts) EXPECT_EQ(cj::dumps(cj::loads(t)), t) << t;
}

TEST(JsonLoads, EdgeValues) {
  EXPECT_EQ(cj::loads("1e400").get<double>(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(cj::loads("1e-400").get<double>(), 0.0);
  EXPECT_TRUE(cj::loads("18446744073709551616").is_number_float());  // beyond 64 bits
  EXPECT_TRUE(cj::loads("18446744073709551615").is_number_unsigned());
  EXPECT_EQ(cj::loads(R"("\ud800x")").get<std::string>(), "\ufffdx");  // lone surrogate
  EXPECT_EQ(cj::loads(R"("a\/b")").get<std::string>(), "a/b");
  // A repeated key keeps its first place and takes the last value, small and large objects alike.
  EXPECT_EQ(cj::dumps(cj::loads(R"({"a": 1, "b": 2, "a": 3})")), R"({"a": 3, "b": 2})");
  std::string big = "{";
  for (int i = 0; i < 40; ++i) big += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  big += "\"k3\": \"again\"}";
  auto v = cj::loads(big);
  EXPECT_EQ(v.size(), 40u);
  EXPECT_EQ(std::next(v.begin(), 3).key(), "k3");
  EXPECT_EQ(v["k3"], "again");
}

TEST(JsonLoads, ErrorsLikePython) {
  struct Case {
    std::string text;
    const char* message;
  };
  const Case cases[] = {
      {"", "Expecting value: line 1 column 1 (char 0)"},
      {"   ", "Expecting value: line 1 column 4 (char 3)"},
      {"[1, 2", "Expecting ',' delimiter: line 1 column 6 (char 5)"},
      {"[1,]", "Expecting value: line 1 column 4 (char 3)"},
      {"{\"a\" 1}", "Expecting ':' delimiter: line 1 column 6 (char 5)"},
      {"{'a': 1}", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
      {"{\"a\": 1,}", "Expecting property name enclosed in double quotes: line 1 column 9 (char 8)"},
      {"[1] x", "Extra data: line 1 column 5 (char 4)"},
      {"01", "Extra data: line 1 column 2 (char 1)"},
      {"\"abc", "Unterminated string starting at: line 1 column 1 (char 0)"},
      {"\"a\tb\"", "Invalid control character at: line 1 column 3 (char 2)"},
      {"[\n\"\u00e9\", x]", "Expecting value: line 2 column 6 (char 7)"},
      {"-NaN", "Expecting value: line 1 column 1 (char 0)"},
      {"nan", "Expecting value: line 1 column 1 (char 0)"},
      {"\"\\x\"", "Invalid \\escape: line 1 column 2 (char 1)"},
  };
  for (const auto& c : cases) {
    try {
      cj::loads(c.text);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const cj::JsonError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.text;
    }
  }
  EXPECT_THROW(cj::loads("\"\xff\""), cj::JsonError);
  EXPECT_THROW(cj::loads("\xEF\xBB\xBF{}"), cj::JsonError);
  EXPECT_THROW(cj::loads(std::string(1001, '[') + std::string(1001, ']')), cj::JsonError);
  EXPECT_NO_THROW(cj::loads(std::string(1000, '[') + std::string(1000, ']')));
}

}  // namespace
