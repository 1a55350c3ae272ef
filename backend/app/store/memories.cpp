#include "app/store/memories.hpp"

#include <algorithm>
#include <cmath>

#include "app/compat/text.hpp"
#include "app/store/notes.hpp"
#include "app/store/settings.hpp"
#include "app/store/values.hpp"

namespace app::store {

namespace text = app::compat::text;

Json _clamped_memories(const Json& memories) {
  const std::string now = _note_now();
  std::vector<Json> out;
  if (memories.is_array()) {
    for (const auto& item : memories) {
      if (!item.is_object()) continue;
      std::string body(text::prefix(text::strip(detail::truthy_text(item, "text").value_or("")), MEMORY_TEXT_MAX));
      if (body.empty()) continue;
      Json accounts = Json::array();
      const Json& acc = values::get(item, "accounts");
      if (acc.is_array()) {
        for (const auto& a : acc) {
          std::string label = text::strip(values::text_form(a));
          if (label.empty()) continue;
          accounts.push_back(std::string(text::prefix(label, _MEMORY_ACCOUNT_LABEL_MAX)));
          if (accounts.size() == _MEMORY_ACCOUNTS_MAX) break;
        }
      }
      Json total;
      if (item.contains("totalValue")) {
        auto v = values::as_double(item["totalValue"]);
        if (v && std::isfinite(*v)) total = values::round2(*v);
      }
      std::string cur(text::prefix(text::strip(detail::truthy_text(item, "currency").value_or("")), 8));
      Json rec = Json::object();
      rec["id"] = detail::truthy_text(item, "id").value_or(values::new_short_id());
      rec["ts"] = detail::truthy_text(item, "ts").value_or(now);
      rec["text"] = body;
      rec["accounts"] = std::move(accounts);
      rec["totalValue"] = total;
      rec["currency"] = cur.empty() ? Json() : Json(cur);
      out.push_back(std::move(rec));
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const Json& a, const Json& b) {
    return a["ts"].get<std::string>() > b["ts"].get<std::string>();
  });
  if (out.size() > MEMORIES_MAX) out.resize(MEMORIES_MAX);
  return Json(out);
}

std::vector<Json> load_memories() {
  const Json doc = load_settings();
  Json list = _clamped_memories(values::get(doc, "assistantMemories"));
  return std::vector<Json>(list.begin(), list.end());
}

void save_memories(const Json& memories) {
  Json clamped = _clamped_memories(memories);
  update_settings([&](Json& doc) { doc["assistantMemories"] = clamped; });
}

bool assistant_memory_enabled() {
  const Json doc = load_settings();
  return !doc.contains("assistantMemoryEnabled") || values::truthy(doc["assistantMemoryEnabled"]);
}

}  // namespace app::store
