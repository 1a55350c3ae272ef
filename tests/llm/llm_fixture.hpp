#pragma once
// One fresh SQLite store per test (the owner's settings live there), an empty probe cache and
// empty model memories, a probe clock the test can move, and no provider switches or keys left in
// the environment by an earlier test.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/core/logging.hpp"
#include "app/llm/config.hpp"
#include "app/llm/types.hpp"
#include "support/test_support.hpp"

namespace llmtest {

using Json = app::llm::Json;

// The application root of this binary (QV_ROOT), fixed before anything reads it; .env lives there.
const std::filesystem::path& test_root();

class LlmTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Replaces the local owner's settings document.
  void settings(const Json& doc);
  // Moves the probe clock.
  void advance(double seconds) { now_ += seconds; }
  double now() const { return now_; }
  std::string log_text() const { return log_->text(); }

  std::unique_ptr<qvtest::TempDir> dir_;
  std::shared_ptr<app::logging::CaptureSink> log_;
  double now_ = 1'000'000.0;
};

// One neutral message.
inline app::llm::LlmMessage msg(std::string role, std::string content, bool pin = false) {
  app::llm::LlmMessage m;
  m.role = std::move(role);
  m.content = std::move(content);
  m.pin = pin;
  return m;
}

// Sets an environment variable for a scope (nullptr: unset), restoring the old value afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace llmtest
