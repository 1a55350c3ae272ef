#pragma once
// What one OpenAI request shares between its chat-completions and Responses paths, blocking or
// streamed: the model, the messages fitted into OpenAI's short-context band, the per-owner prompt
// cache key, the reasoning effort (replaced once by the effort retry, for the rest of the call),
// the fault context (`where`), the refusal of a rejected answer (`fail`) and the effort retry.
// The process-wide memory of what OpenAI refused lives in reasoning.hpp.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <functional>

#include "app/llm/faults.hpp"
#include "app/llm/types.hpp"
#include "app/net/client.hpp"

namespace app::llm {

struct OpenAICall {
  std::string key;
  std::string model;
  std::vector<LlmMessage> messages;
  std::string cache_key;
  std::optional<std::string> effort;
  Json tools = Json::array();
  bool fast = false;
  bool response_json = false;

  std::int64_t tool_count() const { return tools.is_array() ? static_cast<std::int64_t>(tools.size()) : 0; }
  bool has_tools() const { return tool_count() > 0; }
  Json where(std::string_view api) const;
  net::Headers headers() const;
  // Endpoint choice at the start: the Responses API for every call once a key proved to need it,
  // and for tool calls that need it.
  bool responses_first() const;
  // True when the rejection was about an unsupported lowest effort; `effort` is then replaced.
  bool _retry_effort(const net::Response& r);
  [[noreturn]] void fail(const net::Response& r, std::string_view api) const;
};

// Model, fitted messages, cache key and effort, in that order. Throws ContextTooLarge.
OpenAICall openai_call_setup(std::string key, std::vector<LlmMessage> messages, bool fast, Json tools,
                             bool response_json);

// Sends one request with `send`; a failure of the transport (no connection, a time-out, a refused
// or malformed URL) becomes the refusal `_rejected(where, unreachable(its text))`.
template <class Send>
auto rejecting_transport(const Json& where, const std::function<std::string(const std::string&)>& unreachable,
                         Send send) -> decltype(send()) {
  try {
    return send();
  } catch (const net::NetError& e) {
    throw _rejected(where, unreachable(e.what()));
  } catch (const net::BadUrl& e) {
    throw _rejected(where, unreachable(e.what()));
  }
}

// The tool call of a Responses "function_call" item: "call_id", else "id", else ""; its name; its
// arguments as a map (empty when they are no JSON object).
ToolCall _responses_call(const Json& item);

// The address of an OpenAI API path ("/v1/chat/completions").
std::string openai_endpoint(std::string_view path);

// The head (status, headers) and the whole body of a streamed answer.
net::Response read_whole(net::Stream& s);
net::Response head_of(const net::Stream& s);

}  // namespace app::llm
