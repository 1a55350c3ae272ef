#pragma once
// The three request bodies of browser recovery, read the way the portable snapshot's input
// records are: unknown fields are refused, every number must be finite, texts keep to their
// lengths and patterns. A body that breaks a rule is refused with 422 and the list of every issue
// found (web::ValidationError) before any handler runs; the asset body then runs its after-check
// `valid_saved_asset`, whose refusal is one more 422 issue.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace app::routers::guest_restore {

using Json = nlohmann::ordered_json;

inline constexpr std::size_t RESTORE_SETTINGS_MAX_VALUES = 100;

struct RestoreSettings {
  std::string request_id;  // 16 to 100 of [A-Za-z0-9_-]
  Json values;             // object, at most 100 entries
};

struct RestoreSource {
  std::string identity;    // 64 lower-case hex digits
  std::string request_id;
  std::string label;       // 1 to 500 characters
  bool enabled = true;
  std::optional<std::string> currency;  // at most 16 characters
};

struct RestoreAsset {
  std::string kind;  // "manual" or "market"
  // "ManualInput" or "MarketInput": the first snapshot record type the asset validated as.
  std::string type;
  // The record serialised: every field of its type, defaults filled in, "group_name" and
  // "category" left out when null.
  Json asset;
};

RestoreSettings parse_restore_settings(const Json& body);
RestoreSource parse_restore_source(const Json& body);
// Field rules, then valid_saved_asset (its refusal reported as a value error of the body).
RestoreAsset parse_restore_asset(const Json& body);

// The stricter checks of a saved asset, in order; throws std::invalid_argument with the user's
// text ("Asset fields do not match the restore kind", "Acquisition date cannot be in the future",
// "Invalid acquisition price or currency", "Invalid market position", "Invalid APY", "Unknown
// asset class", or the date reader's own message).
void valid_saved_asset(const RestoreAsset& a);

// The JSON Schemas of the three bodies, as the API description shows them.
Json restore_settings_schema();
Json restore_source_schema();
Json restore_asset_schema();

}  // namespace app::routers::guest_restore
