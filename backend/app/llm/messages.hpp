#pragma once
// Message conversion for OpenAI chat completions (also OpenRouter and LM Studio), the OpenAI
// Responses API and Ollama's chat endpoint. Pure: each returns a new list and never changes the
// messages it is given; `pin` never reaches a wire.
#include <vector>

#include "app/llm/types.hpp"

namespace app::llm {

Json _chatml_messages(const std::vector<LlmMessage>& messages);
Json _responses_input(const std::vector<LlmMessage>& messages);
Json _ollama_messages(const std::vector<LlmMessage>& messages);

}  // namespace app::llm
