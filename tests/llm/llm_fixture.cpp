#include "llm/llm_fixture.hpp"

#include <cstdlib>
#include <unistd.h>

#include "support/test_support.hpp"
#include "app/limits/identity.hpp"
#include "app/llm/faults.hpp"
#include "app/llm/probe.hpp"
#include "app/llm/reasoning.hpp"
#include "app/llm/tools_support.hpp"
#include "app/llm/windows.hpp"
#include "app/prompts/prompts.hpp"
#include "app/store/settings.hpp"

namespace llmtest {

namespace {
struct RootEnvironment : ::testing::Environment {
  void SetUp() override { test_root(); }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(test_root(), ec);
  }
};
const auto* const kRootEnv = ::testing::AddGlobalTestEnvironment(new RootEnvironment);

constexpr const char* CLEARED[] = {"QV_LLM_TOOLS",        "QV_LLM_DEBUG_PAYLOADS", "OPENAI_API_KEY",
                                   "ANTHROPIC_API_KEY",   "OPENROUTER_API_KEY",    "OPENAI_API_KEY_SUBSIDY",
                                   "ALLOW_ENV_LLM_KEY",   "ALLOW_LLM_URL_OVERRIDE", "QV_DESKTOP",
                                   "QV_TEXT_VAULT",       "QV_OPENAI_BASE_URL",    "QV_ANTHROPIC_BASE_URL",
                                   "QV_OPENROUTER_BASE_URL"};
}  // namespace

const std::filesystem::path& test_root() { return qvtest::process_root("llm"); }

void LlmTest::SetUp() {
  dir_ = std::make_unique<qvtest::TempDir>();
  qvtest::open_sqlite_store(dir_->path());
  for (const char* name : CLEARED) ::unsetenv(name);
  std::filesystem::remove(test_root() / ".env");
  app::limits::identity::set_ephemeral_for_tests(false);
  app::llm::detail::set_server_defaults("http://127.0.0.1:9", "http://127.0.0.1:9");
  app::llm::detail::set_probe_clock([this] { return now_; });
  app::llm::probe_clear();
  app::llm::detail::forget_lmstudio_windows();
  app::llm::detail::forget_openai_memories();
  app::llm::detail::forget_override_warnings();
  app::llm::install_fault_recorder({});
  app::prompts::install_plain_texts(nullptr);
  app::prompts::reset();
  log_ = app::logging::capture();
}

void LlmTest::TearDown() {
  app::llm::detail::set_probe_clock(nullptr);
  app::llm::detail::set_server_defaults(std::nullopt, std::nullopt);
  app::limits::identity::set_ephemeral_for_tests(std::nullopt);
  app::llm::install_fault_recorder({});
  app::prompts::install_plain_texts(nullptr);
  app::prompts::reset();
  log_.reset();
}

void LlmTest::settings(const Json& doc) { app::store::save_settings(doc); }

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  if (const char* v = std::getenv(name)) old_ = v;
  if (value) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace llmtest
