#include "app/llm/complete.hpp"

#include <algorithm>

#include "app/compat/json.hpp"
#include "app/compat/text.hpp"
#include "app/llm/anthropic_format.hpp"
#include "app/llm/context_fit.hpp"
#include "app/llm/endings.hpp"
#include "app/llm/endpoints.hpp"
#include "app/llm/faults.hpp"
#include "app/llm/keys.hpp"
#include "app/llm/messages.hpp"
#include "app/llm/models.hpp"
#include "app/llm/openai_call.hpp"
#include "app/llm/probe.hpp"
#include "app/llm/reasoning.hpp"
#include "app/llm/streams.hpp"
#include "app/llm/subsidy.hpp"
#include "app/llm/tool_calls.hpp"
#include "app/llm/tool_definitions.hpp"
#include "app/llm/usage.hpp"
#include "app/llm/usage_meter.hpp"
#include "app/llm/windows.hpp"
#include "app/llm/wire_read.hpp"
#include "app/netguard/decision.hpp"
#include "app/session/record.hpp"
#include "app/store/getters.hpp"
#include "app/web/http.hpp"

namespace app::llm {

namespace {

std::int64_t count_of(const Json& tools) { return tools.is_array() ? static_cast<std::int64_t>(tools.size()) : 0; }


// A 200 answer must be a JSON object; anything else fails as text that is not JSON does.
Json answer_object(const std::string& body) {
  Json v = app::compat::json::loads(body);
  if (!v.is_object()) throw app::compat::json::JsonError("the answer is not a JSON object", 0, "Expecting object");
  return v;
}

net::Response post(const std::string& url, const Json& payload, const net::Headers& headers,
                   std::chrono::milliseconds limit, const Json& where,
                   const std::function<std::string(const std::string&)>& unreachable) {
  ProviderOptions o;
  o.json = payload;
  o.headers = headers;
  o.timeout = limit;
  return rejecting_transport(where, unreachable, [&] { return _provider_request("POST", url, o); });
}

// ---- OpenAI Responses, whole answer ------------------------------------------------------------

Completion via_responses(OpenAICall& call) {
  Json payload = Json::object();
  payload["model"] = call.model;
  payload["input"] = _responses_input(call.messages);
  payload["prompt_cache_key"] = call.cache_key;
  if (call.has_tools()) {
    payload["tools"] = _tools_responses(call.tools);
    payload["parallel_tool_calls"] = true;
  }
  if (call.effort && !call.effort->empty()) payload["reasoning"] = {{"effort", *call.effort}};
  if (call.response_json) payload["text"] = {{"format", {{"type", "json_object"}}}};
  auto send = [&]() {
    _debug_dump_payload(payload);
    return post(openai_endpoint("/v1/responses"), payload, call.headers(), time_limits().openai_whole,
                call.where("responses"), [](const std::string& e) { return "Could not reach OpenAI: " + e; });
  };
  net::Response r = send();
  if (r.status != 200 && call._retry_effort(r)) {
    payload["reasoning"] = {{"effort", *call.effort}};
    r = send();
  }
  if (r.status != 200) call.fail(r, "responses");
  Json data = answer_object(r.body);
  std::string text, refusal;
  std::vector<ToolCall> calls;
  std::vector<std::string> kinds;
  if (const Json* output = given(data, "output"); output && output->is_array()) {
    for (const auto& item : *output) {
      if (!item.is_object()) {
        kinds.push_back("?");
        continue;
      }
      const std::string type = text_of(item, "type");
      kinds.push_back(type.empty() ? "?" : type);
      if (type == "message") {
        const Json* parts = given(item, "content");
        if (!parts || !parts->is_array()) continue;
        for (const auto& part : *parts) {
          if (!part.is_object()) continue;
          const std::string pt = text_of(part, "type");
          if (pt == "output_text") text += text_of(part, "text");
          if (pt == "refusal") refusal += text_of(part, "refusal");
        }
      } else if (type == "function_call") {
        calls.push_back(_responses_call(item));
      }
    }
  }
  const Json& u = object_member(data, "usage");
  LlmUsage usage = _usage_from(u, "input_tokens", "output_tokens", "input_tokens_details");
  std::string items;
  for (std::size_t i = 0; i < kinds.size(); ++i) items += (i ? ", " : "") + kinds[i];
  std::string request_id = text_of(data, "id");
  if (request_id.empty()) request_id = _request_id(&r);
  const Json& otd = object_member(u, "output_tokens_details");
  Json seen = {{"requestId", request_id},
               {"items", items},
               {"usage", _usage_line(usage)},
               {"reasoningTokens", given(otd, "reasoning_tokens") ? _int_of(otd["reasoning_tokens"]).value_or(0) : 0}};
  if (text_of(data, "status") == "failed" || given(data, "error")) {
    const Json* e = given(data, "error");
    Json err = e && e->is_object() ? *e : Json::object();
    Json detail = {{"stop", "failed"}};
    for (auto it = seen.begin(); it != seen.end(); ++it) detail[it.key()] = it.value();
    auto member = [&](const char* k) -> Json { return err.contains(k) ? err[k] : Json(nullptr); };
    throw _provider_failed(call.where("responses"), member("type"), member("code"), member("message"), detail);
  }
  if (!call.response_json && calls.empty()) {
    Stop stop = _responses_stop(stop_of(data, "status"), stop_of(object_member(data, "incomplete_details"), "reason"),
                                !refusal.empty(), visible(text));
    Json detail = {{"refusalChars", static_cast<std::int64_t>(app::compat::text::length(refusal))}};
    for (auto it = seen.begin(); it != seen.end(); ++it) detail[it.key()] = it.value();
    text = _finish_text(text, stop, call.where("responses"), detail);
  }
  return Completion{std::move(text), usage, call.model, std::move(calls)};
}

}  // namespace

// ---- Gates -------------------------------------------------------------------------------------

void _refuse_mcp_demo() {
  if (app::session::is_mcp_demo()) throw app::web::HttpError(403, "assistant-disabled");
}

void _cloud_gate(std::string_view provider) {
  if (std::find(_CLOUD_PROVIDERS.begin(), _CLOUD_PROVIDERS.end(), provider) == _CLOUD_PROVIDERS.end()) return;
  if (app::netguard::refused("cloud-ai")) throw app::web::HttpError(503, app::netguard::refusal("cloud-ai"));
}

// ---- Ollama and LM Studio ------------------------------------------------------------------------

Completion _ollama_call(const std::vector<LlmMessage>& messages, bool response_json, bool fast, const Json& tools) {
  const std::string model = _llm_model("ollama", fast);
  if (model.empty()) throw app::web::HttpError(400, "No Ollama model installed \u2014 download one under LLM Settings.");
  Json body = {{"model", model}, {"messages", _ollama_messages(messages)}, {"stream", false},
               {"options", {{"num_ctx", OLLAMA_NUM_CTX}}}};
  if (count_of(tools) > 0) body["tools"] = _tools_openai(tools);
  OllamaThink think = _ollama_think(model, fast);
  if (auto* b = std::get_if<bool>(&think)) body["think"] = *b;
  if (auto* s = std::get_if<std::string>(&think)) body["think"] = *s;
  if (response_json) body["format"] = "json";
  const Json where = {{"provider", "Ollama"}, {"api", "api/chat"}, {"model", model}, {"tools", count_of(tools)}, {"fast", fast}};
  const std::string base = _ollama_url();
  net::Response r = post(base + "/api/chat", body, {}, time_limits().ollama, where, [&](const std::string& e) {
    return "Could not reach Ollama at " + base + " \u2014 is it running? (" + e + ")";
  });
  if (r.status != 200)
    throw _rejected(where, "Ollama error (" + std::to_string(r.status) + "): " + _quoted(r.body), &r);
  Json data = answer_object(r.body);
  const Json& message = object_member(data, "message");
  std::string text = text_of(message, "content");
  auto count = [&](const char* k) { return given(data, k) ? _int_of(data[k]).value_or(0) : 0; };
  LlmUsage usage{count("prompt_eval_count"), count("eval_count")};
  std::vector<ToolCall> calls;
  if (const Json* tc = given(message, "tool_calls")) calls = _tool_calls_openai(*tc);
  if (!response_json && calls.empty())
    _record_ending(visible(text), stop_of(data, "done_reason"), where,
                   {{"usage", _usage_line(usage)}, {"textChars", static_cast<std::int64_t>(app::compat::text::length(text))}});
  return Completion{std::move(text), usage, model, std::move(calls)};
}

Completion _lmstudio_call(const std::vector<LlmMessage>& messages, bool response_json, bool fast, const Json& tools) {
  const std::string model = _llm_model("lmstudio", fast);
  if (model.empty())
    throw app::web::HttpError(400, "LM Studio has no model loaded \u2014 load one in LM Studio, then start its local "
                                   "server (Developer tab).");
  return _openai_style_call(_lmstudio_url() + "/v1", std::nullopt, model, messages, response_json, "LM Studio",
                            std::string(LMSTUDIO_HINT), {}, std::nullopt, tools, time_limits().lmstudio);
}

// ---- OpenAI-compatible servers -----------------------------------------------------------------

Completion _openai_style_call(const std::string& base_url, const std::optional<std::string>& key,
                              const std::string& model, const std::vector<LlmMessage>& messages, bool response_json,
                              const std::string& label, const std::string& unreachable_hint,
                              const net::Headers& extra_headers, const std::optional<Json>& reasoning, const Json& tools,
                              std::chrono::milliseconds limit) {
  net::Headers headers = extra_headers;
  if (key && !key->empty()) headers.set("Authorization", "Bearer " + *key);
  const Json converted = _chatml_messages(messages);
  Json body = {{"model", model}, {"messages", converted}};
  if (count_of(tools) > 0) {
    body["tools"] = _tools_openai(tools);
    body["parallel_tool_calls"] = true;
  }
  if (reasoning) body["reasoning"] = *reasoning;
  if (response_json) body["response_format"] = {{"type", "json_object"}};
  Json where = {{"provider", label}, {"api", "chat.completions"}, {"model", model}, {"tools", count_of(tools)}};
  if (limit.count() <= 0) limit = time_limits().openrouter;
  auto call = [&](const Json& payload) {
    return post(base_url + "/chat/completions", payload, headers, limit, where, [&](const std::string& e) {
      return app::compat::text::strip("Could not reach " + label + ": " + e + ". " + unreachable_hint);
    });
  };
  net::Response r = call(body);
  if (response_json && (r.status == 400 || r.status == 422) && lower(r.body).find("response_format") != std::string::npos) {
    Json retry_messages = converted;
    retry_messages.push_back({{"role", "system"}, {"content", std::string(_JSON_ONLY_NOTE)}});
    Json retry = {{"model", model}, {"messages", retry_messages}};
    if (reasoning) retry["reasoning"] = *reasoning;
    r = call(retry);
  }
  if (r.status != 200)
    throw _rejected(where, label + " error (" + std::to_string(r.status) + "): " + _quoted(_error_detail(r.body)), &r);
  Json data = answer_object(r.body);
  if (auto m = text_of(data, "model"); !m.empty()) where["model"] = m;
  if (const Json* err = given(data, "error")) {
    Json e = err->is_object() ? *err : Json{{"message", *err}};
    auto member = [&](const char* k) -> Json { return e.contains(k) ? e[k] : Json(nullptr); };
    throw _provider_failed(where, member("type"), member("code"), member("message"), {{"requestId", text_of(data, "id")}});
  }
  static const Json empty = Json::object();
  const Json* choices = given(data, "choices");
  const Json& choice = choices && choices->is_array() && (*choices)[0].is_object() ? (*choices)[0] : empty;
  const Json& message = object_member(choice, "message");
  std::string text = text_of(message, "content");
  LlmUsage usage = _usage_from(object_member(data, "usage"), "prompt_tokens", "completion_tokens", "prompt_tokens_details");
  std::vector<ToolCall> calls;
  if (const Json* tc = given(message, "tool_calls")) calls = _tool_calls_openai(*tc);
  if (!response_json && calls.empty())
    _record_ending(visible(text), stop_of(choice, "finish_reason"), where,
                   {{"requestId", text_of(data, "id")},
                    {"usage", _usage_line(usage)},
                    {"textChars", static_cast<std::int64_t>(app::compat::text::length(text))}});
  std::string answered = text_of(data, "model");
  return Completion{std::move(text), usage, answered.empty() ? model : answered, std::move(calls)};
}

Completion _openrouter_call(const std::vector<LlmMessage>& messages, bool response_json, bool fast, const Json& tools) {
  auto key = _openrouter_key();
  if (!key || key->empty()) throw app::web::HttpError(400, "No OpenRouter API key configured \u2014 add one under LLM Settings.");
  const std::string model = _llm_model("open_router", fast);
  return _openai_style_call(OPENROUTER_URL(), key, model, messages, response_json, "OpenRouter", "", openrouter_headers(),
                            _openrouter_reasoning(model, fast), tools, time_limits().openrouter);
}

// ---- OpenAI ------------------------------------------------------------------------------------

Completion _openai_complete_raw(const std::string& key, const std::vector<LlmMessage>& messages, bool response_json,
                                bool fast, const Json& tools) {
  OpenAICall call = openai_call_setup(key, messages, fast, tools, response_json);
  if (call.responses_first()) return via_responses(call);
  Json payload = {{"model", call.model}, {"messages", _chatml_messages(call.messages)}, {"prompt_cache_key", call.cache_key}};
  if (call.has_tools()) {
    payload["tools"] = _tools_openai(call.tools);
    payload["parallel_tool_calls"] = true;
  }
  if (call.effort && !call.effort->empty()) payload["reasoning_effort"] = *call.effort;
  if (response_json) payload["response_format"] = {{"type", "json_object"}};
  auto send = [&]() {
    _debug_dump_payload(payload);
    return post(openai_endpoint("/v1/chat/completions"), payload, call.headers(), time_limits().openai_whole,
                call.where("chat.completions"), [](const std::string& e) { return "Could not reach OpenAI: " + e; });
  };
  net::Response r = send();
  if (r.status != 200 && call._retry_effort(r)) {
    payload["reasoning_effort"] = *call.effort;
    r = send();
  }
  if (r.status != 200) {
    if (r.status == 401 && lower(r.body).find("permission") != std::string::npos) {
      _set_openai_use_responses(true);
      return via_responses(call);
    }
    if (r.status == 400 && call.has_tools() && _is_tools_effort_conflict(r.body)) {
      _remember_tools_need_responses(call.model);
      return via_responses(call);
    }
    call.fail(r, "chat.completions");
  }
  Json data = answer_object(r.body);
  static const Json empty = Json::object();
  const Json* choices = given(data, "choices");
  const Json& choice = choices && choices->is_array() && (*choices)[0].is_object() ? (*choices)[0] : empty;
  const Json& message = object_member(choice, "message");
  std::string text = text_of(message, "content");
  std::vector<ToolCall> calls;
  if (const Json* tc = given(message, "tool_calls")) calls = _tool_calls_openai(*tc);
  LlmUsage usage = _usage_from(object_member(data, "usage"), "prompt_tokens", "completion_tokens", "prompt_tokens_details");
  if (!response_json && calls.empty()) {
    const std::string refusal = text_of(message, "refusal");
    Stop stop = !refusal.empty() && !visible(text) ? Stop("refusal") : stop_of(choice, "finish_reason");
    std::string request_id = text_of(data, "id");
    if (request_id.empty()) request_id = _request_id(&r);
    Json where = call.where("chat.completions");
    if (auto m = text_of(data, "model"); !m.empty()) where["model"] = m;
    text = _finish_text(text, stop, where,
                        {{"requestId", request_id},
                         {"usage", _usage_line(usage)},
                         {"refusalChars", static_cast<std::int64_t>(app::compat::text::length(refusal))}});
  }
  return Completion{std::move(text), usage, call.model, std::move(calls)};
}

Completion _openai_call(const std::vector<LlmMessage>& messages, bool response_json, bool fast,
                        std::string_view call_type, const Json& tools) {
  auto [key, subsidized] = _resolve_openai_key();
  _set_on_deployment_key(subsidized);
  Completion c = _openai_complete_raw(key, messages, response_json, fast, tools);
  if (subsidized)
    app::subsidy::charge(app::subsidy::owner_key(), c.model, c.usage.in, c.usage.out, c.usage.cached,
                         c.usage.cache_write, call_type);
  return c;
}

// ---- Anthropic ---------------------------------------------------------------------------------

Completion _anthropic_call(const std::vector<LlmMessage>& messages, bool response_json, bool fast, const Json& tools) {
  const std::string key = _resolve_anthropic_key();
  const std::string model = _llm_model("anthropic", fast);
  Json payload = _anthropic_payload(model, messages, response_json, fast, false, tools);
  _debug_dump_payload(payload);
  Json where = {{"provider", "Anthropic"}, {"api", "messages"}, {"model", model}, {"tools", count_of(tools)}, {"fast", fast}};
  net::Response r = post(anthropic_url() + "/messages", payload, _anthropic_headers(key), time_limits().anthropic, where,
                         [](const std::string& e) { return "Could not reach Anthropic: " + e; });
  if (r.status != 200) _anthropic_fail(r, where);
  Json data = answer_object(r.body);
  std::string text;
  std::vector<ToolCall> calls;
  std::vector<std::string> kinds;
  if (const Json* content = given(data, "content"); content && content->is_array()) {
    for (const auto& block : *content) {
      const std::string type = block.is_object() ? text_of(block, "type") : "";
      kinds.push_back(type.empty() ? "?" : type);
      if (type == "text") text += text_of(block, "text");
      if (type == "tool_use") {
        ToolCall c;
        c.id = text_of(block, "id");
        c.name = text_of(block, "name");
        const Json* input = given(block, "input");
        c.args = input && input->is_object() ? *input : Json::object();
        if (!c.name.empty()) calls.push_back(std::move(c));
      }
    }
  }
  LlmUsage usage = _anthropic_usage(object_member(data, "usage"));
  std::string answered = text_of(data, "model");
  if (answered.empty()) answered = model;
  if (!response_json && calls.empty()) {
    Json w = where;
    w["model"] = answered;
    std::string request_id = text_of(data, "id");
    if (request_id.empty()) request_id = _request_id(&r);
    std::string items;
    for (std::size_t i = 0; i < kinds.size(); ++i) items += (i ? "," : "") + kinds[i];
    text = _finish_text(text, stop_of(data, "stop_reason"), w,
                        {{"requestId", request_id}, {"items", items}, {"usage", _usage_line(usage)}});
  }
  return Completion{std::move(text), usage, answered, std::move(calls)};
}

// ---- The dispatcher ----------------------------------------------------------------------------

Completion _llm_call(std::vector<LlmMessage> messages, bool response_json, bool fast, std::string_view call_type,
                     Json tools) {
  _set_on_deployment_key(false);
  _refuse_mcp_demo();
  if (!app::store::_assistant_enabled()) throw app::web::HttpError(403, "assistant-disabled");
  const std::string provider = _llm_provider();
  _cloud_gate(provider);
  if (!tools.is_array()) tools = Json::array();
  auto fit = _fit_request(std::move(messages), provider, fast, tools, std::string(call_type));
  const std::vector<LlmMessage>& fitted = fit.first;
  Completion c;
  if (provider == "anthropic") {
    c = _anthropic_call(fitted, response_json, fast, tools);
  } else if (provider == "open_router") {
    c = _openrouter_call(fitted, response_json, fast, tools);
  } else if (provider == "ollama") {
    c = _ollama_call(fitted, response_json, fast, tools);
  } else if (provider == "lmstudio") {
    c = _lmstudio_call(fitted, response_json, fast, tools);
  } else {
    c = _openai_call(fitted, response_json, fast, call_type, tools);
  }
  app::usage_meter::record(app::session::current_session().get(), to_json(c.usage), c.model, call_type);
  return c;
}

Completion llm_complete_tools(std::vector<LlmMessage> messages, Json tools, bool fast, std::string_view call_type) {
  return _llm_call(std::move(messages), false, fast, call_type, std::move(tools));
}

Completion _llm_complete(std::vector<LlmMessage> messages, bool response_json, bool fast, std::string_view call_type) {
  return _llm_call(std::move(messages), response_json, fast, call_type, Json::array());
}

}  // namespace app::llm
