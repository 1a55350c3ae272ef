#pragma once
// The two wire-only tool arguments the MCP endpoint adds (as copies) to the "properties" of every
// tool schema it publishes. One constant for both sides: the MCP endpoint adds them, and the
// language-model gateway strips their names before a schema reaches a model.
#include <nlohmann/json.hpp>

namespace app::llm {

inline const nlohmann::ordered_json& WIRE_EXTRAS() {
  static const nlohmann::ordered_json extras = {
      {"idempotencyKey", {{"type", "string"}, {"minLength", 1}, {"maxLength", 128}}},
      {"expectedRevision", {{"type", "integer"}, {"minimum", 0}}},
  };
  return extras;
}

}  // namespace app::llm
