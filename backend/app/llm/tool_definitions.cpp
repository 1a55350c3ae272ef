#include "app/llm/tool_definitions.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <stdexcept>

#include "app/llm/wire_extras.hpp"

namespace app::llm {

namespace {

std::mutex registry_mu;
CapabilityLookup registry;

bool stripped(const std::string& name) {
  const auto& strip = TOOL_SCHEMA_STRIP();
  return std::find(strip.begin(), strip.end(), name) != strip.end();
}

bool strict_keyword(const std::string& key) {
  return std::find(_STRICT_KEYWORDS.begin(), _STRICT_KEYWORDS.end(), key) != _STRICT_KEYWORDS.end();
}

Json clean_list(const Json& list) {
  Json out = Json::array();
  for (const auto& item : list) out.push_back(item.is_object() ? _tool_schema(item) : item);
  return out;
}

const Json& parameters_of(const Json& tool) {
  static const Json empty = Json::object();
  const Json* schema = given(tool, "inputSchema");
  return schema ? *schema : empty;
}

std::string description_of(const Json& tool) {
  const Json* d = given(tool, "description");
  if (!d) return "";
  return d->is_string() ? d->get<std::string>() : json_text(*d);
}

std::string name_of(const Json& tool) {
  if (!tool.is_object() || !tool.contains("name")) throw std::invalid_argument("a tool specification without 'name'");
  const Json& n = tool["name"];
  return n.is_string() ? n.get<std::string>() : json_text(n);
}

}  // namespace

void install_capability_registry(CapabilityLookup lookup) {
  std::lock_guard lk(registry_mu);
  registry = std::move(lookup);
}

std::vector<std::string> _tool_schema_strip() {
  std::vector<std::string> extras;
  for (auto it = WIRE_EXTRAS().begin(); it != WIRE_EXTRAS().end(); ++it) extras.push_back(it.key());
  std::sort(extras.begin(), extras.end());
  std::vector<std::string> out = {"dashboardId"};
  out.insert(out.end(), extras.begin(), extras.end());
  return out;
}

const std::vector<std::string>& TOOL_SCHEMA_STRIP() {
  static const std::vector<std::string> strip = _tool_schema_strip();
  return strip;
}

Json tool_specs_from_registry(const std::vector<std::string>& names) {
  CapabilityLookup lookup;
  {
    std::lock_guard lk(registry_mu);
    lookup = registry;
  }
  Json out = Json::array();
  std::set<std::string> seen;
  for (const auto& name : names) {
    if (seen.count(name)) continue;
    std::optional<Json> entry = lookup ? lookup(name) : std::nullopt;
    if (!entry) continue;
    seen.insert(name);
    if (!entry->contains("description")) throw std::invalid_argument("capability '" + name + "' has no description");
    Json tool = Json::object();
    tool["name"] = name;
    tool["description"] = (*entry)["description"];
    const Json* schema = given(*entry, "inputSchema");
    tool["inputSchema"] = _tool_schema(schema ? *schema : Json::object());
    out.push_back(std::move(tool));
  }
  return out;
}

Json _tool_schema(const Json& schema) {
  if (!schema.is_object()) return schema;
  Json node = Json::object();
  for (auto it = schema.begin(); it != schema.end(); ++it) {
    std::string key = it.key() == "oneOf" ? "anyOf" : it.key();
    const Json& value = it.value();
    if (key == "properties" && value.is_object()) {
      Json props = Json::object();
      for (auto p = value.begin(); p != value.end(); ++p)
        if (!stripped(p.key())) props[p.key()] = _tool_schema(p.value());
      node[key] = std::move(props);
    } else if (key == "required" && value.is_array()) {
      Json req = Json::array();
      for (const auto& r : value)
        if (!(r.is_string() && stripped(r.get<std::string>()))) req.push_back(r);
      node[key] = std::move(req);
    } else if (value.is_object()) {
      node[key] = _tool_schema(value);
    } else if (value.is_array()) {
      node[key] = clean_list(value);
    } else {
      node[key] = value;
    }
  }
  const bool is_object_type = node.contains("type") && node["type"] == "object";
  if (is_object_type || node.contains("properties")) {
    node["additionalProperties"] = false;
    if (!node.contains("properties")) node["properties"] = Json::object();
    if (!node.contains("required")) node["required"] = Json::array();
  }
  return node;
}

bool _strict_ok(const Json& schema) {
  if (!schema.is_object()) return false;
  for (auto it = schema.begin(); it != schema.end(); ++it) {
    const std::string& key = it.key();
    const Json& value = it.value();
    if (!strict_keyword(key)) return false;
    if (key == "properties" && value.is_object()) {
      for (const auto& p : value)
        if (!_strict_ok(p)) return false;
    } else if (key == "items") {
      if (!_strict_ok(value)) return false;
    } else if (key == "$defs") {
      if (!value.is_object()) return false;
      for (const auto& d : value)
        if (!_strict_ok(d)) return false;
    } else if (key == "anyOf" && value.is_array()) {
      for (const auto& a : value)
        if (!_strict_ok(a)) return false;
    }
  }
  const bool is_object_type = schema.contains("type") && schema["type"] == "object";
  if (is_object_type || schema.contains("properties")) {
    auto ap = schema.find("additionalProperties");
    if (ap == schema.end() || !ap->is_boolean() || ap->get<bool>()) return false;
    std::set<std::string> props, required;
    if (auto p = schema.find("properties"); p != schema.end() && p->is_object())
      for (auto i = p->begin(); i != p->end(); ++i) props.insert(i.key());
    if (auto r = schema.find("required"); r != schema.end() && r->is_array())
      for (const auto& name : *r) required.insert(name.is_string() ? name.get<std::string>() : json_text(name));
    if (props != required) return false;
  }
  return true;
}

Json _tools_openai(const Json& tools) {
  Json out = Json::array();
  if (!tools.is_array()) return out;
  for (const auto& tool : tools) {
    Json fn = Json::object();
    fn["name"] = name_of(tool);
    fn["description"] = description_of(tool);
    fn["parameters"] = parameters_of(tool);
    if (_strict_ok(fn["parameters"])) fn["strict"] = true;
    Json t = Json::object();
    t["type"] = "function";
    t["function"] = std::move(fn);
    out.push_back(std::move(t));
  }
  return out;
}

Json _tools_responses(const Json& tools) {
  Json out = Json::array();
  if (!tools.is_array()) return out;
  for (const auto& tool : tools) {
    Json t = Json::object();
    t["type"] = "function";
    t["name"] = name_of(tool);
    t["description"] = description_of(tool);
    t["parameters"] = parameters_of(tool);
    t["strict"] = _strict_ok(t["parameters"]);
    out.push_back(std::move(t));
  }
  return out;
}

Json _tools_anthropic(const Json& tools) {
  Json out = Json::array();
  if (!tools.is_array()) return out;
  for (const auto& tool : tools) {
    Json t = Json::object();
    t["name"] = name_of(tool);
    t["description"] = description_of(tool);
    const Json* schema = given(tool, "inputSchema");
    t["input_schema"] = schema ? *schema : Json{{"type", "object"}, {"properties", Json::object()}};
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace app::llm
