#include "app/web/schema.hpp"

namespace app::web::schema {

ordered_json string(std::optional<std::string> fallback) {
  ordered_json s{{"type", "string"}};
  if (fallback) s["default"] = *fallback;
  return s;
}

ordered_json one_of(const std::vector<std::string>& values, std::optional<std::string> fallback) {
  ordered_json s{{"type", "string"}, {"enum", values}};
  if (fallback) s["default"] = *fallback;
  return s;
}

ordered_json date() { return ordered_json{{"type", "string"}, {"format", "date"}}; }

ordered_json integer(std::optional<std::int64_t> minimum, std::optional<std::int64_t> maximum,
                     std::optional<std::int64_t> fallback) {
  ordered_json s{{"type", "integer"}};
  if (minimum) s["minimum"] = *minimum;
  if (maximum) s["maximum"] = *maximum;
  if (fallback) s["default"] = *fallback;
  return s;
}

ordered_json number(std::optional<double> minimum, std::optional<double> maximum, std::optional<double> fallback) {
  ordered_json s{{"type", "number"}};
  if (minimum) s["minimum"] = *minimum;
  if (maximum) s["maximum"] = *maximum;
  if (fallback) s["default"] = *fallback;
  return s;
}

ordered_json boolean(std::optional<bool> fallback) {
  ordered_json s{{"type", "boolean"}};
  if (fallback) s["default"] = *fallback;
  return s;
}

ordered_json array(ordered_json items, std::optional<std::int64_t> min_items, std::optional<std::int64_t> max_items) {
  ordered_json s{{"type", "array"}, {"items", std::move(items)}};
  if (min_items) s["minItems"] = *min_items;
  if (max_items) s["maxItems"] = *max_items;
  return s;
}

ordered_json object(const Properties& properties, const std::vector<std::string>& required, bool closed) {
  ordered_json props = ordered_json::object();
  for (const auto& [name, s] : properties) props[name] = s;
  ordered_json s{{"type", "object"}, {"properties", std::move(props)}};
  if (!required.empty()) s["required"] = required;
  if (closed) s["additionalProperties"] = false;
  return s;
}

ordered_json map_of(ordered_json values) {
  return ordered_json{{"type", "object"}, {"additionalProperties", std::move(values)}};
}

ordered_json any() { return ordered_json::object(); }

ordered_json nullable(ordered_json s) {
  return ordered_json{{"anyOf", ordered_json::array({std::move(s), ordered_json{{"type", "null"}}})}};
}

ordered_json described(ordered_json s, const std::string& text) {
  s["description"] = text;
  return s;
}

}  // namespace app::web::schema
