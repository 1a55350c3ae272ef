#include "app/llm/listings.hpp"

#include <algorithm>

#include "app/llm/probe.hpp"

namespace app::llm {

namespace {

// The reply's list member, or nullopt when the reply is no object or the member no list.
std::optional<std::vector<const Json*>> entries(const JsonPtr& reply, std::string_view member) {
  if (!reply || !reply->is_object()) return std::nullopt;
  std::vector<const Json*> out;
  auto it = reply->find(member);
  if (it == reply->end() || it->is_null()) return out;
  if (!it->is_array()) return std::nullopt;
  for (const auto& e : *it)
    if (e.is_object()) out.push_back(&e);
  return out;
}

std::string id_text(const Json& entry, std::string_view key) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

std::optional<std::vector<std::string>> _ollama_models() {
  auto list = entries(_probe_json(_ollama_url() + "/api/tags"), "models");
  if (!list) return std::nullopt;
  std::vector<std::string> ids;
  for (const Json* e : *list)
    if (auto name = id_text(*e, "name"); !name.empty()) ids.push_back(std::move(name));
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::optional<std::vector<std::string>> _lmstudio_models() {
  const std::string base = _lmstudio_url();
  std::vector<std::string> ids;
  if (auto list = entries(_probe_json(base + "/api/v0/models"), "data")) {
    for (const Json* e : *list) {
      std::string id = id_text(*e, "id");
      if (id.empty() || id_text(*e, "state") != "loaded") continue;
      std::string type = e->contains("type") ? id_text(*e, "type") : "llm";
      if (type != "llm" && type != "vlm") continue;
      ids.push_back(std::move(id));
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  auto list = entries(_probe_json(base + "/v1/models"), "data");
  if (!list) return std::nullopt;
  for (const Json* e : *list)
    if (auto id = id_text(*e, "id"); !id.empty()) ids.push_back(std::move(id));
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace app::llm
