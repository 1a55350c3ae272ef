#pragma once
// Each owner's settings document: one JSON object per owner (table `settings`), read and written
// whole, with the language-model provider credentials kept apart, encrypted, one `api_keys` row
// per provider, and merged back in when the document is read. The document that load_settings
// hands out therefore holds credentials in the clear: anything that exports, stores elsewhere or
// logs a document takes settings_without_credentials() of it instead.
//
// Writers that change a few keys use update_settings, which reads the stored document afresh and
// saves it under the owner's write lock, so concurrent writers of one owner lose no update.
#include <functional>
#include <string>

#include "app/store/foundation.hpp"

namespace app::store {

// The running owner's document with the credential fields merged in; inside a read snapshot a
// deep copy of the snapshot's document. The caller owns the result.
Json load_settings();

// That owner's document freshly read from the database.
Json _load_settings(const std::string& sid);

// Replaces the running owner's stored document (under the owner's write lock). Credential fields
// are split out: a non-empty one is stored encrypted (trimmed; an unchanged one is left alone),
// an empty one deletes the stored credential. A field absent from the document deletes the
// stored credential too, except one that no available key can read: that row is kept (and
// logged), so restoring the key file recovers it. The caller's object is not changed. A value that
// is no JSON object is refused (std::invalid_argument).
void save_settings(const Json& settings);

// Under the running owner's write lock: reads the stored document (never a snapshot copy), lets
// `change` edit it and saves it.
void update_settings(const std::function<void(Json&)>& change);

// A copy of `doc` without the provider credential fields.
Json settings_without_credentials(const Json& doc);
// load_settings() without the provider credential fields.
Json load_settings_without_credentials();

}  // namespace app::store
