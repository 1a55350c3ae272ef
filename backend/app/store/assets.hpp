#pragma once
// The owner's hand-entered assets: manual assets (valued by hand) and market assets (quoted
// listings entered by hand), each kind in its own table, crossing the store's boundary as JSON
// records with camelCase keys in a fixed order. A save replaces the owner's whole list of a kind
// in one transaction under the owner's write lock; the loaders take no lock. The owner's holding
// categories override the category stored on an asset.
#include <string>
#include <vector>

#include "app/store/foundation.hpp"

namespace app::store {

// Keys: id, name, date, category, price, currency, apy, assetClass, enabled, group.
std::vector<Json> load_manual_assets(bool category_overrides = true);
// Keys: id, symbol, name, category, quantity, date, price, currency, enabled, priceAuto, group.
std::vector<Json> load_market_assets(bool category_overrides = true);

// Replace all of the running owner's assets of the kind. A record without a required key, or with
// a number that does not convert, raises (std::out_of_range / std::invalid_argument) and nothing
// changes.
void save_manual_assets(const std::vector<Json>& assets);
void save_market_assets(const std::vector<Json>& assets);

// The category rule: an entry of `categories` under `key` wins over `saved`; empty values and
// "Other" give "".
std::string _asset_category(const Json& categories, const std::string& key, const Json& saved);

}  // namespace app::store
