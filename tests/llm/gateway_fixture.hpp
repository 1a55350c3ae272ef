#pragma once
// The gateway against local fakes of every provider: the owner's provider and keys are settings,
// the public API bases point at the fakes, the time limits are the test's, and frames are drained
// into a list.
#include <vector>

#include "app/llm/complete.hpp"
#include "app/llm/endpoints.hpp"
#include "app/llm/streams.hpp"
#include "fakes/fake_llm_servers.hpp"
#include "llm/llm_fixture.hpp"

namespace llmtest {

// Long enough to be taken for a provider key.
inline const std::string OPENAI_KEY = "sk-test-owner-key-0123456789";
inline const std::string ANTHROPIC_KEY = "sk-ant-test-key-0123456789";
inline const std::string OPENROUTER_KEY = "sk-or-test-key-0123456789";

class GatewayTest : public LlmTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The owner's provider, with its key, model and server URL set.
  void use(const std::string& provider, Json extra = Json::object());
  std::vector<app::llm::LlmMessage> ask(const std::string& question = "Hi") { return {msg("user", question)}; }

  qvtest::FakeOpenAI openai;
  qvtest::FakeAnthropic anthropic;
  qvtest::FakeOpenRouter openrouter;
  qvtest::FakeOllama ollama;
  qvtest::FakeLmStudio lmstudio;
  std::unique_ptr<ScopedEnv> openai_base, anthropic_base, openrouter_base;
};

std::vector<Json> drain(app::llm::Frames frames);
// The text frames joined.
std::string text_of(const std::vector<Json>& frames);
// A message and its status of the HTTP error `fn` raises; {0, ""} when it raises none.
std::pair<int, std::string> refusal_of(const std::function<void()>& fn);

}  // namespace llmtest
