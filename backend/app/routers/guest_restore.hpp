#pragma once
// Browser recovery of a guest's data on the hosted server: the restore scope that ties a recovery
// to one owner (and the layer that refuses a recovery request meant for another owner), the
// identity of a stored source (a digest of its row and exact content, so the browser can tell
// whether the source it saved is still the one stored), and putting back a source's enabled flag,
// the owner's settings and one hand-entered asset at a time from the browser's backup.
//
// The POST routes refuse a signed-in account and are idempotent: an asset by its id, a settings or
// source change by the receipt its request id leaves in the owner's settings document under
// "_guestRestoreReceipts" (settings receipts under the request id, source receipts under "source:"
// and the request id), written together with the change it records. Receipts are read, checked and
// written under the owner's sources write lock; they are never changed or removed.
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/routers/restore_models.hpp"
#include "app/web/app.hpp"

namespace app::routers::guest_restore {

using Json = nlohmann::ordered_json;

// SHA-256 hex of the running owner's id.
std::string _scope_id();
Json restore_scope();
// {"kind", "options", "enabled", "identity"} of the owner's stored source `label`; 404 "The
// imported source was not found." when there is none.
Json restore_source(const std::string& label);
// The identity digest of one stored source row and its exact content.
std::string _source_identity(const std::string& owner, std::int64_t id, const std::string& uploaded_at,
                             const std::string& kind, const std::optional<std::string>& options,
                             const std::string& raw_content);
inline constexpr const char* RECEIPTS_KEY = "_guestRestoreReceipts";
inline constexpr const char* SOURCE_RECEIPT_PREFIX = "source:";
inline constexpr std::size_t SETTINGS_RECEIPTS_MAX = 32;
inline constexpr std::size_t SOURCE_RECEIPTS_MAX = 2048;
inline constexpr const char* RESTORE_SCOPE_HEADER = "X-Quorvella-Restore-Scope";

// Adds the asset unless one of that id is stored in the list of its kind: {"ok", "asset",
// "replayed"}; 409 when it is stored with other data. The engine is rebuilt either way.
Json restore_asset(const RestoreAsset& body);
// Applies the settings through the settings service once per request id: {"accepted", "rejected"}.
Json restore_settings(const RestoreSettings& body);
// Sets a stored source's enabled flag once per request id, only while its identity is the one the
// browser saw: {"label", "enabled", "identity"}.
Json restore_source_state(const RestoreSource& body);

// The store asset record of a restore request (the keys the store's loaders answer).
Json _asset_record(const RestoreAsset& body);
// Lower-case hex SHA-256 of the canonical JSON text; non-finite numbers refused.
std::string _digest(const Json& value);

// The settings service as recovery uses it: validates and applies each key of `values` by the
// ordinary settings rules and, in the same save, stores under `receipt["id"]` of the receipt store
// the record {"digest": receipt["digest"], "accepted": [keys applied, in `values` order],
// "rejected": [{"field", "reason"}, in refusal order]}. It throws web::HttpError as the settings
// routes do. Until the settings API installs itself here, no settings key is known: every key is
// refused with "Unknown settings field" and the receipt is still written.
using SettingsService = std::function<void(const Json& values, const Json& receipt)>;
void set_settings_service(SettingsService service);

// The layer that ties a recovery request to its owner: a request carrying the restore-scope
// header passes only when the session has no account user id and the header equals the session's
// restore scope byte for byte; otherwise 409 {"error": "restore_scope_changed", ...} without
// running anything inside it. Requests without the header pass untouched. It must sit inside the
// session layer (added before it), so the request's session is the one compared.
struct RestoreScopeMiddleware {
  web::Response operator()(web::Request& req, const web::Next& next) const;
};

web::Router router();

}  // namespace app::routers::guest_restore
