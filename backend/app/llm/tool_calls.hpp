#pragma once
// Tool-call assembly: every provider's description of the tool calls a model asked for becomes
// the neutral `ToolCall` (a non-empty name; the provider's id or "call_<n>"; the arguments as a map,
// empty when the provider sent nothing usable), and an assistant turn's calls go back out in the
// chat-completions form. A stream's pieces are gathered in an accumulator and parsed once, at the
// end. A provider list whose entries are no objects, or a name piece that is no text, is an error
// (std::invalid_argument) for the calling routine.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/llm/types.hpp"

namespace app::llm {

struct ToolSlot {
  std::string id;
  std::string name;
  std::string args;  // JSON text gathered piece by piece
};
using ToolAccumulator = std::map<std::int64_t, ToolSlot>;

Json _tool_args(const Json& raw);
std::vector<ToolCall> _tool_calls_openai(const Json& raw);
void _merge_tool_deltas(ToolAccumulator& acc, const Json& deltas);
std::vector<ToolCall> _tool_calls_from_acc(const ToolAccumulator& acc);
// The chat-completions "tool_calls" entries of an assistant turn; nullopt for any other turn or
// one without calls.
std::optional<Json> _openai_tool_calls_msg(const LlmMessage& m);

}  // namespace app::llm
