#include <gtest/gtest.h>

#include <optional>

#include "app/logging.hpp"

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

}  // namespace
