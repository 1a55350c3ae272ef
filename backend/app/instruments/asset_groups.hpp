#pragma once
// Named groups of the owner's hand-entered assets. Manual assets (kind "manual") and market assets
// (kind "market") each sit in groups, and every group is valued and shown as one account whose
// label is "group:" + its name. This module holds the rules: what a group name is (the account-name
// rule), the default group of each kind, the labels, the order of groups (first occurrence in the
// owner's list of assets of the kind: it is stored nowhere else), the group a new asset joins, and
// the layout operation that renames, reassigns and reorders.
//
// Every operation is a pure function of asset records (JSON maps with at least "id" and "group");
// loading and saving them, under the owner's write lock, is the caller's business. Group names
// compare exactly, case included. A kind other than "manual" or "market" has no default group:
// what needs one throws std::out_of_range.
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace app::asset_groups {

using Json = nlohmann::ordered_json;

// "manual" -> "Other assets", "market" -> "Market-priced".
const std::map<std::string, std::string>& DEFAULT_BASE();
inline constexpr const char* LABEL_PREFIX = "group:";
inline constexpr const char* NEEDS_NAME = "A group needs a name";

// The account-name rule over text (a number by its decimal form); none for null, for any other
// kind of value and for a name that cleans to nothing. Never throws.
std::optional<std::string> clean_name(const Json& raw);
// The base name followed by " 1": "Other assets 1", "Market-priced 1".
std::string default_name(const std::string& kind);
// The asset's cleaned "group", or the kind's default group name.
std::string group_of(const Json& asset, const std::string& kind);
// group_of, or none for the default group: what the store keeps in its group_name column.
std::optional<std::string> stored(const Json& asset, const std::string& kind);
// "group:" + name (not cleaned again).
std::string label_for(const std::string& name);
// The text after "group:" (exact, case-sensitive; may be empty), or none for any other label.
std::optional<std::string> name_of_label(const std::string& label);
// The distinct groups in order of first occurrence.
std::vector<std::string> ordered(const std::vector<Json>& assets, const std::string& kind);
// The requested group when it cleans to a name; else the first existing group; else the default.
std::string for_new_asset(const Json& requested, const std::vector<Json>& assets, const std::string& kind);
// (group, its assets) per group, groups in `ordered` order, assets in input order.
std::vector<std::pair<std::string, std::vector<Json>>> by_group(const std::vector<Json>& assets,
                                                                const std::string& kind);

// The owner's new list of assets of the kind: copies of `assets`, each with "group" set, after
//  - `renames` (object old name -> new name): an asset of the old group moves to the new one;
//    renames do not chain and renaming onto an existing name merges the groups;
//  - `assign` (object asset id -> group): the asset joins that group, renames aside;
//  - `order` (array of group names): the named groups first, in that order (a repeated name
//    counts at its last place), then the others in their order of first occurrence.
// Null or empty arguments count as empty. Any name that cleans to nothing fails the whole call with
// std::invalid_argument(NEEDS_NAME) before anything is returned; the input is never changed.
std::vector<Json> apply_layout(const std::vector<Json>& assets, const std::string& kind,
                               const Json& renames = Json(), const Json& assign = Json(),
                               const Json& order = Json());

}  // namespace app::asset_groups
