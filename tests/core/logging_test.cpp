#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "app/core/logging.hpp"
#include "support/test_support.hpp"

namespace {

TEST(LoggingLevelTest, NamesAreUpperCasedThenLookedUp) {
  using spdlog::level::level_enum;
  struct Case {
    const char* name;
    std::optional<level_enum> level;
  };
  const Case cases[] = {
      {"debug", spdlog::level::debug},
      {"Info", spdlog::level::info},
      {"WARN", spdlog::level::warn},
      {"warning", spdlog::level::warn},
      {"warn\u0131ng", spdlog::level::warn},  // dotless i upper-cases to I
      {"error", spdlog::level::err},
      {"fatal", spdlog::level::critical},
      {"critical", spdlog::level::critical},
      {"notset", spdlog::level::debug},
      {"", std::nullopt},
      {" INFO", std::nullopt},
      {"10", std::nullopt},
      {"verbose", std::nullopt},
      {"trace", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(app::logging::parse_level(c.name), c.level) << c.name;
}

// A batch written to stderr is formatted by hand; it must come out exactly as the pattern
// formatter of every other sink shows the same lines: across a second boundary, at the first and
// last millisecond of a second, at each level, with an empty text and a long one.
TEST(LoggingBatchTest, StderrLinesMatchTheOtherSinks) {
  auto logger = app::logging::get("app.test.batch");
  using namespace std::chrono;
  const auto base = time_point_cast<seconds>(spdlog::log_clock::now());
  const std::string long_text(5000, 'x');
  const std::vector<app::logging::Line> lines = {
      {base, "first of the second"},
      {base + milliseconds(999), "last millisecond"},
      {base + milliseconds(1000), "next second"},
      {base + milliseconds(1007), ""},
      {base + seconds(3661) + milliseconds(42), long_text},
      {base + hours(24 * 40), "forty days on"},
  };
  auto cap = app::logging::capture();
  qvtest::TempDir dir;
  const auto file = dir.path() / "stderr.txt";
  std::fflush(stderr);
  const int saved = ::dup(2);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ::dup2(fd, 2);
  ::close(fd);
  app::logging::write_lines(*logger, spdlog::level::info, lines);
  app::logging::write_lines(*logger, spdlog::level::warn, {lines.begin(), lines.begin() + 2});
  app::logging::write_lines(*logger, spdlog::level::err, {lines.begin(), lines.begin() + 1});
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  const std::string written = qvtest::read_file(file);
  EXPECT_EQ(written, cap->text());
  EXPECT_NE(written.find(" INFO app.test.batch: next second\n"), std::string::npos) << written;
  EXPECT_NE(written.find(",999 WARNING app.test.batch: last millisecond\n"), std::string::npos) << written;
}

}  // namespace
