#pragma once
// Small readers of provider answers that every call routine shares: a member that is an object
// (an empty object otherwise), a stop reason, and whether a text has a visible character.
#include <optional>
#include <string>
#include <string_view>

#include "app/compat/text.hpp"
#include "app/llm/config.hpp"

namespace app::llm {

inline const Json& object_member(const Json& o, std::string_view key) {
  static const Json empty = Json::object();
  const Json* v = given(o, key);
  return v && v->is_object() ? *v : empty;
}

// The member as text when it is given (a non-text value as its JSON text); nullopt otherwise.
inline std::optional<std::string> stop_of(const Json& o, std::string_view key) {
  const Json* v = given(o, key);
  if (!v) return std::nullopt;
  return v->is_string() ? v->get<std::string>() : json_text(*v);
}

inline bool visible(std::string_view s) { return !app::compat::text::strip_view(s).empty(); }

}  // namespace app::llm
