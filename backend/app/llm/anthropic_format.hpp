#pragma once
// The Anthropic Messages request and response format: system blocks (the last one marked for the
// prompt cache, a JSON-only request adding one instruction block), turns of the two roles with
// tool uses and tool results as blocks, consecutive messages of one role merged, the stable prefix
// of the conversation marked for the cache, the two request headers, the usage record and the
// refusal of a call.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/llm/types.hpp"
#include "app/net/client.hpp"

namespace app::llm {

std::string _resolve_anthropic_key();
net::Headers _anthropic_headers(const std::string& key);
Json _anthropic_payload(const std::string& model, const std::vector<LlmMessage>& messages, bool response_json,
                        bool fast, bool stream = false, const Json& tools = Json::array());
// (system blocks, turns).
std::pair<Json, Json> _anthropic_wire(const std::vector<LlmMessage>& messages, bool response_json = false);
Json _anthropic_blocks(const LlmMessage& m);
LlmUsage _anthropic_usage(const Json& u);
[[noreturn]] void _anthropic_fail(const net::Response& r, const Json& where);

}  // namespace app::llm
