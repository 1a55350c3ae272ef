#pragma once
// Tool specifications and strict schemas. The assistant's tools reach every provider through one
// neutral list ({"name", "description", "inputSchema"}) built from the capability registry, with
// each schema cleaned for a model (wire-only arguments stripped, "oneOf" read as "anyOf", objects
// closed), and rendered in the three tool formats the gateway sends: chat completions (strict only
// where the schema qualifies), the Responses API and Anthropic Messages.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/llm/config.hpp"

namespace app::llm {

// The capability registry as the gateway reads it: an entry ({"description", "inputSchema"}) by
// name, nullopt when there is none. The capability registry installs its lookup; until then it is
// empty.
using CapabilityLookup = std::function<std::optional<Json>(const std::string& name)>;
void install_capability_registry(CapabilityLookup lookup);

// "dashboardId", then the wire extras' names in sorted order.
const std::vector<std::string>& TOOL_SCHEMA_STRIP();
std::vector<std::string> _tool_schema_strip();
inline constexpr std::array<std::string_view, 20> _STRICT_KEYWORDS = {
    "$defs",   "$ref",     "additionalProperties", "anyOf",      "description", "enum",    "exclusiveMaximum",
    "exclusiveMinimum", "format", "items", "maxItems", "maximum", "minItems", "minimum", "multipleOf",
    "pattern", "properties", "required", "title", "type"};

Json tool_specs_from_registry(const std::vector<std::string>& names);
Json _tool_schema(const Json& schema);
bool _strict_ok(const Json& schema);
Json _tools_openai(const Json& tools);
Json _tools_responses(const Json& tools);
Json _tools_anthropic(const Json& tools);

}  // namespace app::llm
