// The text envelope that keeps a workbook's bytes inside a stored text source.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/formats/xlsx.hpp"

namespace {

namespace xlsx = app::formats::xlsx;

std::string bytes(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += static_cast<char>((i * 37 + 11) & 0xff);
  return out;
}

TEST(XlsxEnvelopeTest, Layout) {
  EXPECT_EQ(xlsx::encode(""), "#qv-xlsx/1\n");
  EXPECT_EQ(xlsx::encode("PK\x03\x04"), "#qv-xlsx/1\nUEsDBA==\n");
  std::string e57 = xlsx::encode(bytes(57));
  EXPECT_EQ(e57.size(), 11u + 77u);
  EXPECT_EQ(e57.find('\n', 11), 11u + 76u);
  std::string e58 = xlsx::encode(bytes(58));
  EXPECT_EQ(e58.size(), 11u + 77u + 5u);
  EXPECT_EQ(e58.substr(11 + 77).size(), 5u);
  EXPECT_EQ(e58.back(), '\n');
  EXPECT_EQ(e58.find('\r'), std::string::npos);
  for (std::size_t n : {0, 1, 2, 3, 56, 57, 58, 114, 1000}) {
    EXPECT_EQ(xlsx::decode(xlsx::encode(bytes(n))), bytes(n)) << n;
    EXPECT_TRUE(xlsx::is_encoded(xlsx::encode(bytes(n))));
  }
}

TEST(XlsxEnvelopeTest, ReadingStoredContent) {
  const std::string body = xlsx::encode(bytes(200)).substr(11);
  std::string crlf;
  for (char c : "#qv-xlsx/1\n" + body) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  std::string joined = "#qv-xlsx/1\n";
  for (char c : body)
    if (c != '\n') joined += c;
  std::string rewrapped = "#qv-xlsx/1\n";
  for (std::size_t i = 0; i < joined.size() - 11; ++i) rewrapped += joined.substr(11 + i, 1) + (i % 64 == 63 ? "\n" : "");
  struct Case {
    const char* name;
    std::string content;
    bool encoded;
    std::string decoded;  // "<refused>" for "not an #qv-xlsx/1 envelope"
  };
  const std::string refused = "<refused>";
  const std::vector<Case> cases = {
      {"marker alone", "#qv-xlsx/1", true, ""},
      {"marker and line feed", "#qv-xlsx/1\n", true, ""},
      {"carriage returns", crlf, true, bytes(200)},
      {"one body line", joined, true, bytes(200)},
      {"another width", rewrapped, true, bytes(200)},
      {"spaces after the marker", "#qv-xlsx/1   \n" + body, true, bytes(200)},
      {"space before the marker", " #qv-xlsx/1\n" + body, false, bytes(200)},
      {"line feed before the marker", "\n#qv-xlsx/1\n" + body, false, refused},
      {"longer version", "#qv-xlsx/10\n" + body, true, refused},
      {"capital letters", "#QV-XLSX/1\n" + body, false, refused},
      {"empty", "", false, refused},
      {"csv", "Date,Amount\n2024-01-01,1\n", false, refused},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(xlsx::is_encoded(c.content), c.encoded) << c.name;
    try {
      EXPECT_EQ(xlsx::decode(c.content), c.decoded) << c.name;
    } catch (const xlsx::NotAWorkbook& e) {
      EXPECT_EQ(c.decoded, refused) << c.name;
      EXPECT_STREQ(e.what(), "not an #qv-xlsx/1 envelope");
    }
  }
}

TEST(XlsxEnvelopeTest, DamagedBodyFailsInTheDecoder) {
  std::string lost = xlsx::encode(bytes(30));
  lost.erase(15, 1);
  std::string wide = xlsx::encode(bytes(30));
  wide.insert(15, "\xC3\xA9");
  for (const auto& content : {lost, wide}) {
    EXPECT_THROW(xlsx::decode(content), std::invalid_argument);
    try {
      xlsx::decode(content);
    } catch (const xlsx::NotAWorkbook&) {
      ADD_FAILURE() << "a damaged body is the decoder's failure, not a refusal";
    } catch (const std::exception&) {
    }
  }
}

}  // namespace
