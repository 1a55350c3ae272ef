#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "app/core/envfile.hpp"
#include "support/test_support.hpp"

namespace {

struct Case {
  const char* file;      // whole content of .env
  const char* expected;  // get("KEY")
};

TEST(EnvfileTest, LookupTable) {
  const Case cases[] = {
      {"KEY=abc", "abc"},
      {"  KEY =  abc  ", "abc"},
      {"KEY=\"abc\"", "abc"},
      {"KEY='abc'", "abc"},
      {"KEY=\"abc", "abc"},
      {"KEY=\"\"abc\"\"", "abc"},
      {"KEY=\"'abc'\"", "abc"},
      {"KEY='\"abc\"'", "\"abc\""},
      {"KEY=\" abc \"", " abc "},
      {"KEY=a=b", "a=b"},
      {"KEY=abc # note", "abc # note"},
      {"KEY=", ""},
      {"KEY", ""},
      {"export KEY=abc", ""},
      {"#KEY=abc", ""},
      {"key=abc", ""},
      {"KEY=one\nKEY=two", "one"},
      {"KEY=\nKEY=two", ""},  // an empty entry still wins
      {"OTHER=1\r\nKEY=abc\r\nLAST=2\r\n", "abc"},
      {"OTHER=1\rKEY=abc\r", "abc"},
      {"OTHER=1\vKEY=abc\fX=2", "abc"},
      {"OTHER=1\x1cKEY=abc\x1eX=2", "abc"},
      {"OTHER=1\u2028KEY=abc\u2029X=2\u0085Y=3", "abc"},
      {"\u00a0KEY\u3000=\u2003abc\t", "abc"},  // Unicode white space around key and value
      {"\xef\xbb\xbfKEY=abc", ""},             // a byte-order mark is part of the first key
      {"KEY=caf\u00e9 \u2014 ok", "caf\u00e9 \u2014 ok"},
      {"", ""},
  };
  qvtest::TempDir dir;
  const auto file = dir.path() / ".env";
  for (const auto& c : cases) {
    qvtest::write_file(file, c.file);
    EXPECT_EQ(app::envfile::lookup(file, "KEY"), c.expected) << "file: " << c.file;
  }
}

TEST(EnvfileTest, UnreadableFileIsNotSetButBrokenTextIsAnError) {
  qvtest::TempDir dir;
  EXPECT_EQ(app::envfile::lookup(dir.path() / ".env", "KEY"), "") << "missing file";

  std::filesystem::create_directory(dir.path() / ".env");
  EXPECT_EQ(app::envfile::lookup(dir.path() / ".env", "KEY"), "") << "a folder in its place";
  std::filesystem::remove(dir.path() / ".env");

  const auto file = dir.path() / ".env";
  if (::geteuid() != 0) {  // root reads files whatever their mode
    qvtest::write_file(file, "KEY=abc\n");
    ::chmod(file.c_str(), 0);
    EXPECT_EQ(app::envfile::lookup(file, "KEY"), "") << "no permission";
    ::chmod(file.c_str(), 0600);
  }

  for (const char* broken : {"KEY=\xff", "KEY=\xc0\xaf", "KEY=\xed\xa0\x80", "KEY=\xe2\x82"}) {
    qvtest::write_file(file, broken);
    EXPECT_THROW(app::envfile::lookup(file, "KEY"), app::envfile::DecodeError);
  }
}

}  // namespace
