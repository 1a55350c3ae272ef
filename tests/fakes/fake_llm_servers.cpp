#include "fakes/fake_llm_servers.hpp"

#include "app/compat/json.hpp"
#include "app/net/url.hpp"

#include <set>

namespace qvtest {

FakeLlmServer::FakeLlmServer() = default;

void FakeLlmServer::fail_with(int status, std::string body) {
  std::lock_guard lk(mu_);
  failure_ = Reply::json(std::move(body), status);
}

void FakeLlmServer::close_connections() {
  std::lock_guard lk(mu_);
  failure_ = Reply::close();
}

void FakeLlmServer::slow(std::chrono::milliseconds delay) {
  std::lock_guard lk(mu_);
  delay_ = delay;
}

void FakeLlmServer::heal() {
  std::lock_guard lk(mu_);
  failure_.reset();
  delay_ = std::chrono::milliseconds(0);
}

std::size_t FakeLlmServer::count(const std::string& path) const {
  std::size_t n = 0;
  for (const auto& r : server_.requests()) n += r.path == path;
  return n;
}

Reply FakeLlmServer::answer(Reply normal) const {
  // Called with mu_ held by the route handlers.
  Reply r = failure_ ? *failure_ : std::move(normal);
  r.delay = delay_;
  return r;
}

Reply FakeLlmServer::json(const LlmJson& body, int status) { return Reply::json(app::compat::json::dumps(body), status); }

FakeOllama::FakeOllama() {
  add_chat_wire("ollama", "/api/chat");
  server_.route("GET", "/api/tags", [this](const RecordedRequest&) {
    std::lock_guard lk(mu_);
    return answer(json(tags_));
  });
  server_.route("POST", "/api/show", [this](const RecordedRequest& req) {
    std::lock_guard lk(mu_);
    std::string model;
    try {
      model = app::compat::json::loads(req.body).value("model", "");
    } catch (const std::exception&) {
      return answer(json({{"error", "bad request"}}, 400));
    }
    auto it = shows_.find(model);
    if (it == shows_.end()) return answer(json({{"error", "model '" + model + "' not found"}}, 404));
    return answer(json(it->second));
  });
}

void FakeOllama::set_models(std::vector<std::string> names) {
  std::lock_guard lk(mu_);
  LlmJson models = LlmJson::array();
  for (auto& n : names) models.push_back({{"name", n}, {"model", n}, {"size", 5200000000}});
  tags_ = {{"models", models}};
}

void FakeOllama::set_tags_reply(LlmJson reply) {
  std::lock_guard lk(mu_);
  tags_ = std::move(reply);
}

void FakeOllama::set_show(const std::string& model, LlmJson description) {
  std::lock_guard lk(mu_);
  shows_[model] = std::move(description);
}

FakeLmStudio::FakeLmStudio() {
  add_chat_wire("chat", "/v1/chat/completions");
  server_.route("GET", "/api/v0/models", [this](const RecordedRequest&) {
    std::lock_guard lk(mu_);
    if (!v0_) return answer(json({{"error", "Unexpected endpoint or method."}}, 404));
    return answer(json({{"object", "list"}, {"data", *v0_}}));
  });
  server_.route("GET", "/v1/models", [this](const RecordedRequest&) {
    std::lock_guard lk(mu_);
    return answer(json({{"object", "list"}, {"data", v1_}}));
  });
}

void FakeLmStudio::set_v0_models(LlmJson data) {
  std::lock_guard lk(mu_);
  v0_ = std::move(data);
}

void FakeLmStudio::drop_v0() {
  std::lock_guard lk(mu_);
  v0_.reset();
}

void FakeLmStudio::set_v1_models(std::vector<std::string> ids) {
  std::lock_guard lk(mu_);
  v1_ = LlmJson::array();
  for (auto& id : ids) v1_.push_back({{"id", id}, {"object", "model"}, {"owned_by", "organization_owner"}});
}

FakeOpenRouter::FakeOpenRouter() {
  add_chat_wire("chat", "/api/v1/chat/completions");
  server_.route("GET", "/api/v1/models", [this](const RecordedRequest&) {
    std::lock_guard lk(mu_);
    return answer(json({{"data", data_}}));
  });
}

void FakeOpenRouter::set_models(LlmJson data) {
  std::lock_guard lk(mu_);
  data_ = std::move(data);
}

FakeOpenAI::FakeOpenAI() {
  add_chat_wire("chat", "/v1/chat/completions");
  add_chat_wire("responses", "/v1/responses");
  server_.route("GET", "/v1/models/*", [this](const RecordedRequest& req) {
    std::lock_guard lk(mu_);
    const std::string rest = req.path.substr(std::string("/v1/models/").size());
    if (req.header("Authorization").value_or("").rfind("Bearer ", 0) != 0)
      return answer(json({{"error", {{"message", "You didn't provide an API key."}, {"type", "invalid_request_error"}}}}, 401));
    auto it = models_.find(app::net::percent_decode(rest));
    if (rest.find('/') != std::string::npos || it == models_.end())
      return answer(json({{"error", {{"message", "The model does not exist"}, {"code", "model_not_found"}}}}, 404));
    return answer(json(it->second));
  });
}

void FakeOpenAI::set_model(const std::string& id, LlmJson description) {
  std::lock_guard lk(mu_);
  models_[id] = std::move(description);
}

FakeAnthropic::FakeAnthropic() { add_chat_wire("anthropic", "/v1/messages"); }

}  // namespace qvtest

// ---- Chat wires -----------------------------------------------------------------------------------

namespace qvtest {

namespace {

std::string joined(const std::vector<std::string>& pieces) {
  std::string s;
  for (const auto& p : pieces) s += p;
  return s;
}

std::string dump(const LlmJson& v) { return app::compat::json::dumps(v, [] {
  app::compat::json::DumpOptions o;
  o.ensure_ascii = false;
  return o;
}()); }

std::string model_of(const ChatScript& s, const LlmJson& request) {
  if (!s.model.empty()) return s.model;
  return request.is_object() ? request.value("model", "") : "";
}

// index -> (id, name, args) with pieces joined.
std::map<int, ToolPiece> tool_calls(const ChatScript& s) {
  std::map<int, ToolPiece> out;
  for (const auto& p : s.tools) {
    auto& t = out[p.index];
    t.index = p.index;
    if (!p.id.empty()) t.id = p.id;
    t.name += p.name;
    t.args += p.args;
  }
  return out;
}

LlmJson parsed_args(const std::string& text) {
  try {
    LlmJson v = app::compat::json::loads(text.empty() ? "{}" : text);
    return v.is_object() ? v : LlmJson::object();
  } catch (const std::exception&) {
    return LlmJson::object();
  }
}

std::int64_t use(const ChatScript& s, const char* k) { return s.usage.is_object() ? s.usage.value(k, 0) : 0; }

std::string data(const LlmJson& v) { return "data: " + dump(v); }

// ---- chat completions ----

LlmJson chat_whole(const ChatScript& s, const LlmJson& req) {
  LlmJson message = {{"role", "assistant"}, {"content", s.text.empty() ? LlmJson(nullptr) : LlmJson(joined(s.text))}};
  if (!s.tools.empty()) {
    LlmJson calls = LlmJson::array();
    for (const auto& [i, t] : tool_calls(s))
      calls.push_back({{"id", t.id}, {"type", "function"}, {"function", {{"name", t.name}, {"arguments", t.args}}}});
    message["tool_calls"] = calls;
  }
  LlmJson out = {{"id", "chatcmpl-1"}, {"object", "chat.completion"}, {"model", model_of(s, req)},
                 {"choices", {{{"index", 0}, {"message", message}, {"finish_reason", s.finish.empty() ? LlmJson(nullptr) : LlmJson(s.finish)}}}}};
  if (!s.usage.empty())
    out["usage"] = {{"prompt_tokens", use(s, "in")}, {"completion_tokens", use(s, "out")},
                    {"prompt_tokens_details", {{"cached_tokens", use(s, "cached")}}}};
  if (s.error) out["error"] = *s.error;
  return out;
}

std::vector<std::string> chat_lines(const ChatScript& s, const LlmJson& req) {
  std::vector<std::string> lines;
  const std::string m = model_of(s, req);
  auto chunk = [&](LlmJson delta, LlmJson finish) {
    lines.push_back(data({{"id", "chatcmpl-1"}, {"object", "chat.completion.chunk"}, {"model", m},
                          {"choices", {{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}}}}));
    lines.push_back("");
  };
  for (const auto& piece : s.text) chunk({{"content", piece}}, nullptr);
  for (const auto& p : s.tools) {
    LlmJson fn = LlmJson::object();
    if (!p.name.empty()) fn["name"] = p.name;
    if (!p.args.empty()) fn["arguments"] = p.args;
    LlmJson call = {{"index", p.index}};
    if (!p.id.empty()) call["id"] = p.id;
    call["type"] = "function";
    call["function"] = fn;
    chunk({{"tool_calls", {call}}}, nullptr);
  }
  if (s.error) {
    lines.push_back(data({{"error", *s.error}}));
    lines.push_back("");
    return lines;
  }
  if (!s.finish.empty()) chunk(LlmJson::object(), s.finish);
  const bool wants_usage = req.is_object() && req.contains("stream_options");
  if (!s.usage.empty() && wants_usage) {
    lines.push_back(data({{"id", "chatcmpl-1"}, {"model", m}, {"choices", LlmJson::array()},
                          {"usage", {{"prompt_tokens", use(s, "in")}, {"completion_tokens", use(s, "out")},
                                     {"prompt_tokens_details", {{"cached_tokens", use(s, "cached")}}}}}}));
    lines.push_back("");
  }
  lines.push_back("data: [DONE]");
  lines.push_back("");
  return lines;
}

// ---- Responses ----

LlmJson responses_usage(const ChatScript& s) {
  return {{"input_tokens", use(s, "in")}, {"output_tokens", use(s, "out")},
          {"input_tokens_details", {{"cached_tokens", use(s, "cached")}}},
          {"output_tokens_details", {{"reasoning_tokens", use(s, "reasoning")}}}};
}

LlmJson responses_output(const ChatScript& s) {
  LlmJson output = LlmJson::array();
  if (!s.text.empty())
    output.push_back({{"type", "message"}, {"content", {{{"type", "output_text"}, {"text", joined(s.text)}}}}});
  for (const auto& [i, t] : tool_calls(s))
    output.push_back({{"type", "function_call"}, {"call_id", t.id}, {"name", t.name}, {"arguments", t.args}});
  return output;
}

std::string responses_status(const ChatScript& s) {
  return s.finish == "max_output_tokens" || s.finish == "content_filter" ? "incomplete" : "completed";
}

LlmJson responses_whole(const ChatScript& s, const LlmJson& req) {
  LlmJson out = {{"id", "resp_1"}, {"model", model_of(s, req)}, {"status", s.error ? "failed" : responses_status(s)},
                 {"output", responses_output(s)}, {"usage", responses_usage(s)}};
  if (responses_status(s) == "incomplete") out["incomplete_details"] = {{"reason", s.finish}};
  if (s.error) out["error"] = *s.error;
  return out;
}

// One server-sent event of a named type: its "event:" line, its data line and the blank line.
void add_event(std::vector<std::string>& lines, const std::string& type, LlmJson body) {
  body["type"] = type;
  lines.push_back("event: " + type);
  lines.push_back(data(body));
  lines.push_back("");
}

std::vector<std::string> responses_lines(const ChatScript& s, const LlmJson& req) {
  std::vector<std::string> lines;
  auto event = [&](const std::string& type, LlmJson body) { add_event(lines, type, std::move(body)); };
  event("response.created", {{"response", {{"id", "resp_1"}, {"status", "in_progress"}}}});
  if (!s.text.empty()) event("response.output_item.added", {{"output_index", 0}, {"item", {{"type", "message"}}}});
  for (const auto& piece : s.text) event("response.output_text.delta", {{"output_index", 0}, {"delta", piece}});
  int at = s.text.empty() ? 0 : 1;
  for (const auto& [i, t] : tool_calls(s)) {
    event("response.output_item.done", {{"output_index", at++},
                                        {"item", {{"type", "function_call"}, {"call_id", t.id}, {"name", t.name}, {"arguments", t.args}}}});
  }
  if (s.error) {
    event("response.failed", {{"response", {{"id", "resp_1"}, {"status", "failed"}, {"error", *s.error}}}});
    return lines;
  }
  if (s.finish.empty()) return lines;
  LlmJson resp = {{"id", "resp_1"}, {"status", responses_status(s)}, {"usage", responses_usage(s)}};
  if (responses_status(s) == "incomplete") resp["incomplete_details"] = {{"reason", s.finish}};
  event(responses_status(s) == "incomplete" ? "response.incomplete" : "response.completed", {{"response", resp}});
  return lines;
}

// ---- Anthropic Messages ----

LlmJson anthropic_usage(const ChatScript& s) {
  return {{"input_tokens", use(s, "in") - use(s, "cached")}, {"cache_read_input_tokens", use(s, "cached")},
          {"cache_creation_input_tokens", 0}, {"output_tokens", use(s, "out")}};
}

LlmJson anthropic_whole(const ChatScript& s, const LlmJson& req) {
  LlmJson content = LlmJson::array();
  if (!s.text.empty()) content.push_back({{"type", "text"}, {"text", joined(s.text)}});
  for (const auto& [i, t] : tool_calls(s))
    content.push_back({{"type", "tool_use"}, {"id", t.id}, {"name", t.name}, {"input", parsed_args(t.args)}});
  LlmJson out = {{"id", "msg_1"}, {"type", "message"}, {"model", model_of(s, req)}, {"content", content},
                 {"stop_reason", s.finish.empty() ? LlmJson(nullptr) : LlmJson(s.finish)}};
  if (!s.usage.empty()) out["usage"] = anthropic_usage(s);
  return out;
}

std::vector<std::string> anthropic_lines(const ChatScript& s, const LlmJson& req) {
  std::vector<std::string> lines;
  auto event = [&](const std::string& type, LlmJson body) { add_event(lines, type, std::move(body)); };
  LlmJson usage = anthropic_usage(s);
  usage["output_tokens"] = 1;
  event("message_start", {{"message", {{"id", "msg_1"}, {"model", model_of(s, req)}, {"usage", usage}}}});
  if (!s.text.empty()) event("content_block_start", {{"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}});
  for (const auto& piece : s.text)
    event("content_block_delta", {{"index", 0}, {"delta", {{"type", "text_delta"}, {"text", piece}}}});
  // Anthropic names a tool whole in its block's start; only the arguments come in pieces.
  std::set<int> started;
  const auto whole = tool_calls(s);
  for (const auto& p : s.tools) {
    const int index = p.index + 1;
    const ToolPiece& t = whole.at(p.index);
    if (started.insert(index).second)
      event("content_block_start", {{"index", index}, {"content_block", {{"type", "tool_use"}, {"id", t.id}, {"name", t.name}, {"input", LlmJson::object()}}}});
    if (!p.args.empty())
      event("content_block_delta", {{"index", index}, {"delta", {{"type", "input_json_delta"}, {"partial_json", p.args}}}});
  }
  if (s.error) {
    event("error", {{"error", *s.error}});
    return lines;
  }
  if (s.finish.empty()) return lines;
  event("message_delta", {{"delta", {{"stop_reason", s.finish}}}, {"usage", {{"output_tokens", use(s, "out")}}}});
  event("message_stop", LlmJson::object());
  return lines;
}

// ---- Ollama ----

LlmJson ollama_message(const ChatScript& s, const std::string& content, bool with_tools) {
  LlmJson m = {{"role", "assistant"}, {"content", content}};
  if (with_tools && !s.tools.empty()) {
    LlmJson calls = LlmJson::array();
    for (const auto& [i, t] : tool_calls(s)) calls.push_back({{"function", {{"name", t.name}, {"arguments", parsed_args(t.args)}}}});
    m["tool_calls"] = calls;
  }
  return m;
}

LlmJson ollama_whole(const ChatScript& s, const LlmJson& req) {
  return {{"model", model_of(s, req)},  {"message", ollama_message(s, joined(s.text), true)}, {"done", true},
          {"done_reason", s.finish},    {"prompt_eval_count", use(s, "in")},                    {"eval_count", use(s, "out")}};
}

std::vector<std::string> ollama_lines(const ChatScript& s, const LlmJson& req) {
  std::vector<std::string> lines;
  const std::string m = model_of(s, req);
  for (const auto& piece : s.text)
    lines.push_back(dump({{"model", m}, {"message", ollama_message(s, piece, false)}, {"done", false}}));
  if (!s.tools.empty()) lines.push_back(dump({{"model", m}, {"message", ollama_message(s, "", true)}, {"done", false}}));
  if (s.error) {
    lines.push_back(dump({{"error", s.error->value("message", "error")}}));
    return lines;
  }
  if (s.finish.empty()) return lines;
  lines.push_back(dump({{"model", m}, {"message", {{"role", "assistant"}, {"content", ""}}}, {"done", true},
                        {"done_reason", s.finish}, {"prompt_eval_count", use(s, "in")}, {"eval_count", use(s, "out")}}));
  return lines;
}

std::string request_key(const RecordedRequest& req) {
  if (auto a = req.header("Authorization"); a && a->rfind("Bearer ", 0) == 0) return a->substr(7);
  return req.header("x-api-key").value_or("");
}

}  // namespace

void FakeLlmServer::script(ChatScript s) { script(std::vector<ChatScript>{std::move(s)}); }

void FakeLlmServer::script(std::vector<ChatScript> scripts) {
  std::lock_guard lk(mu_);
  scripts_[chat_path_] = std::move(scripts);
}

ChatScript FakeLlmServer::next_script(const std::string& path) {
  auto& queue = scripts_[path];
  if (queue.empty()) return ChatScript{};
  ChatScript s = queue.front();
  if (queue.size() > 1) queue.erase(queue.begin());
  return s;
}

std::vector<LlmJson> FakeLlmServer::bodies(const std::string& path) const {
  std::vector<LlmJson> out;
  for (const auto& r : server_.requests()) {
    if (r.path != path) continue;
    try {
      out.push_back(app::compat::json::loads(r.body));
    } catch (const std::exception&) {
      out.push_back(nullptr);
    }
  }
  return out;
}

std::vector<LlmJson> FakeLlmServer::chat_bodies() const { return bodies(chat_path_); }

void FakeLlmServer::add_wire(Wire wire) {
  if (chat_path_.empty()) chat_path_ = wire.path;
  server_.route("POST", wire.path, [this, wire](const RecordedRequest& req) {
    ChatScript s;
    std::optional<Reply> failure;
    {
      std::lock_guard lk(mu_);
      s = next_script(wire.path);
      if (failure_) failure = answer(Reply{});
    }
    if (failure) return *failure;
    LlmJson body;
    try {
      body = app::compat::json::loads(req.body);
    } catch (const std::exception&) {
      body = LlmJson::object();
    }
    if (s.status != 200) {
      std::string text = s.error_body;
      if (s.echo_key)
        text = dump({{"error", {{"message", "Incorrect API key provided: " + request_key(req) + "."}, {"type", "invalid_request_error"}}}});
      Reply r = Reply::json(text, s.status);
      for (const auto& [n, v] : s.headers) r.with_header(n, v);
      return r;
    }
    const bool streamed = wire.streamed ? wire.streamed(body) : body.value("stream", false);
    if (!streamed) {
      Reply r = Reply::json(dump(wire.whole(s, body)));
      for (const auto& [n, v] : s.headers) r.with_header(n, v);
      return r;
    }
    std::vector<std::string> lines = s.raw.empty() ? wire.lines(s, body) : s.raw;
    std::vector<std::string> pieces;
    if (s.cut > 0) {
      std::string all;
      for (const auto& l : lines) all += l + "\n";
      for (std::size_t i = 0; i < all.size(); i += s.cut) pieces.push_back(all.substr(i, s.cut));
    } else {
      for (const auto& l : lines) pieces.push_back(l + "\n");
    }
    Reply r = Reply::chunked(pieces, s.pause, wire.content_type);
    r.end = s.end;
    r.source = s.source;
    for (const auto& [n, v] : s.headers) r.with_header(n, v);
    return r;
  });
}

std::vector<LlmJson> FakeOpenAI::responses_bodies() const { return bodies("/v1/responses"); }

void FakeOpenAI::script_responses(std::vector<ChatScript> scripts) {
  std::lock_guard lk(mu_);
  scripts_["/v1/responses"] = std::move(scripts);
}

void FakeLlmServer::add_chat_wire(const std::string& kind, const std::string& path) {
  Wire w;
  w.path = path;
  if (kind == "ollama") {
    w.whole = ollama_whole;
    w.lines = ollama_lines;
    w.content_type = "application/x-ndjson";
  } else if (kind == "responses") {
    w.whole = responses_whole;
    w.lines = responses_lines;
  } else if (kind == "anthropic") {
    w.whole = anthropic_whole;
    w.lines = anthropic_lines;
  } else {
    w.whole = chat_whole;
    w.lines = chat_lines;
  }
  add_wire(std::move(w));
}

}  // namespace qvtest
