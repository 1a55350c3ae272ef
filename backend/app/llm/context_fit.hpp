#pragma once
// Context fitting: before a request leaves the gateway, the context plan (window, reply reserve,
// tool definitions, the budget left for the messages), the estimated size of the messages, and,
// when they take too much, leaving out the oldest history that may go, one whole group at a time
// (an earlier turn, or an earlier tool round of the current turn), until the rest fits. System
// messages, pinned messages, the newest question, the latest tool round and the turns that lead up
// to an action result are never left out. Each message is measured once; leaving a group out
// subtracts its share, so a long chat costs one pass, not one per group.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/llm/types.hpp"

namespace app::llm {

struct ContextPlan {
  std::int64_t window = 0;
  std::int64_t reserve = 0;
  std::int64_t tools = 0;
  std::int64_t budget = 0;
};
Json to_json(const ContextPlan& plan);

// A measure of a message list: the sum over its messages of a fixed part, plus the sum of their
// units divided by `divisor` (rounded down). Both estimates of the gateway have this form, so a
// list's measure follows from per-message costs.
struct MessageCost {
  std::int64_t fixed = 0;
  std::int64_t units = 0;
};
struct Measure {
  MessageCost (*cost)(const LlmMessage&) = nullptr;
  std::int64_t divisor = 1;
  std::int64_t total(MessageCost sum) const { return sum.fixed + sum.units / divisor; }
  std::int64_t operator()(const std::vector<LlmMessage>& messages) const;
};
// The context budget's measure (`_window_tokens`).
const Measure& WINDOW_MEASURE();

struct FitResult {
  std::vector<LlmMessage> kept;
  std::int64_t dropped = 0;  // messages, not groups
  std::int64_t need = 0;
};

std::int64_t _window_tokens(const std::vector<LlmMessage>& messages);
std::int64_t _tools_tokens(const Json& tools);
std::optional<std::size_t> _newest_question(const std::vector<LlmMessage>& messages);
bool _is_action_result(const LlmMessage& message);
std::vector<std::vector<std::size_t>> _droppable_groups(const std::vector<LlmMessage>& messages);
// Takes the list by value: the kept messages are the given ones, moved, never copied.
FitResult _fit_messages(std::vector<LlmMessage> messages, std::int64_t budget, const Measure& measure);

std::int64_t _reply_reserve(const std::string& provider, const std::string& model, std::int64_t window, bool fast);
std::optional<ContextPlan> context_budget(const std::string& provider, const std::string& model, bool fast = false,
                                          const Json& tools = Json::array(), bool probe = false);

struct PlanFit {
  std::string model;
  std::optional<ContextPlan> plan;
  FitResult fit;
};
PlanFit _fit_plan(std::vector<LlmMessage> messages, const std::string& provider, bool fast = false,
                  const Json& tools = Json::array());

// (messages to send, number left out). Throws ContextTooLarge.
std::pair<std::vector<LlmMessage>, std::int64_t> _fit_request(std::vector<LlmMessage> messages,
                                                              const std::string& provider, bool fast = false,
                                                              const Json& tools = Json::array(),
                                                              const std::string& call_type = "chat");
// (fitted messages, fits) for the owner's provider; never raises for size, never logs.
std::pair<std::vector<LlmMessage>, bool> fit_preview(std::vector<LlmMessage> messages, bool fast = false,
                                                     const Json& tools = Json::array());

}  // namespace app::llm
