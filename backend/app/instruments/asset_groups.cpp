#include "app/instruments/asset_groups.hpp"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>

#include "app/store/accounts.hpp"
#include "app/store/values.hpp"

namespace app::asset_groups {

namespace {

std::string must(const Json& raw) {
  auto name = clean_name(raw);
  if (!name) throw std::invalid_argument(NEEDS_NAME);
  return *name;
}

const Json& member(const Json& obj, const char* key) {
  static const Json none;
  if (!obj.is_object()) return none;
  auto it = obj.find(key);
  return it == obj.end() ? none : *it;
}

}  // namespace

const std::map<std::string, std::string>& DEFAULT_BASE() {
  static const std::map<std::string, std::string> m = {{"manual", "Other assets"}, {"market", "Market-priced"}};
  return m;
}

std::optional<std::string> clean_name(const Json& raw) {
  // Names arrive as text from requests and stored rows; a number is taken by its decimal form,
  // and anything else names no group.
  if (!raw.is_string() && !raw.is_number()) return std::nullopt;
  try {
    return app::store::clean_account_name(raw);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

std::string default_name(const std::string& kind) { return DEFAULT_BASE().at(kind) + " 1"; }

std::string group_of(const Json& asset, const std::string& kind) {
  if (auto name = clean_name(member(asset, "group"))) return *name;
  return default_name(kind);
}

std::optional<std::string> stored(const Json& asset, const std::string& kind) {
  std::string g = group_of(asset, kind);
  if (g == default_name(kind)) return std::nullopt;
  return g;
}

std::string label_for(const std::string& name) { return LABEL_PREFIX + name; }

std::optional<std::string> name_of_label(const std::string& label) {
  const std::string_view prefix = LABEL_PREFIX;
  if (label.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  return label.substr(prefix.size());
}

std::vector<std::string> ordered(const std::vector<Json>& assets, const std::string& kind) {
  std::vector<std::string> out;
  std::unordered_map<std::string, std::size_t> seen;
  for (const auto& a : assets) {
    std::string g = group_of(a, kind);
    if (seen.emplace(g, out.size()).second) out.push_back(std::move(g));
  }
  return out;
}

std::string for_new_asset(const Json& requested, const std::vector<Json>& assets, const std::string& kind) {
  if (auto name = clean_name(requested)) return *name;
  // Without a wish a new asset joins the first group of its kind; only the first asset of a kind
  // starts the default group.
  if (!assets.empty()) return group_of(assets.front(), kind);
  return default_name(kind);
}

std::vector<std::pair<std::string, std::vector<Json>>> by_group(const std::vector<Json>& assets,
                                                                const std::string& kind) {
  std::vector<std::pair<std::string, std::vector<Json>>> out;
  std::unordered_map<std::string, std::size_t> index;
  for (const auto& a : assets) {
    std::string g = group_of(a, kind);
    auto [it, fresh] = index.emplace(g, out.size());
    if (fresh) out.emplace_back(std::move(g), std::vector<Json>{});
    out[it->second].second.push_back(a);
  }
  return out;
}

std::vector<Json> apply_layout(const std::vector<Json>& assets, const std::string& kind, const Json& renames,
                               const Json& assign, const Json& order) {
  std::unordered_map<std::string, std::string> rename_map;
  if (renames.is_object())
    for (auto it = renames.begin(); it != renames.end(); ++it) rename_map[must(it.key())] = must(it.value());

  std::unordered_map<std::string, std::string> assign_map;
  if (assign.is_object())
    for (auto it = assign.begin(); it != assign.end(); ++it) assign_map[it.key()] = must(it.value());

  std::vector<Json> out;
  out.reserve(assets.size());
  for (const auto& a : assets) {
    Json copy = a;
    std::string g = group_of(copy, kind);
    if (auto r = rename_map.find(g); r != rename_map.end()) g = r->second;
    if (copy.is_object() && copy.contains("id")) {
      if (auto s = assign_map.find(app::store::values::text_form(copy["id"])); s != assign_map.end()) g = s->second;
    }
    copy["group"] = g;
    out.push_back(std::move(copy));
  }

  std::unordered_map<std::string, std::size_t> rank;
  if (order.is_array()) {
    std::size_t i = 0;
    for (const auto& entry : order) rank[must(entry)] = i++;
  }
  std::unordered_map<std::string, std::size_t> first_seen;
  for (const auto& a : out) first_seen.emplace(a["group"].get<std::string>(), first_seen.size());
  std::vector<std::pair<std::pair<int, std::size_t>, std::size_t>> keys;
  keys.reserve(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::string g = out[i]["group"].get<std::string>();
    auto r = rank.find(g);
    keys.push_back({r != rank.end() ? std::make_pair(0, r->second) : std::make_pair(1, first_seen.at(g)), i});
  }
  std::stable_sort(keys.begin(), keys.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<Json> sorted;
  sorted.reserve(out.size());
  for (const auto& k : keys) sorted.push_back(std::move(out[k.second]));
  return sorted;
}

}  // namespace app::asset_groups
