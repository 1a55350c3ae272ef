#pragma once
// Browser recovery of a guest's data on the hosted server: the restore scope that ties a recovery
// to one owner, the identity of a stored source (a digest of its row and exact content, so the
// browser can tell whether the source it saved is still the one stored), and putting back one
// hand-entered asset from the browser's backup. The POST routes refuse a signed-in account.
#include <string>

#include <nlohmann/json.hpp>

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
// Validates the body as the recovery model does (422 on a broken rule) and adds the asset unless
// one of that id is stored: {"ok", "asset", "replayed"}; 409 when stored with other data.
Json restore_asset(const Json& body);

web::Router router();

}  // namespace app::routers::guest_restore
