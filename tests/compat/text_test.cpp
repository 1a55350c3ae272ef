#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/compat/text.hpp"

namespace {

namespace t = app::compat::text;
using Lines = std::vector<std::string>;

TEST(TextTest, StripAndSplitUseUnicodeWhiteSpace) {
  struct Case {
    std::string in, strip, lstrip, rstrip;
  };
  const Case cases[] = {
      {"\u00a0\u3000 x \u2003\x1f", "x", "x \u2003\x1f", "\u00a0\u3000 x"},
      {"\u200b x", "\u200b x", "\u200b x", "\u200b x"},  // zero-width space is not white space
      {"\x1c\u0085" "a b\u2028\u2029", "a b", "a b\u2028\u2029", "\x1c\u0085" "a b"},
      {" \t\r\n ", "", "", ""},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(t::strip(c.in), c.strip) << c.in;
    EXPECT_EQ(t::lstrip(c.in), c.lstrip) << c.in;
    EXPECT_EQ(t::rstrip(c.in), c.rstrip) << c.in;
  }
  EXPECT_EQ(t::split("a\u00a0b  c\u3000"), (Lines{"a", "b", "c"}));
  EXPECT_EQ(t::split(" a b c ", 1), (Lines{"a", "b c"}));
  EXPECT_EQ(t::split("  "), Lines{});
  EXPECT_EQ(t::split("a,,b", ","), (Lines{"a", "", "b"}));
  EXPECT_EQ(t::split("a,b,c", ",", 1), (Lines{"a", "b,c"}));
  EXPECT_THROW(t::split("a", ""), std::invalid_argument);
  EXPECT_EQ(t::strip("xxhixyx", "xy"), "hi");
  EXPECT_EQ(t::strip("ééaé", "é"), "a");
}

TEST(TextTest, SplitlinesKnowsEveryPythonBoundary) {
  struct Case {
    std::string in;
    Lines plain, kept;
  };
  const Case cases[] = {
      {"a\x1c" "b\u0085c\u2028d\r\ne\rf\x0bg\x0ch\n", {"a", "b", "c", "d", "e", "f", "g", "h"},
       {"a\x1c", "b\u0085", "c\u2028", "d\r\n", "e\r", "f\x0b", "g\x0c", "h\n"}},
      {"x\n", {"x"}, {"x\n"}},
      {"x\n\ny", {"x", "", "y"}, {"x\n", "\n", "y"}},
      {"\r\r\n", {"", ""}, {"\r", "\r\n"}},
      {"a\x1f" "b\u2029", {"a\x1f" "b"}, {"a\x1f" "b\u2029"}},  // \x1f is white space but no line break
      {"", {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(t::splitlines(c.in), c.plain) << c.in;
    EXPECT_EQ(t::splitlines(c.in, true), c.kept) << c.in;
  }
}

TEST(TextTest, LengthAndSlicesCountCodePoints) {
  const std::string s = "aé€😀z";  // 1, 2, 3, 4 and 1 bytes
  EXPECT_EQ(t::length(s), 5u);
  EXPECT_EQ(t::prefix(s, 3), "aé€");
  EXPECT_EQ(t::prefix(s, 99), s);
  struct Case {
    std::optional<std::ptrdiff_t> a, b;
    std::string want;
  };
  const Case cases[] = {
      {1, 3, "é€"}, {-2, std::nullopt, "😀z"}, {std::nullopt, -1, "aé€😀"}, {3, 1, ""}, {-99, 2, "aé"}, {4, 99, "z"},
  };
  for (const auto& c : cases) EXPECT_EQ(t::slice(s, c.a, c.b), c.want);
}

TEST(TextTest, CaseMappingIsFullUnicode) {
  struct Case {
    std::string in, upper, lower, folded;
  };
  const Case cases[] = {
      {"straße", "STRASSE", "straße", "strasse"},
      {"ﬁne", "FINE", "ﬁne", "fine"},
      {"ΣΑΣ", "ΣΑΣ", "σας", "σασ"},  // final sigma on lower, plain sigma on fold
      {"İ", "İ", "i\u0307", "i\u0307"},
      {"ŉ", "ʼN", "ŉ", "ʼn"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(t::upper(c.in), c.upper) << c.in;
    EXPECT_EQ(t::lower(c.in), c.lower) << c.in;
    EXPECT_EQ(t::casefold(c.in), c.folded) << c.in;
  }
}

TEST(TextTest, NormalisationAndCombiningClasses) {
  EXPECT_EQ(t::nfkd("ﬁ"), "fi");
  EXPECT_EQ(t::nfkd("é"), "e\u0301");
  EXPECT_EQ(t::nfc("e\u0301"), "é");
  EXPECT_EQ(t::normalize(t::Form::NFKC, "①"), "1");
  EXPECT_EQ(t::normalize(t::Form::NFD, "Å"), "A\u030a");
  EXPECT_TRUE(t::is_normalized(t::Form::NFC, "é"));
  EXPECT_FALSE(t::is_normalized(t::Form::NFC, "e\u0301"));
  EXPECT_EQ(t::combining(U'a'), 0);
  EXPECT_EQ(t::combining(0x0301), 230);
  EXPECT_EQ(t::combining(0x0327), 202);
}

TEST(TextTest, CharacterClasses) {
  struct Case {
    std::string in;
    bool digit, decimal, numeric, alpha, alnum;
  };
  const Case cases[] = {
      {"123", true, true, true, false, true},   {"²", true, false, true, false, true},
      {"½", false, false, true, false, true},    {"٣", true, true, true, false, true},
      {"ǅx", false, false, false, true, true},  {"a1", false, false, false, false, true},
      {"a b", false, false, false, false, false}, {"", false, false, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(t::isdigit(c.in), c.digit) << c.in;
    EXPECT_EQ(t::isdecimal(c.in), c.decimal) << c.in;
    EXPECT_EQ(t::isnumeric(c.in), c.numeric) << c.in;
    EXPECT_EQ(t::isalpha(c.in), c.alpha) << c.in;
    EXPECT_EQ(t::isalnum(c.in), c.alnum) << c.in;
  }
  EXPECT_TRUE(t::isspace(" \u3000\x1c"));
  EXPECT_FALSE(t::isspace(""));
}

TEST(TextTest, DecodeReplacesMaximalIllFormedSubparts) {
  const std::string R = "\uFFFD";
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"\xff\xfe", R + R},
      {"\xe2\x82" "a", R + "a"},                // truncated three-byte form: one replacement
      {"\xf0\x9f\x98", R},                      // truncated at the end
      {"\xed\xa0\x80", R + R + R},              // encoded surrogate
      {"\xc0\xaf", R + R},                      // overlong
      {"\xf4\x90\x80\x80", R + R + R + R},      // above U+10FFFF
      {"\xe0\x80\x80", R + R + R},              // overlong three-byte
      {"a\x80" "b", "a" + R + "b"},             // stray continuation byte
      {"ok é 😀", "ok é 😀"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(t::decode_utf8_replace(c.in), c.want) << c.in;
    EXPECT_EQ(t::is_valid_utf8(c.in), c.in == c.want) << c.in;
  }
}

TEST(TextTest, JsonTruthinessFollowsPythonBool) {
  using J = nlohmann::ordered_json;
  struct Case {
    J v;
    bool want;
  };
  const Case cases[] = {
      {J(nullptr), false}, {J(false), false}, {J(0), false}, {J(0u), false}, {J(0.0), false}, {J(-0.0), false},
      {J(""), false}, {J::array(), false}, {J::object(), false}, {J(true), true}, {J(-1), true},
      {J(0.5), true}, {J(std::numeric_limits<double>::quiet_NaN()), true}, {J("0"), true},
      {J::array({0}), true}, {J::object({{"a", nullptr}}), true},
  };
  for (const auto& c : cases) EXPECT_EQ(t::truthy(c.v), c.want) << c.v.dump();
  EXPECT_FALSE(t::truthy(nlohmann::json::parse("{}")));
}

}  // namespace
