#pragma once
// The time limits of the providers' chat endpoints. A whole answer is bounded by its limit in
// total (a server that drips a byte at a time cannot hold a thread for longer); a streamed answer
// by its limit on each wait for data, and by the client's body cap.
#include <chrono>
#include <optional>

namespace app::llm {

struct TimeLimits {
  std::chrono::milliseconds openai_whole{180'000};   // chat completions and Responses, whole answer
  std::chrono::milliseconds openai_stream{300'000};  // the same, streamed
  std::chrono::milliseconds anthropic{300'000};      // Messages, whole or streamed
  std::chrono::milliseconds openrouter{300'000};     // chat completions, whole or streamed
  std::chrono::milliseconds lmstudio{300'000};       // chat completions, whole or streamed
  std::chrono::milliseconds ollama{600'000};         // /api/chat, whole or streamed
};

TimeLimits time_limits();

namespace detail {
// Tests shorten the limits (nullopt: the standard ones).
void set_time_limits(std::optional<TimeLimits> limits);
}  // namespace detail

}  // namespace app::llm
