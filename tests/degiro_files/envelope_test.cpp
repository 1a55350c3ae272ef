#include <gtest/gtest.h>

#include "account_texts.hpp"
#include "app/imports/degiro_files.hpp"

namespace {

namespace df = app::degiro_files;
using degiro_test::BLOTTER_HEADER;
using degiro_test::STATEMENT_HEADER;

std::string decode_error(const std::string& content) {
  try {
    df::decode(content);
  } catch (const df::EnvelopeError& e) {
    return e.what();
  }
  return "(decoded)";
}

TEST(DegiroEnvelope, MarkerTest) {
  struct Case {
    std::string content;
    bool want;
  };
  const Case cases[] = {
      {"", false},
      {"\xEF\xBB\xBF#qv-degiro/1\n{}", false},
      {" #qv-degiro/1\n{}", false},
      {"#QV-DEGIRO/1\n{}", false},
      {"#qv-degiro/1", true},
      {"#qv-degiro/1\r\n{}", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(df::is_bundle(c.content), c.want);
  }
}

TEST(DegiroEnvelope, FilePartFromTheFirstLine) {
  struct Case {
    const char* name;
    std::string text;
    std::string_view want;
  };
  const Case cases[] = {
      {"statement", STATEMENT_HEADER + "x\n", df::STATEMENT},
      {"statement after byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF" + STATEMENT_HEADER, df::STATEMENT},
      {"quoted, padded cells", "\"Datum\", \" ISIN \" ,Tijd,x, \"ISIN\" ,\"Omschrijving\",FX,Mutatie,, Saldo ,  ,Id\r\n",
       df::STATEMENT},
      {"eleven cells", "a,b,c,d,ISIN,f,g,h,,j,\n", df::TRANSACTIONS},
      {"thirteen cells", "a,b,c,d,ISIN,f,g,h,,j,,l,m\n", df::TRANSACTIONS},
      {"blotter", BLOTTER_HEADER, df::TRANSACTIONS},
      {"empty", "", df::TRANSACTIONS},
      // Only the first line counts, even when a quoted cell runs over it.
      {"cut at the first line feed", "a,b,c,d,ISIN,\"f\n\",g,h,,j,,l\n", df::TRANSACTIONS},
      {"a cell beyond the reader's limit", std::string(200000, 'x') + ",ISIN\n", df::TRANSACTIONS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(df::file_part(c.text), c.want);
  }
}

TEST(DegiroEnvelope, WritesTheExactText) {
  const std::vector<df::FileEntry> files = {
      {"statement", "Konto \xC3\x84.csv", "a,b\r\n\"q\"\\\t\xE2\x82\xAC"},
      {"transactions", "", "x"},
  };
  EXPECT_EQ(df::encode(files),
            "#qv-degiro/1\n{\"files\": [{\"part\": \"statement\", \"name\": \"Konto \xC3\x84.csv\", \"text\": "
            "\"a,b\\r\\n\\\"q\\\"\\\\\\t\xE2\x82\xAC\"}, {\"part\": \"transactions\", \"name\": \"\", \"text\": \"x\"}]}");
  // Read back: same names and texts, an empty name defaulted, parts classified from the texts.
  const auto back = df::decode(df::encode(files));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0], (df::FileEntry{"transactions", "Konto \xC3\x84.csv", files[0].text}));
  EXPECT_EQ(back[1], (df::FileEntry{"transactions", "degiro.csv", "x"}));
}

TEST(DegiroEnvelope, DecodeFailures) {
  const std::string ok_file = "{\"text\": \"a\"}";
  struct Case {
    std::string content;
    std::string want;
  };
  const Case cases[] = {
      {"", "not a DEGIRO account envelope"},
      {"\xEF\xBB\xBF#qv-degiro/1\n{\"files\": [{\"text\": \"a\"}]}", "not a DEGIRO account envelope"},
      {"#qv-degiro/2\n{}", "not a DEGIRO account envelope"},
      {"#qv-degiro/1", "unreadable DEGIRO account envelope: Expecting value: line 1 column 1 (char 0)"},
      {"#qv-degiro/1\n{\"files\": [", "unreadable DEGIRO account envelope: Expecting value: line 1 column 12 (char 11)"},
      {"#qv-degiro/1\n[]", "unreadable DEGIRO account envelope: not an object"},
      {"#qv-degiro/1\nnull", "unreadable DEGIRO account envelope: not an object"},
      {"#qv-degiro/1\n{\"files\": []}", "a DEGIRO account envelope with no files"},
      {"#qv-degiro/1\n{}", "a DEGIRO account envelope with no files"},
      {"#qv-degiro/1\n{\"files\": {}}", "a DEGIRO account envelope with no files"},
      {"#qv-degiro/1\n{\"files\": [" + ok_file + ", {\"text\": \"#qv-degiro/1\\n{}\"}]}",
       "a malformed file in a DEGIRO account envelope"},
      {"#qv-degiro/1\n{\"files\": [" + ok_file + ", {\"text\": 5}]}", "a malformed file in a DEGIRO account envelope"},
      {"#qv-degiro/1\n{\"files\": [" + ok_file + ", \"a\"]}", "a malformed file in a DEGIRO account envelope"},
      {"#qv-degiro/1\n{\"files\": [{\"name\": \"a\"}]}", "a malformed file in a DEGIRO account envelope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(decode_error(c.content), c.want);
  }
}

TEST(DegiroEnvelope, DecodeTolerates) {
  // A padded marker with a carriage return decodes, though it is no envelope to is_bundle, so
  // files_of takes the same text for one plain file.
  const std::string padded = " #qv-degiro/1 \r\n{\"files\": [{\"part\": \"statement\", \"text\": \"x\", \"extra\": 1}],"
                             " \"v\": 2}";
  const auto files = df::decode(padded);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0], (df::FileEntry{"transactions", "degiro.csv", "x"}));
  const auto plain = df::files_of(padded);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].text, padded);

  struct Case {
    std::string name_json;
    std::string want;
  };
  const Case names[] = {
      {"\"A.csv\"", "A.csv"}, {"null", "degiro.csv"}, {"false", "degiro.csv"},    {"0", "degiro.csv"},
      {"0.0", "degiro.csv"},  {"\"\"", "degiro.csv"}, {"[]", "degiro.csv"},       {"{}", "degiro.csv"},
      {"12", "12"},           {"1.5", "1.5"},        {"true", "true"},           {"[1, \"\xC3\xA9\"]", "[1, \"\xC3\xA9\"]"},
      {"{\"a\": 1}", "{\"a\": 1}"},
  };
  for (const auto& c : names) {
    SCOPED_TRACE(c.name_json);
    const auto got = df::decode("#qv-degiro/1\n{\"files\": [{\"name\": " + c.name_json + ", \"text\": \"\"}]}");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].name, c.want);
  }
}

TEST(DegiroEnvelope, FilesOfAndListing) {
  const std::string statement = STATEMENT_HEADER;
  const auto plain = df::files_of(statement);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0], (df::FileEntry{"statement", "degiro.csv", statement}));
  EXPECT_EQ(df::files_of(statement, "")[0].name, "degiro.csv");
  EXPECT_EQ(df::files_of(statement, "Account.csv")[0].name, "Account.csv");

  const auto one = df::listing(statement, "Account.csv");
  EXPECT_EQ(one.shown, "Account.csv");
  EXPECT_EQ(one.parts, std::vector<std::string>{"statement"});

  const auto two_statements =
      df::listing(df::encode({{"statement", "A", statement}, {"statement", "B", statement}}), "ignored");
  EXPECT_EQ(two_statements.shown, "A + B");
  EXPECT_EQ(two_statements.parts, std::vector<std::string>{"statement"});

  // Parts follow the display order, not the envelope's.
  const auto both = df::listing(df::encode({{"statement", "A", statement}, {"x", "B", BLOTTER_HEADER}}), std::nullopt);
  EXPECT_EQ(both.shown, "A + B");
  EXPECT_EQ(both.parts, (std::vector<std::string>{"transactions", "statement"}));

  EXPECT_THROW(df::listing("#qv-degiro/1\n{}", "x"), df::EnvelopeError);
}

}  // namespace
