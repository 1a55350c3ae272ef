#pragma once
// Three small operations the cloud request routines share: the neutral usage record of an
// OpenAI-style answer, the per-owner "prompt_cache_key" (a one-way digest of the owner's budget key,
// so the key itself never reaches the provider), and the debugging dump of an outgoing request
// body into the folder QV_LLM_DEBUG_PAYLOADS names (0600, written to a temporary file and renamed,
// every configured key written as "***").
#include <string>

#include "app/llm/types.hpp"

namespace app::llm {

LlmUsage _usage_from(const Json& u, const std::string& in_key, const std::string& out_key,
                     const std::string& details_key);
std::string _prompt_cache_key();
void _debug_dump_payload(const Json& payload);

}  // namespace app::llm
