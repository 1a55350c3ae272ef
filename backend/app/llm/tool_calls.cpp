#include "app/llm/tool_calls.hpp"

#include <charconv>
#include <cmath>
#include <stdexcept>

#include "app/compat/json.hpp"
#include "app/compat/text.hpp"

namespace app::llm {

namespace {

const Json& record_or_empty(const Json& entry, std::string_view key) {
  static const Json empty = Json::object();
  const Json* v = given(entry, key);
  if (!v) return empty;
  if (!v->is_object()) throw std::invalid_argument("a tool call's '" + std::string(key) + "' must be an object");
  return *v;
}

std::string text_piece(const Json& v) {
  if (v.is_null()) return "";
  if (!v.is_string()) throw std::invalid_argument("a tool name must be a text");
  return v.get<std::string>();
}

std::int64_t index_of(const Json& entry) {
  const Json* v = given(entry, "index");
  if (!v) return 0;
  if (v->is_number_integer()) return v->get<std::int64_t>();
  if (v->is_number_float()) {
    double d = v->get<double>();
    return std::isfinite(d) ? static_cast<std::int64_t>(std::trunc(d)) : 0;
  }
  if (v->is_string()) {
    std::string s = app::compat::text::strip(v->get<std::string>());
    std::int64_t out = 0;
    if (!s.empty() && s.front() == '+') s.erase(0, 1);
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (ec == std::errc() && p == s.data() + s.size()) return out;
  }
  return 0;
}

}  // namespace

Json _tool_args(const Json& raw) {
  if (raw.is_object()) return raw;
  if (!app::compat::text::truthy(raw) || !raw.is_string()) return Json::object();
  try {
    Json parsed = app::compat::json::loads(raw.get<std::string>());
    if (parsed.is_object()) return parsed;
  } catch (const std::exception&) {
  }
  return Json::object();
}

std::vector<ToolCall> _tool_calls_openai(const Json& raw) {
  std::vector<ToolCall> out;
  if (!app::compat::text::truthy(raw)) return out;
  if (!raw.is_array()) throw std::invalid_argument("tool calls must be a list");
  std::size_t i = 0;
  for (const auto& entry : raw) {
    if (!entry.is_object()) throw std::invalid_argument("a tool call must be an object");
    const Json& fn = record_or_empty(entry, "function");
    ToolCall c;
    c.id = text_of(entry, "id");
    if (c.id.empty()) c.id = "call_" + std::to_string(i);
    c.name = text_of(fn, "name");
    if (c.name.empty()) c.name = text_of(entry, "name");
    c.args = _tool_args(fn.contains("arguments") ? fn["arguments"] : Json(nullptr));
    ++i;
    if (!c.name.empty()) out.push_back(std::move(c));
  }
  return out;
}

void _merge_tool_deltas(ToolAccumulator& acc, const Json& deltas) {
  if (!app::compat::text::truthy(deltas)) return;
  if (!deltas.is_array()) throw std::invalid_argument("tool-call deltas must be a list");
  for (const auto& entry : deltas) {
    if (!entry.is_object()) throw std::invalid_argument("a tool-call delta must be an object");
    ToolSlot& slot = acc[index_of(entry)];
    if (std::string id = text_of(entry, "id"); !id.empty()) slot.id = std::move(id);
    const Json& fn = record_or_empty(entry, "function");
    if (const Json* name = given(fn, "name")) {
      std::string piece = text_piece(*name);
      if (!piece.empty() && piece != slot.name) slot.name += piece;
    }
    if (const Json* args = given(fn, "arguments")) {
      slot.args += args->is_string() ? args->get<std::string>() : json_text(*args);
    }
  }
}

std::vector<ToolCall> _tool_calls_from_acc(const ToolAccumulator& acc) {
  std::vector<ToolCall> out;
  for (const auto& [index, slot] : acc) {
    if (slot.name.empty()) continue;
    ToolCall c;
    c.id = slot.id.empty() ? "call_" + std::to_string(index) : slot.id;
    c.name = slot.name;
    c.args = _tool_args(Json(slot.args));
    out.push_back(std::move(c));
  }
  return out;
}

std::optional<Json> _openai_tool_calls_msg(const LlmMessage& m) {
  if (m.toolCalls.empty() || m.role != "assistant") return std::nullopt;
  Json out = Json::array();
  for (std::size_t i = 0; i < m.toolCalls.size(); ++i) {
    const auto& c = m.toolCalls[i];
    Json fn = Json::object();
    fn["name"] = c.name;
    fn["arguments"] = json_text(c.args.is_object() && !c.args.empty() ? c.args : Json::object());
    Json entry = Json::object();
    entry["id"] = c.id.empty() ? "call_" + std::to_string(i) : c.id;
    entry["type"] = "function";
    entry["function"] = std::move(fn);
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace app::llm
