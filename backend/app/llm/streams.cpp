#include "app/llm/streams.hpp"

#include <memory>

#include "app/compat/json.hpp"
#include "app/compat/text.hpp"
#include "app/llm/anthropic_format.hpp"
#include "app/llm/complete.hpp"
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
#include "app/llm/subsidy.hpp"
#include "app/llm/tool_calls.hpp"
#include "app/llm/tool_definitions.hpp"
#include "app/llm/usage.hpp"
#include "app/llm/windows.hpp"
#include "app/llm/wire_read.hpp"
#include "app/store/getters.hpp"
#include "app/web/http.hpp"

namespace app::llm {

namespace {

using app::compat::text::length;

std::int64_t chars(std::string_view s) { return static_cast<std::int64_t>(length(s)); }

// The JSON payload of a server-sent "data:" line; nullopt for any other line, for text that is not
// JSON and for JSON that is no object.
std::optional<Json> data_payload(const std::string& line, bool* done_marker = nullptr) {
  if (line.empty() || line.compare(0, 5, "data:") != 0) return std::nullopt;
  std::string payload = app::compat::text::strip(std::string_view(line).substr(5));
  if (done_marker && payload == "[DONE]") {
    *done_marker = true;
    return std::nullopt;
  }
  try {
    Json v = app::compat::json::loads(payload);
    if (v.is_object()) return v;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}


std::int64_t int_or_zero(const Json& o, std::string_view key) {
  const Json* v = given(o, key);
  if (!v) return 0;
  return _int_of(*v).value_or(0);
}

Json delta_frame(std::string text) {
  Json f = Json::object();
  f["delta"] = std::move(text);
  return f;
}

Json final_frame(const LlmUsage& usage, const std::string& model, const std::vector<ToolCall>& calls) {
  Json f = {{"usage", to_json(usage)}, {"model", model}};
  if (!calls.empty()) {
    Json list = Json::array();
    for (const auto& c : calls) list.push_back(to_json(c));
    f["toolCalls"] = std::move(list);
  }
  return f;
}

std::string with_hint(const std::string& label, const std::string& error, const std::string& hint) {
  return app::compat::text::strip("Could not reach " + label + ": " + error + ". " + hint);
}

net::Stream open_stream_or_reject(const std::string& url, ProviderOptions o, const Json& where,
                                  const std::function<std::string(const std::string&)>& unreachable) {
  return rejecting_transport(where, unreachable, [&] { return _provider_stream("POST", url, o); });
}

// ---- OpenAI Responses, streamed ---------------------------------------------------------------

Frames responses_stream(std::shared_ptr<OpenAICall> call) {
  Json payload = Json::object();
  payload["model"] = call->model;
  payload["input"] = _responses_input(call->messages);
  payload["stream"] = true;
  payload["prompt_cache_key"] = call->cache_key;
  if (call->has_tools()) {
    payload["tools"] = _tools_responses(call->tools);
    payload["parallel_tool_calls"] = true;
  }
  if (call->effort && !call->effort->empty()) payload["reasoning"] = {{"effort", *call->effort}};
  auto post = [&]() {
    _debug_dump_payload(payload);
    ProviderOptions o;
    o.json = payload;
    o.headers = call->headers();
    o.timeout = time_limits().openai_stream;
    return open_stream_or_reject(openai_endpoint("/v1/responses"), o, call->where("responses"),
                                 [](const std::string& e) { return "Could not reach OpenAI: " + e; });
  };
  net::Stream r = post();
  if (r.status() != 200) {
    net::Response first = read_whole(r);
    if (call->_retry_effort(first)) {
      payload["reasoning"] = {{"effort", *call->effort}};
      r = post();
    } else {
      call->fail(first, "responses");
    }
  }
  if (r.status() != 200) call->fail(read_whole(r), "responses");

  LlmUsage usage;
  std::map<std::int64_t, Json> items;
  const Json wr = call->where("responses");
  const net::Response head = head_of(r);
  std::string request_id = _request_id(&head);
  std::int64_t reasoning_tokens = 0, text_chars = 0, refusal_chars = 0;
  std::vector<std::string> kinds;
  bool had_text = false;
  Stop status, incomplete;
  auto joined = [&]() {
    std::string s;
    for (std::size_t i = 0; i < kinds.size(); ++i) s += (i ? "," : "") + kinds[i];
    return s;
  };
  while (auto line = r.next_line()) {
    auto ev = data_payload(*line);
    if (!ev) continue;
    const std::string type = text_of(*ev, "type");
    if (type == "response.output_text.delta") {
      const Json* d = given(*ev, "delta");
      if (!d || !d->is_string()) continue;
      const std::string piece = d->get<std::string>();
      had_text = had_text || visible(piece);
      text_chars += chars(piece);
      co_yield delta_frame(piece);
    } else if (type == "response.refusal.delta") {
      const Json* d = given(*ev, "delta");
      if (d && d->is_string()) refusal_chars += chars(d->get_ref<const std::string&>());
    } else if (type == "response.created") {
      if (auto id = text_of(object_member(*ev, "response"), "id"); !id.empty()) request_id = id;
    } else if (type == "response.output_item.added") {
      std::string t = text_of(object_member(*ev, "item"), "type");
      kinds.push_back(t.empty() ? "?" : t);
    } else if (type == "response.output_item.done") {
      const Json& item = object_member(*ev, "item");
      if (text_of(item, "type") != "function_call") continue;
      const Json* idx = ev->contains("output_index") ? &(*ev)["output_index"] : nullptr;
      std::int64_t at = idx ? _int_of(*idx).value_or(static_cast<std::int64_t>(items.size()))
                            : static_cast<std::int64_t>(items.size());
      items[at] = item;
    } else if (type == "response.completed" || type == "response.incomplete") {
      const Json& resp = object_member(*ev, "response");
      status = stop_of(resp, "status");
      if (!status) status = type.substr(type.find('.') + 1);
      incomplete = stop_of(object_member(resp, "incomplete_details"), "reason");
      const Json& u = object_member(resp, "usage");
      usage = _usage_from(u, "input_tokens", "output_tokens", "input_tokens_details");
      reasoning_tokens = int_or_zero(object_member(u, "output_tokens_details"), "reasoning_tokens");
      const Json* output = given(resp, "output");
      if (output && output->is_array()) {
        if (kinds.empty())
          for (const auto& o : *output) {
            std::string t = o.is_object() ? text_of(o, "type") : "";
            kinds.push_back(t.empty() ? "?" : t);
          }
        std::int64_t pos = 0;
        for (const auto& o : *output) {
          if (o.is_object() && text_of(o, "type") == "function_call") items[pos] = o;
          ++pos;
        }
      }
    } else if (type == "response.failed" || type == "error") {
      const Json& resp = object_member(*ev, "response");
      const Json* nested = given(resp, "error");
      if (!nested) nested = given(*ev, "error");
      Json err;
      bool own = false;
      if (nested && nested->is_object()) {
        err = *nested;
      } else if (nested) {
        err = Json{{"message", *nested}};
      } else {
        err = *ev;
        own = true;
      }
      Json detail = Json::object();
      Stop st = stop_of(resp, "status");
      detail["stop"] = st ? *st : type;
      std::string rid = text_of(resp, "id");
      detail["requestId"] = rid.empty() ? request_id : rid;
      detail["items"] = joined();
      detail["usage"] = _usage_line(usage);
      detail["textChars"] = text_chars;
      detail["refusalChars"] = refusal_chars;
      auto member = [&](const char* k) -> Json { return err.is_object() && err.contains(k) ? err[k] : Json(nullptr); };
      throw _provider_failed(wr, own ? Json(nullptr) : member("type"), member("code"), member("message"), detail);
    }
  }
  std::vector<ToolCall> calls;
  for (const auto& [i, item] : items) calls.push_back(_responses_call(item));
  Json detail = {{"items", joined()},           {"usage", _usage_line(usage)},   {"requestId", request_id},
                 {"reasoningTokens", reasoning_tokens}, {"textChars", text_chars}, {"refusalChars", refusal_chars}};
  if (!status && calls.empty() && !had_text && refusal_chars == 0) throw _unfinished(wr, detail);
  if (calls.empty()) {
    Stop stop = _responses_stop(status, incomplete, refusal_chars > 0, had_text);
    std::string tail = _finish_tail(had_text, stop, wr, detail);
    if (!tail.empty()) co_yield delta_frame(tail);
  }
  co_yield final_frame(usage, call->model, calls);
}

}  // namespace

// ---- Chat-completions event streams ------------------------------------------------------------

Frames _iter_chat_sse(net::Stream response, std::string model, Json where) {
  ToolAccumulator acc;
  LlmUsage usage;
  std::string mdl = model;
  Stop finish;
  bool had_text = false;
  const net::Response head = head_of(response);
  std::string req_id = _request_id(&head);
  std::int64_t text_chars = 0, refusal_chars = 0, thinking_chars = 0;
  Json wh = {{"provider", "OpenAI"}, {"api", "chat.completions"}, {"model", model}};
  if (where.is_object())
    for (auto it = where.begin(); it != where.end(); ++it) wh[it.key()] = it.value();
  auto place = [&]() {
    Json w = wh;
    w["model"] = mdl;
    return w;
  };
  auto detail = [&](bool with_stop) {
    Json d = {{"requestId", req_id},
              {"usage", _usage_line(usage)},
              {"textChars", text_chars},
              {"refusalChars", refusal_chars},
              {"thinkingChars", thinking_chars}};
    if (with_stop) d["stop"] = finish ? Json(*finish) : Json(nullptr);
    return d;
  };
  while (auto line = response.next_line()) {
    bool done = false;
    auto chunk = data_payload(*line, &done);
    if (done) break;
    if (!chunk) continue;
    if (auto m = text_of(*chunk, "model"); !m.empty() && (*chunk)["model"].is_string()) mdl = m;
    if (auto id = text_of(*chunk, "id"); !id.empty()) req_id = id;
    if (const Json* u = given(*chunk, "usage"); u && u->is_object())
      usage = _usage_from(*u, "prompt_tokens", "completion_tokens", "prompt_tokens_details");
    static const Json empty = Json::object();
    const Json* choices = given(*chunk, "choices");
    const Json& choice = choices && choices->is_array() && (*choices)[0].is_object() ? (*choices)[0] : empty;
    if (Stop f = stop_of(choice, "finish_reason")) finish = f;
    const Json* err = given(*chunk, "error");
    if (err || (finish && *finish == "error")) {
      Json e = err ? (err->is_object() ? *err : Json{{"message", *err}}) : Json::object();
      Json message = e.contains("message") ? e["message"] : Json(nullptr);
      if (!given(e, "message")) message = "the stream ended with finish_reason 'error'";
      throw _provider_failed(place(), e.contains("type") ? e["type"] : Json(nullptr),
                             e.contains("code") ? e["code"] : Json(nullptr), message, detail(true));
    }
    const Json& delta = object_member(choice, "delta");
    if (const Json* tc = given(delta, "tool_calls")) _merge_tool_deltas(acc, *tc);
    if (auto it = delta.find("refusal"); it != delta.end() && it->is_string()) refusal_chars += chars(it->get_ref<const std::string&>());
    if (auto it = delta.find("reasoning"); it != delta.end() && it->is_string()) thinking_chars += chars(it->get_ref<const std::string&>());
    if (auto it = delta.find("content"); it != delta.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      std::string piece = it->get<std::string>();
      had_text = had_text || visible(piece);
      text_chars += chars(piece);
      co_yield delta_frame(std::move(piece));
    }
  }
  std::vector<ToolCall> calls = _tool_calls_from_acc(acc);
  if (refusal_chars > 0 && !had_text) finish = "refusal";
  if (!finish && !had_text && calls.empty()) throw _unfinished(place(), detail(false));
  if (calls.empty()) {
    std::string tail = _finish_tail(had_text, finish, place(), detail(true));
    if (!tail.empty()) co_yield delta_frame(tail);
  }
  co_yield final_frame(usage, mdl, calls);
}

// ---- Ollama ------------------------------------------------------------------------------------

Frames _ollama_stream(std::vector<LlmMessage> messages, bool fast, Json tools) {
  const std::string model = _llm_model("ollama", fast);
  if (model.empty()) throw app::web::HttpError(400, "No Ollama model installed \u2014 download one under LLM Settings.");
  const std::int64_t tool_count = tools.is_array() ? static_cast<std::int64_t>(tools.size()) : 0;
  Json body = {{"model", model}, {"messages", _ollama_messages(messages)}, {"stream", true},
               {"options", {{"num_ctx", OLLAMA_NUM_CTX}}}};
  if (tool_count > 0) body["tools"] = _tools_openai(tools);
  OllamaThink think = _ollama_think(model, fast);
  if (auto* b = std::get_if<bool>(&think)) body["think"] = *b;
  if (auto* s = std::get_if<std::string>(&think)) body["think"] = *s;
  const Json where = {{"provider", "Ollama"}, {"api", "api/chat"}, {"model", model}, {"tools", tool_count}, {"fast", fast}};
  ProviderOptions o;
  o.json = body;
  o.timeout = time_limits().ollama;
  net::Stream r = open_stream_or_reject(_ollama_url() + "/api/chat", o, where, [](const std::string& e) {
    return "Could not reach Ollama at " + _ollama_url() + " \u2014 is it running? (" + e + ")";
  });
  if (r.status() != 200) {
    net::Response whole = read_whole(r);
    throw _rejected(where, "Ollama error (" + std::to_string(whole.status) + "): " + _quoted(whole.body), &whole);
  }
  LlmUsage usage;
  std::vector<ToolCall> calls;
  std::int64_t text_chars = 0, thinking_chars = 0;
  bool had_text = false, done = false;
  Stop stop;
  auto detail = [&]() {
    return Json{{"usage", _usage_line(usage)}, {"textChars", text_chars}, {"thinkingChars", thinking_chars}};
  };
  while (auto line = r.next_line()) {
    if (line->empty()) continue;
    Json obj;
    try {
      obj = app::compat::json::loads(*line);
    } catch (const std::exception&) {
      continue;
    }
    if (!obj.is_object()) continue;
    if (const Json* err = given(obj, "error")) throw _provider_failed(where, nullptr, nullptr, *err, detail());
    const Json& msg = object_member(obj, "message");
    if (auto it = msg.find("content"); it != msg.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      std::string piece = it->get<std::string>();
      had_text = had_text || visible(piece);
      text_chars += chars(piece);
      co_yield delta_frame(std::move(piece));
    }
    if (auto it = msg.find("thinking"); it != msg.end() && it->is_string()) thinking_chars += chars(it->get_ref<const std::string&>());
    if (const Json* tc = given(msg, "tool_calls")) {
      for (auto& c : _tool_calls_openai(*tc)) calls.push_back(std::move(c));
    }
    if (auto it = obj.find("done"); it != obj.end() && it->is_boolean() && it->get<bool>()) {
      done = true;
      if (Stop s = stop_of(obj, "done_reason")) stop = s;
      usage = LlmUsage{int_or_zero(obj, "prompt_eval_count"), int_or_zero(obj, "eval_count")};
    }
  }
  if (!done && !had_text && calls.empty()) throw _unfinished(where, detail());
  if (calls.empty()) _record_ending(had_text, stop, where, detail());
  co_yield final_frame(usage, model, calls);
}

// ---- OpenAI-compatible servers -----------------------------------------------------------------

net::Headers openrouter_headers() { return net::Headers{{"HTTP-Referer", "http://localhost:8000"}, {"X-Title", "Quorvella"}}; }

Frames _openai_style_stream(std::string base_url, std::optional<std::string> key, std::string model,
                            std::vector<LlmMessage> messages, std::string label, std::string unreachable_hint,
                            net::Headers extra_headers, std::optional<Json> reasoning, Json tools,
                            std::chrono::milliseconds limit) {
  const std::int64_t tool_count = tools.is_array() ? static_cast<std::int64_t>(tools.size()) : 0;
  net::Headers headers = extra_headers;
  if (key && !key->empty()) headers.set("Authorization", "Bearer " + *key);
  Json body = {{"model", model}, {"messages", _chatml_messages(messages)}, {"stream", true},
               {"stream_options", {{"include_usage", true}}}};
  if (tool_count > 0) {
    body["tools"] = _tools_openai(tools);
    body["parallel_tool_calls"] = true;
  }
  if (reasoning) body["reasoning"] = *reasoning;
  const Json where = {{"provider", label}, {"api", "chat.completions"}, {"model", model}, {"tools", tool_count}};
  if (limit.count() <= 0) limit = time_limits().openrouter;
  auto call = [&](const Json& payload) {
    ProviderOptions o;
    o.json = payload;
    o.headers = headers;
    o.timeout = limit;
    return open_stream_or_reject(base_url + "/chat/completions", o, where,
                                 [&](const std::string& e) { return with_hint(label, e, unreachable_hint); });
  };
  net::Stream r = call(body);
  if (r.status() != 200) {
    { net::Stream refused = std::move(r); }  // the refused answer is closed unread before the retry
    body.erase("stream_options");
    r = call(body);
  }
  if (r.status() != 200) {
    net::Response whole = read_whole(r);
    throw _rejected(where, label + " error (" + std::to_string(whole.status) + "): " + _quoted(_error_detail(whole.body)),
                    &whole);
  }
  Frames inner = _iter_chat_sse(std::move(r), model, Json{{"provider", label}, {"tools", tool_count}});
  while (auto f = inner.next()) co_yield std::move(*f);
}

// ---- OpenAI ------------------------------------------------------------------------------------

Frames _openai_stream_raw(std::string key, std::vector<LlmMessage> messages, bool fast, Json tools) {
  auto call = std::make_shared<OpenAICall>(openai_call_setup(std::move(key), std::move(messages), fast, std::move(tools), false));
  Frames inner;
  if (call->responses_first()) {
    inner = responses_stream(call);
  } else {
    Json payload = {{"model", call->model}, {"messages", _chatml_messages(call->messages)}, {"stream", true},
                    {"prompt_cache_key", call->cache_key}, {"stream_options", {{"include_usage", true}}}};
    if (call->has_tools()) {
      payload["tools"] = _tools_openai(call->tools);
      payload["parallel_tool_calls"] = true;
    }
    if (call->effort && !call->effort->empty()) payload["reasoning_effort"] = *call->effort;
    auto post_chat = [&]() {
      _debug_dump_payload(payload);
      ProviderOptions o;
      o.json = payload;
      o.headers = call->headers();
      o.timeout = time_limits().openai_stream;
      return open_stream_or_reject(openai_endpoint("/v1/chat/completions"), o, call->where("chat.completions"),
                                   [](const std::string& e) { return "Could not reach OpenAI: " + e; });
    };
    net::Stream r = post_chat();
    std::optional<net::Response> refused;
    if (r.status() != 200) {
      refused = read_whole(r);
      if (call->_retry_effort(*refused)) {
        payload["reasoning_effort"] = *call->effort;
        r = post_chat();
        refused.reset();
        if (r.status() != 200) refused = read_whole(r);
      }
    }
    if (!refused) {
      inner = _iter_chat_sse(std::move(r), call->model, Json{{"tools", call->tool_count()}, {"fast", call->fast}});
    } else if (refused->status == 401 && lower(refused->body).find("permission") != std::string::npos) {
      _set_openai_use_responses(true);
      inner = responses_stream(call);
    } else if (refused->status == 400 && call->has_tools() && _is_tools_effort_conflict(refused->body)) {
      _remember_tools_need_responses(call->model);
      inner = responses_stream(call);
    } else {
      call->fail(*refused, "chat.completions");
    }
  }
  while (auto f = inner.next()) co_yield std::move(*f);
}

Frames _openai_stream(std::vector<LlmMessage> messages, bool fast, std::string call_type, Json tools) {
  const std::pair<std::string, bool> resolved = _resolve_openai_key();
  const std::string& key = resolved.first;
  const bool subsidized = resolved.second;
  std::int64_t prompt_chars = 0;
  if (subsidized)
    for (const auto& m : messages) prompt_chars += chars(m.content);
  Frames inner = _openai_stream_raw(key, std::move(messages), fast, std::move(tools));
  if (subsidized)
    inner = app::subsidy::metered_stream(std::move(inner), app::subsidy::owner_key(), _llm_model("openai", fast),
                                         prompt_chars, call_type);
  while (auto f = inner.next()) co_yield std::move(*f);
}

// ---- Anthropic ---------------------------------------------------------------------------------

Frames _anthropic_stream(std::vector<LlmMessage> messages, bool fast, Json tools) {
  const std::string key = _resolve_anthropic_key();
  const std::string model = _llm_model("anthropic", fast);
  const std::int64_t tool_count = tools.is_array() ? static_cast<std::int64_t>(tools.size()) : 0;
  Json payload = _anthropic_payload(model, messages, false, fast, true, tools);
  _debug_dump_payload(payload);
  Json where = {{"provider", "Anthropic"}, {"api", "messages"}, {"model", model}, {"tools", tool_count}, {"fast", fast}};
  ProviderOptions o;
  o.json = payload;
  o.headers = _anthropic_headers(key);
  o.timeout = time_limits().anthropic;
  net::Stream r = open_stream_or_reject(anthropic_url() + "/messages", o, where,
                                        [](const std::string& e) { return "Could not reach Anthropic: " + e; });
  if (r.status() != 200) _anthropic_fail(read_whole(r), where);
  LlmUsage usage;
  std::string mdl = model;
  Stop stop;
  bool had_text = false;
  ToolAccumulator acc;
  const net::Response head = head_of(r);
  std::string msg_id = _request_id(&head);
  std::vector<std::string> blocks;
  std::int64_t text_chars = 0, thinking_chars = 0;
  auto seen = [&]() {
    std::string items;
    for (std::size_t i = 0; i < blocks.size(); ++i) items += (i ? "," : "") + blocks[i];
    return Json{{"requestId", msg_id}, {"items", items}, {"usage", _usage_line(usage)}, {"textChars", text_chars},
                {"thinkingChars", thinking_chars}};
  };
  while (auto line = r.next_line()) {
    auto ev = data_payload(*line);
    if (!ev) continue;
    const std::string type = text_of(*ev, "type");
    auto index = [&]() { return ev->contains("index") ? _int_of((*ev)["index"]).value_or(0) : 0; };
    if (type == "message_start") {
      const Json& m = object_member(*ev, "message");
      if (auto name = text_of(m, "model"); !name.empty()) mdl = name;
      where["model"] = mdl;
      if (auto id = text_of(m, "id"); !id.empty()) msg_id = id;
      usage = _anthropic_usage(object_member(m, "usage"));
    } else if (type == "content_block_start") {
      const Json& b = object_member(*ev, "content_block");
      std::string bt = text_of(b, "type");
      blocks.push_back(bt.empty() ? "?" : bt);
      if (bt == "tool_use") acc[index()] = ToolSlot{text_of(b, "id"), text_of(b, "name"), ""};
    } else if (type == "content_block_delta") {
      const Json& d = object_member(*ev, "delta");
      const std::string dt = text_of(d, "type");
      if (dt == "text_delta") {
        std::string text = text_of(d, "text");
        if (text.empty()) continue;
        had_text = had_text || visible(text);
        text_chars += chars(text);
        co_yield delta_frame(std::move(text));
      } else if (dt == "thinking_delta") {
        thinking_chars += chars(text_of(d, "thinking"));
      } else if (dt == "input_json_delta") {
        if (auto it = acc.find(index()); it != acc.end()) it->second.args += text_of(d, "partial_json");
      }
    } else if (type == "message_delta") {
      const Json& u = object_member(*ev, "usage");
      if (auto it = u.find("output_tokens"); it != u.end() && !it->is_null()) usage.out = _int_of(*it).value_or(0);
      if (Stop s = stop_of(object_member(*ev, "delta"), "stop_reason")) stop = s;
    } else if (type == "error") {
      const Json& e = object_member(*ev, "error");
      throw _provider_failed(where, e.contains("type") ? e["type"] : Json(nullptr), nullptr,
                             e.contains("message") ? e["message"] : Json(nullptr), seen());
    }
  }
  std::vector<ToolCall> calls = _tool_calls_from_acc(acc);
  if (!stop && !had_text && calls.empty()) throw _unfinished(where, seen());
  if (calls.empty()) {
    std::string tail = _finish_tail(had_text, stop, where, seen());
    if (!tail.empty()) co_yield delta_frame(tail);
  }
  co_yield final_frame(usage, mdl, calls);
}

// ---- The dispatcher ----------------------------------------------------------------------------

Frames _llm_stream(std::vector<LlmMessage> messages, bool fast, std::string call_type, Json tools) {
  _refuse_mcp_demo();
  if (!app::store::_assistant_enabled()) throw app::web::HttpError(403, "assistant-disabled");
  const std::string provider = _llm_provider();
  _cloud_gate(provider);
  if (!tools.is_array()) tools = Json::array();
  std::pair<std::vector<LlmMessage>, std::int64_t> fit = _fit_request(std::move(messages), provider, fast, tools, call_type);
  std::vector<LlmMessage>& fitted = fit.first;
  const std::int64_t dropped = fit.second;
  Frames inner;
  if (dropped != 0) {
    inner = _llm_stream(std::move(fitted), fast, call_type, tools);
    while (auto f = inner.next()) {
      if (!f->contains("delta")) (*f)["contextTrimmed"] = dropped;
      co_yield std::move(*f);
    }
    co_return;
  }
  if (provider == "anthropic") {
    inner = _anthropic_stream(std::move(fitted), fast, tools);
  } else if (provider == "open_router") {
    auto key = _openrouter_key();
    if (!key || key->empty())
      throw app::web::HttpError(400, "No OpenRouter API key configured \u2014 add one under LLM Settings.");
    const std::string model = _llm_model("open_router", fast);
    inner = _openai_style_stream(OPENROUTER_URL(), key, model, std::move(fitted), "OpenRouter", "", openrouter_headers(),
                                 _openrouter_reasoning(model, fast), tools, time_limits().openrouter);
  } else if (provider == "ollama") {
    inner = _ollama_stream(std::move(fitted), fast, tools);
  } else if (provider == "lmstudio") {
    const std::string model = _llm_model("lmstudio", fast);
    if (model.empty())
      throw app::web::HttpError(400, "LM Studio has no model loaded \u2014 load one in LM Studio, then start its local "
                                     "server (Developer tab).");
    inner = _openai_style_stream(_lmstudio_url() + "/v1", std::nullopt, model, std::move(fitted), "LM Studio",
                                 std::string(LMSTUDIO_HINT), {}, std::nullopt, tools, time_limits().lmstudio);
  } else {
    inner = _openai_stream(std::move(fitted), fast, call_type, tools);
  }
  while (auto f = inner.next()) co_yield std::move(*f);
}

Frames llm_stream_tools(std::vector<LlmMessage> messages, Json tools, bool fast, std::string call_type) {
  return _llm_stream(std::move(messages), fast, std::move(call_type), std::move(tools));
}

}  // namespace app::llm
