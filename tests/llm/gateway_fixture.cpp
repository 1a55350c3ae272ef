#include "llm/gateway_fixture.hpp"

#include "app/web/http.hpp"

namespace llmtest {

void GatewayTest::SetUp() {
  LlmTest::SetUp();
  openai_base = std::make_unique<ScopedEnv>("QV_OPENAI_BASE_URL", openai.base_url().c_str());
  anthropic_base = std::make_unique<ScopedEnv>("QV_ANTHROPIC_BASE_URL", anthropic.base_url().c_str());
  openrouter_base = std::make_unique<ScopedEnv>("QV_OPENROUTER_BASE_URL", openrouter.base_url().c_str());
}

void GatewayTest::TearDown() {
  app::llm::detail::set_time_limits(std::nullopt);
  openai_base.reset();
  anthropic_base.reset();
  openrouter_base.reset();
  LlmTest::TearDown();
}

void GatewayTest::use(const std::string& provider, Json extra) {
  Json s = {{"llmProvider", provider},
            {"openaiApiKey", OPENAI_KEY},
            {"openaiModel", "gpt-5.6-luna"},
            {"anthropicApiKey", ANTHROPIC_KEY},
            {"anthropicModel", "claude-sonnet-5"},
            {"openrouterApiKey", OPENROUTER_KEY},
            {"openrouterModel", "vendor/model-a"},
            {"ollamaUrl", ollama.base_url()},
            {"ollamaModel", "llama3.1:8b"},
            {"lmstudioUrl", lmstudio.base_url() + "/"},
            {"lmstudioModel", "local-model"}};
  for (auto it = extra.begin(); it != extra.end(); ++it) s[it.key()] = it.value();
  settings(s);
}

std::vector<Json> drain(app::llm::Frames frames) {
  std::vector<Json> out;
  while (auto f = frames.next()) out.push_back(std::move(*f));
  return out;
}

std::string text_of(const std::vector<Json>& frames) {
  std::string s;
  for (const auto& f : frames)
    if (f.contains("delta")) s += f["delta"].get<std::string>();
  return s;
}

std::pair<int, std::string> refusal_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const app::web::HttpError& e) {
    return {e.status, e.detail.is_string() ? e.detail.get<std::string>() : e.detail.dump()};
  }
  return {0, ""};
}

}  // namespace llmtest
