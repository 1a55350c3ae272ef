#include "app/instruments/asset_categories.hpp"

#include <mutex>
#include <stdexcept>

#include "app/compat/text.hpp"
#include "app/store/assets.hpp"
#include "app/store/owner.hpp"
#include "app/store/settings.hpp"
#include "app/store/values.hpp"
#include "app/web/http.hpp"

namespace app::asset_categories {

namespace {

namespace text = app::compat::text;
namespace values = app::store::values;

constexpr const char* SETTINGS_KEY = "holdingCategories";

bool is_manual_key(const std::string& key) { return key.rfind(MANUAL_PREFIX, 0) == 0; }

std::string collapse(const std::string& s) {
  std::string out;
  for (const auto& word : text::split(s)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

const Json& required(const Json& asset, const char* key) {
  if (!asset.is_object() || !asset.contains(key) || asset[key].is_null())
    throw std::out_of_range(std::string("asset record lacks ") + key);
  return asset[key];
}

std::string category_or_other(const Json& asset) {
  const Json& c = values::get(asset, "category");
  return values::truthy(c) ? values::text_form(c) : OTHER;
}

Json default_load() {
  Json map = resolved_categories();
  const Json doc = app::store::load_settings();
  const Json& saved = values::get(doc, SETTINGS_KEY);
  if (saved.is_object()) {
    for (auto it = saved.begin(); it != saved.end(); ++it) {
      if (it.key().empty() || !it.value().is_string()) continue;
      std::string v = collapse(it.value().get<std::string>());
      if (text::length(v) > CATEGORY_MAX) continue;
      map[it.key()] = v.empty() ? OTHER : v;
    }
  }
  return map;
}

std::vector<Json> default_owner_rows(const Json& known) {
  std::vector<Json> rows;
  if (!known.is_object()) return rows;
  for (auto it = known.begin(); it != known.end(); ++it) {
    Json row = Json::object();
    row["key"] = it.key();
    row["symbol"] = is_manual_key(it.key()) ? Json() : Json(it.key());
    row["name"] = it.key();
    rows.push_back(std::move(row));
  }
  return rows;
}

Json default_save(const Json& entries, bool overwrite) {
  Json result;
  app::store::update_settings([&](Json& doc) {
    Json map = values::get(doc, SETTINGS_KEY).is_object() ? doc[SETTINGS_KEY] : Json::object();
    if (entries.is_object())
      for (auto it = entries.begin(); it != entries.end(); ++it)
        if (overwrite || !map.contains(it.key())) map[it.key()] = it.value();
    doc[SETTINGS_KEY] = map;
    result = std::move(map);
  });
  return result;
}

HoldingClassification with_defaults(HoldingClassification hc) {
  if (!hc.load) hc.load = default_load;
  if (!hc.owner_rows) hc.owner_rows = default_owner_rows;
  if (!hc.assignment_error)
    hc.assignment_error = [](const std::vector<Json>&, const std::string&, const std::string&, const Json&) {
      return std::optional<std::string>();
    };
  if (!hc.save) hc.save = default_save;
  return hc;
}

std::mutex g_lock;
std::shared_ptr<const HoldingClassification> g_hc;

std::shared_ptr<const HoldingClassification> classification() {
  std::lock_guard lk(g_lock);
  if (!g_hc) g_hc = std::make_shared<const HoldingClassification>(with_defaults({}));
  return g_hc;
}

// The key a holding row stands under: its key, else its symbol, else its name.
std::string row_key(const Json& row) {
  for (const char* k : {"key", "symbol", "name"}) {
    const Json& v = values::get(row, k);
    if (values::truthy(v)) return values::text_form(v);
  }
  return "";
}

void sync_locked(const std::string& key, const std::string& category) {
  const bool manual = is_manual_key(key);
  // Stored categories, not the owner's overrides: only the matching assets change.
  std::vector<Json> assets =
      manual ? app::store::load_manual_assets(false) : app::store::load_market_assets(false);
  const std::string value = category == OTHER ? "" : category;
  bool matched = false;
  for (auto& a : assets) {
    const Json& id = values::get(a, manual ? "id" : "symbol");
    if (!id.is_string()) continue;
    const std::string k = manual ? MANUAL_PREFIX + id.get<std::string>() : id.get<std::string>();
    if (k != key) continue;
    a["category"] = value;
    matched = true;
  }
  if (!matched) return;
  if (manual)
    app::store::save_manual_assets(assets);
  else
    app::store::save_market_assets(assets);
}

}  // namespace

void set_holding_classification(HoldingClassification hc) {
  auto p = std::make_shared<const HoldingClassification>(with_defaults(std::move(hc)));
  std::lock_guard lk(g_lock);
  g_hc = std::move(p);
}

std::string holding_key(const Json& asset, const std::string& kind) {
  if (kind == "manual") return MANUAL_PREFIX + values::text_form(required(asset, "id"));
  if (kind == "market") return values::text_form(required(asset, "symbol"));
  throw std::out_of_range("asset kind " + kind);
}

void coerce_category(const Json& payload, Json& asset) {
  if (payload.is_object() && payload.contains("category")) {
    const Json& raw = payload["category"];
    if (!raw.is_null() && !raw.is_string()) throw app::web::HttpError(400, "Category must be text");
    std::string cat = raw.is_null() ? "" : collapse(raw.get<std::string>());
    if (text::length(cat) > CATEGORY_MAX) throw app::web::HttpError(400, "Category must be at most 48 characters");
    asset["category"] = std::move(cat);
  }
  if (!asset.contains("category") || asset["category"].is_null()) asset["category"] = "";
}

Json resolved_categories() {
  Json out = Json::object();
  for (const auto& a : app::store::load_manual_assets(false))
    out[MANUAL_PREFIX + values::text_form(values::get(a, "id"))] = category_or_other(a);
  for (const auto& a : app::store::load_market_assets(false))
    out[values::text_form(values::get(a, "symbol"))] = category_or_other(a);
  return out;
}

void sync_holding_category(const std::string& key, const std::string& category) {
  app::store::owner_mutation(sync_locked)(key, category);
}

void validate_category(const Json& asset, const std::string& kind) {
  const auto hc = classification();
  const std::string key = holding_key(asset, kind);
  const Json categories = hc->load();
  std::vector<Json> rows;
  for (auto& row : hc->owner_rows(categories))
    if (row_key(row) != key) rows.push_back(std::move(row));
  Json check = Json::object();
  check["key"] = key;
  const Json& symbol = values::get(asset, "symbol");
  check["symbol"] = values::truthy(symbol) ? symbol : Json();
  check["name"] = values::get(asset, "name");
  check["manual"] = kind == "manual";
  rows.push_back(std::move(check));
  if (auto error = hc->assignment_error(rows, key, category_or_other(asset), categories))
    throw app::web::HttpError(422, *error);
}

void publish_category(const Json& asset, const std::string& kind) {
  const std::string key = holding_key(asset, kind);
  const std::string category = category_or_other(asset);
  Json entry = Json::object();
  entry[key] = category;
  classification()->save(entry, true);
  sync_holding_category(key, category);
}

}  // namespace app::asset_categories
