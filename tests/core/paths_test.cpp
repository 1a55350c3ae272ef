#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "app/core/paths.hpp"

namespace {

TEST(PathsTest, DataFolderSitsInTheBundleAndTheCacheFolderFallsBackToIt) {
  const auto& bundle = app::paths::bundle_dir();
  EXPECT_TRUE(bundle.is_absolute());
  // The folder of the running executable, whatever the test binary is called.
  EXPECT_TRUE(std::filesystem::exists(bundle / std::filesystem::read_symlink("/proc/self/exe").filename())) << bundle;
  EXPECT_EQ(app::paths::data_dir(), bundle / "data");

  const char* old = std::getenv("MARKET_CACHE_DIR");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  struct Case {
    const char* value;  // nullptr: unset
    std::filesystem::path expected;
  };
  for (const Case& c : {Case{nullptr, app::paths::data_dir()}, Case{"", app::paths::data_dir()},
                        Case{"/tmp/x/", "/tmp/x/"}, Case{"rel/cache", "rel/cache"}}) {
    if (c.value) ::setenv("MARKET_CACHE_DIR", c.value, 1);
    else ::unsetenv("MARKET_CACHE_DIR");
    EXPECT_EQ(app::paths::market_cache_dir(), c.expected) << (c.value ? c.value : "(unset)");
  }
  if (saved) ::setenv("MARKET_CACHE_DIR", saved->c_str(), 1);
  else ::unsetenv("MARKET_CACHE_DIR");
}

}  // namespace
