#pragma once
// Categories of the owner's hand-entered assets, kept in step with the owner's holding categories.
// A manual or market asset carries its category on the asset ("category", at most 48 characters,
// "" for none); holding classification keeps the owner's category map (holding key -> category,
// settings key "holdingCategories"). The holding key of a manual asset is "MANUAL:" + its id, that
// of a market asset its symbol. "Other" is the category of a holding without one: written onto an
// asset it is stored as "".
//
// The add and update routes of manual and market assets call coerce_category while building the
// asset from the request, then, holding the owner's write lock, validate_category, the save of the
// owner's assets of that kind, and publish_category.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace app::asset_categories {

using Json = nlohmann::ordered_json;

inline constexpr std::size_t CATEGORY_MAX = 48;
inline constexpr const char* MANUAL_PREFIX = "MANUAL:";
inline constexpr const char* OTHER = "Other";

// What this module asks of holding classification. Members left empty take the defaults, which
// stand for an owner whose holdings have no market data yet:
//  - load: resolved_categories() overlaid by the text entries of the settings map;
//  - owner_rows: one row per key of the map ({key, symbol (null for "MANUAL:" keys), name});
//  - assignment_error: none (without sectors every category is acceptable);
//  - save: writes the entries into the settings map under the owner's write lock (all of them
//    when `overwrite`, else only keys the map lacks) and returns the map.
struct HoldingClassification {
  std::function<Json()> load;
  std::function<std::vector<Json>(const Json& known)> owner_rows;
  std::function<std::optional<std::string>(const std::vector<Json>& rows, const std::string& key,
                                           const std::string& category, const Json& categories)>
      assignment_error;
  std::function<Json(const Json& values, bool overwrite)> save;
};
void set_holding_classification(HoldingClassification hc);

// "MANUAL:" + id for kind "manual", the symbol for kind "market" (std::out_of_range otherwise).
std::string holding_key(const Json& asset, const std::string& kind);

// Reads "category" of the request body into the asset: null counts as "", white space collapses to
// single spaces. Without the key an asset keeps its category, and one without gets "". Throws
// web::HttpError 400 "Category must be text" or "Category must be at most 48 characters".
void coerce_category(const Json& payload, Json& asset);

// Holding key -> category of all the running owner's manual, then market assets ("Other" for none;
// of several market assets of one symbol the last one wins).
Json resolved_categories();

// Under the running owner's write lock: sets the category ("" for "Other") on every asset with the
// holding key and saves that kind's assets; saves nothing when no asset has the key.
void sync_holding_category(const std::string& key, const std::string& category);

// Throws web::HttpError 422 with holding classification's text when the asset's category is taken
// by holdings of another sector. An empty category (sent as "Other") always passes.
void validate_category(const Json& asset, const std::string& kind);

// After the asset is saved: writes its key -> category ("Other" for none) into the category map and
// gives every asset with that key the category.
void publish_category(const Json& asset, const std::string& kind);

}  // namespace app::asset_categories
