#pragma once
// Context refusals: the 413 error for a request that cannot be fitted into the model's window, its
// explanation in plain words (how large, where the tokens go, the window, what the owner can
// change), its fault record (not for quiet call types), its warning line, and the stream error
// line any HTTP error becomes while a chat answer streams. The OpenAI short-context band (272 000
// tokens, less 12 000 of margin) is kept here too.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/llm/context_fit.hpp"
#include "app/llm/errors.hpp"

namespace app::llm {

// ---- Seams of the assistant's context settings ------------------------------------------------

struct AssistantContext {
  // "tools" or "full" for the provider and model.
  std::function<std::string(const std::string& provider, const std::string& model)> resolve_context_mode;
  // Whether the owner's context section of that name is switched on.
  std::function<bool(const std::string& section)> carried;
};
// The assistant installs its own; until then a stored "auto" is assumed (tools when the model
// supports them) and nothing is carried.
void install_assistant_context(AssistantContext context);
std::string resolve_context_mode(const std::string& provider, const std::string& model);
bool carried(const std::string& section);

// ---- Refusals ---------------------------------------------------------------------------------

ContextTooLarge _context_refused(const std::string& provider, const std::string& model,
                                 const std::vector<LlmMessage>& minimum, std::int64_t need, const ContextPlan& plan,
                                 std::int64_t dropped, bool fast = false, const Json& tools = Json::array(),
                                 const std::string& call_type = "chat", const Measure* measure = nullptr,
                                 const std::string& stage = "request");
std::string _too_large_text(const std::string& provider, const std::string& model, std::int64_t need,
                            const ContextPlan& plan, std::int64_t question, const std::string& call_type,
                            const std::string& stage = "request");
std::string _fmt_tokens(double n);
Json _error_frame(const app::web::HttpError& error);

// The refusal of a tool round whose results do not fit (stage "reads"); returned, not raised.
ContextTooLarge refuse_reads(std::vector<LlmMessage> messages, bool fast = false, const std::string& call_type = "chat");

// ---- The OpenAI short-context band ------------------------------------------------------------

// floor(characters / 3) + 1600 per image.
std::int64_t _est_tokens(const std::vector<LlmMessage>& messages);
const Measure& EST_MEASURE();
// The list to send to the OpenAI model: unchanged within 260 000 estimated tokens, else with the
// oldest droppable groups left out. Throws ContextTooLarge.
std::vector<LlmMessage> _enforce_short_context(std::vector<LlmMessage> messages, const std::string& model);

}  // namespace app::llm
