#include "app/store/asset_groups.hpp"

#include <stdexcept>

#include "app/compat/text.hpp"
#include "app/store/accounts.hpp"
#include "app/store/values.hpp"

namespace app::store::asset_classes {

const std::vector<std::string>& ASSET_CLASSES() {
  static const std::vector<std::string> list = {"Equities", "Bonds",  "Gold & commodities", "Real estate",
                                                "Cash",     "Crypto", "Other"};
  return list;
}

std::string coerce_manual_class(const Json& value) {
  namespace text = app::compat::text;
  std::string wanted = values::truthy(value) ? text::lower(text::strip(values::text_form(value))) : "";
  for (const auto& name : ASSET_CLASSES())
    if (text::lower(name) == wanted) return name;
  return OTHER;
}

}  // namespace app::store::asset_classes

namespace app::store::asset_groups {

std::string default_base(const std::string& kind) {
  if (kind == "manual") return "Other assets";
  if (kind == "market") return "Market-priced";
  throw std::out_of_range(kind);
}

std::string default_name(const std::string& kind) { return default_base(kind) + " 1"; }

std::optional<std::string> clean_name(const Json& raw) {
  if (raw.is_null()) return std::nullopt;
  return clean_account_name(raw);
}

std::string group_of(const Json& asset, const std::string& kind) {
  const Json& raw = values::get(asset, "group");
  if (values::truthy(raw)) {
    try {
      if (auto name = clean_name(raw)) return *name;
    } catch (const std::invalid_argument&) {
    }
  }
  return default_name(kind);
}

std::optional<std::string> stored(const Json& asset, const std::string& kind) {
  std::string g = group_of(asset, kind);
  if (g == default_name(kind)) return std::nullopt;
  return g;
}

std::vector<std::pair<std::string, std::vector<Json>>> by_group(const std::vector<Json>& assets,
                                                                const std::string& kind) {
  std::vector<std::pair<std::string, std::vector<Json>>> out;
  for (const auto& a : assets) {
    std::string g = group_of(a, kind);
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& p) { return p.first == g; });
    if (it == out.end()) {
      out.emplace_back(g, std::vector<Json>{});
      it = std::prev(out.end());
    }
    it->second.push_back(a);
  }
  return out;
}

std::vector<std::string> ordered(const std::vector<Json>& assets, const std::string& kind) {
  std::vector<std::string> out;
  for (const auto& a : assets) {
    std::string g = group_of(a, kind);
    if (std::find(out.begin(), out.end(), g) == out.end()) out.push_back(g);
  }
  return out;
}

std::string label_for(const std::string& name) { return "group:" + name; }

}  // namespace app::store::asset_groups
