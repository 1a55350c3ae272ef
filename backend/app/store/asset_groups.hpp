#pragma once
// Asset classes and asset groups of hand-entered assets, as the store needs them for the manual
// and market asset records, their synthetic sources and their account names. The subsystem that
// classifies instruments owns this vocabulary; it lives here until that subsystem's module takes
// it over with the same names.
#include <string>
#include <utility>
#include <vector>

#include "app/store/foundation.hpp"

namespace app::store::asset_classes {

// "Equities", "Bonds", "Gold & commodities", "Real estate", "Cash", "Crypto", "Other".
const std::vector<std::string>& ASSET_CLASSES();
inline constexpr const char* OTHER = "Other";

// The canonical class whose lower-cased name equals the value's trimmed, lower-cased text form
// (empty values count as ""), else "Other".
std::string coerce_manual_class(const Json& value);

}  // namespace app::store::asset_classes

namespace app::store::asset_groups {

// Base name of a kind's default group: "manual" -> "Other assets", "market" -> "Market-priced".
std::string default_base(const std::string& kind);  // throws std::out_of_range for another kind
// The base name followed by " 1".
std::string default_name(const std::string& kind);
// The account-name cleaning of `raw` (throws as it does); nullopt for null.
std::optional<std::string> clean_name(const Json& raw);
// The cleaned `group` of the record, or default_name(kind) when absent, empty or refused.
std::string group_of(const Json& asset, const std::string& kind);
// group_of, or nullopt when that is the default group: what the group_name column keeps.
std::optional<std::string> stored(const Json& asset, const std::string& kind);
// (group name, its assets) per group, groups in order of first appearance.
std::vector<std::pair<std::string, std::vector<Json>>> by_group(const std::vector<Json>& assets,
                                                                const std::string& kind);
// The distinct group names in order of first appearance.
std::vector<std::string> ordered(const std::vector<Json>& assets, const std::string& kind);
// "group:" + name: the label of the synthetic source of that group.
std::string label_for(const std::string& name);

}  // namespace app::store::asset_groups
