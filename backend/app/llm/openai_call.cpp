#include "app/llm/openai_call.hpp"

#include "app/llm/context_refusal.hpp"
#include "app/llm/faults.hpp"
#include "app/llm/models.hpp"
#include "app/llm/reasoning.hpp"
#include "app/llm/tool_calls.hpp"
#include "app/llm/usage.hpp"

namespace app::llm {

Json OpenAICall::where(std::string_view api) const {
  return Json{{"provider", "OpenAI"}, {"api", api}, {"model", model}, {"tools", tool_count()}, {"fast", fast}};
}

net::Headers OpenAICall::headers() const { return net::Headers{{"Authorization", "Bearer " + key}}; }

bool OpenAICall::responses_first() const {
  return _openai_use_responses() || (has_tools() && _openai_tools_need_responses(model, effort));
}

bool OpenAICall::_retry_effort(const net::Response& r) {
  if (r.status != 400 || !effort || (*effort != "minimal" && *effort != "none")) return false;
  if (!_is_unsupported_effort(r.body)) return false;
  effort = _flip_effort_floor(model, *effort);
  return true;
}

void OpenAICall::fail(const net::Response& r, std::string_view api) const {
  throw _rejected(where(api), "OpenAI error (" + std::to_string(r.status) + "): " + _quoted(_error_detail(r.body)), &r);
}

OpenAICall openai_call_setup(std::string key, std::vector<LlmMessage> messages, bool fast, Json tools,
                             bool response_json) {
  OpenAICall c;
  c.key = std::move(key);
  c.fast = fast;
  c.response_json = response_json;
  c.tools = tools.is_array() ? std::move(tools) : Json::array();
  c.model = _llm_model("openai", fast);
  c.messages = _enforce_short_context(std::move(messages), c.model);
  c.cache_key = _prompt_cache_key();
  c.effort = _openai_reasoning_effort(c.model, fast);
  return c;
}

ToolCall _responses_call(const Json& item) {
  ToolCall c;
  c.id = text_of(item, "call_id");
  if (c.id.empty()) c.id = text_of(item, "id");
  c.name = text_of(item, "name");
  c.args = _tool_args(item.contains("arguments") ? item["arguments"] : Json(nullptr));
  return c;
}

std::string openai_endpoint(std::string_view path) { return openai_url() + std::string(path); }

net::Response head_of(const net::Stream& s) {
  net::Response r;
  r.status = s.status();
  r.headers = s.headers();
  r.url = s.url();
  return r;
}

net::Response read_whole(net::Stream& s) {
  net::Response r = head_of(s);
  r.body = s.read_all();
  return r;
}

}  // namespace app::llm
