#include "app/store/assets.hpp"

#include <stdexcept>

#include "app/db/db.hpp"
#include "app/models/assets.hpp"
#include "app/models/record.hpp"
#include "app/instruments/asset_classes.hpp"
#include "app/instruments/asset_groups.hpp"
#include "app/store/owner.hpp"
#include "app/store/settings.hpp"
#include "app/store/values.hpp"

namespace app::store {

namespace {

Json categories_map(bool overrides) {
  if (!overrides) return Json::object();
  const Json doc = load_settings();
  return values::object_or_empty(doc, "holdingCategories");
}

Json category_of(bool overrides, const Json& categories, const std::string& key,
                 const std::optional<std::string>& saved) {
  Json saved_json = saved ? Json(*saved) : Json();
  if (overrides) return _asset_category(categories, key, saved_json);
  return saved && !saved->empty() ? *saved : std::string();
}

Json stored_group(const std::optional<std::string>& group_name, const std::string& kind) {
  Json probe = Json::object();
  probe["group"] = group_name ? Json(*group_name) : Json();
  return app::asset_groups::group_of(probe, kind);
}

const Json& required(const Json& rec, const char* key) {
  if (!rec.is_object() || !rec.contains(key)) throw std::out_of_range(std::string("asset record lacks ") + key);
  return rec[key];
}

double number(const Json& v, const char* key) {
  if (!v.is_string() && !v.is_number() && !v.is_boolean())
    throw std::invalid_argument(std::string("asset ") + key + " is not a number");
  auto d = values::as_double(v);
  if (!d) throw std::invalid_argument(std::string("asset ") + key + " is not a number");
  return *d;
}

std::string asset_id(const Json& rec) {
  const Json& v = values::get(rec, "id");
  return values::truthy(v) ? values::text_form(v) : values::new_short_id();
}

bool enabled_of(const Json& rec) { return !rec.contains("enabled") || values::truthy(rec["enabled"]); }

std::optional<std::string> category_column(const Json& rec) {
  const Json& v = values::get(rec, "category");
  if (v.is_null()) return std::nullopt;
  return values::text_form(v);
}

std::string text_or(const Json& rec, const char* key, const std::string& fallback) {
  const Json& v = values::get(rec, key);
  return values::truthy(v) ? values::text_form(v) : fallback;
}

}  // namespace

std::string _asset_category(const Json& categories, const std::string& key, const Json& saved) {
  Json value = saved;
  if (categories.is_object()) {
    auto it = categories.find(key);
    if (it != categories.end()) value = *it;
  }
  if (!values::truthy(value) || (value.is_string() && value.get<std::string>() == "Other")) return "";
  return values::text_form(value);
}

std::vector<Json> load_manual_assets(bool category_overrides) {
  const std::string sid = _owner_sid();
  auto rows = app::db::with_session([&](app::db::Session& s) {
    return app::models::select<app::models::ManualAsset>(s, "WHERE owner_sid = ? ORDER BY id", {sid});
  });
  const Json cats = rows.empty() ? Json::object() : categories_map(category_overrides);
  std::vector<Json> out;
  for (const auto& r : rows) {
    Json a = Json::object();
    a["id"] = r.asset_id;
    a["name"] = r.name;
    a["date"] = r.date;
    a["category"] = category_of(category_overrides, cats, "MANUAL:" + r.asset_id, r.category);
    a["price"] = r.price;
    a["currency"] = r.currency;
    a["apy"] = r.apy;
    a["assetClass"] = app::asset_classes::coerce_manual_class(r.asset_class ? Json(*r.asset_class) : Json());
    a["enabled"] = r.enabled;
    a["group"] = stored_group(r.group_name, "manual");
    out.push_back(std::move(a));
  }
  return out;
}

std::vector<Json> load_market_assets(bool category_overrides) {
  const std::string sid = _owner_sid();
  auto rows = app::db::with_session([&](app::db::Session& s) {
    return app::models::select<app::models::MarketAsset>(s, "WHERE owner_sid = ? ORDER BY id", {sid});
  });
  const Json cats = rows.empty() ? Json::object() : categories_map(category_overrides);
  std::vector<Json> out;
  for (const auto& r : rows) {
    Json a = Json::object();
    a["id"] = r.asset_id;
    a["symbol"] = r.symbol;
    a["name"] = r.name;
    a["category"] = category_of(category_overrides, cats, r.symbol, r.category);
    a["quantity"] = r.quantity;
    a["date"] = r.date;
    a["price"] = r.price;
    a["currency"] = r.currency;
    a["enabled"] = r.enabled;
    a["priceAuto"] = r.price_auto ? Json(*r.price_auto) : Json();
    a["group"] = stored_group(r.group_name, "market");
    out.push_back(std::move(a));
  }
  return out;
}

void save_manual_assets(const std::vector<Json>& assets) {
  sources_write_lock hold;
  const std::string sid = _owner_sid();
  std::vector<app::models::ManualAsset> rows;
  for (const auto& rec : assets) {
    app::models::ManualAsset r;
    r.owner_sid = sid;
    r.asset_id = asset_id(rec);
    // The name column takes no null: a record whose name is null is refused like one without it.
    const Json& name = required(rec, "name");
    if (name.is_null()) throw std::invalid_argument("asset name is null");
    r.name = values::text_form(name);
    r.date = values::text_form(required(rec, "date"));
    r.price = number(required(rec, "price"), "price");
    r.currency = text_or(rec, "currency", "EUR");
    const Json& apy = values::get(rec, "apy");
    r.apy = values::truthy(apy) ? number(apy, "apy") : 0.0;
    r.asset_class = app::asset_classes::coerce_manual_class(values::get(rec, "assetClass"));
    r.enabled = enabled_of(rec);
    r.group_name = app::asset_groups::stored(rec, "manual");
    r.category = category_column(rec);
    rows.push_back(std::move(r));
  }
  app::db::with_write_session([&](app::db::Session& s) {
    s.exec("DELETE FROM manual_assets WHERE owner_sid = ?", {sid});
    app::models::insert_many(s, rows);
  });
}

void save_market_assets(const std::vector<Json>& assets) {
  sources_write_lock hold;
  const std::string sid = _owner_sid();
  std::vector<app::models::MarketAsset> rows;
  for (const auto& rec : assets) {
    app::models::MarketAsset r;
    r.owner_sid = sid;
    r.asset_id = asset_id(rec);
    r.symbol = values::text_form(required(rec, "symbol"));
    r.name = text_or(rec, "name", r.symbol);
    r.quantity = number(required(rec, "quantity"), "quantity");
    r.date = values::text_form(required(rec, "date"));
    r.price = number(required(rec, "price"), "price");
    r.currency = text_or(rec, "currency", "USD");
    r.enabled = enabled_of(rec);
    const Json& pa = values::get(rec, "priceAuto");
    if (!pa.is_null()) r.price_auto = values::truthy(pa);
    r.group_name = app::asset_groups::stored(rec, "market");
    r.category = category_column(rec);
    rows.push_back(std::move(r));
  }
  app::db::with_write_session([&](app::db::Session& s) {
    s.exec("DELETE FROM market_assets WHERE owner_sid = ?", {sid});
    app::models::insert_many(s, rows);
  });
}

}  // namespace app::store
