#pragma once
// One-time import of the JSON stores that versions before the database kept in the data folder
// ("settings.json", "sources.json", "manual_assets.json", "favourites.json",
// "instrument_cache.json") into the database, for the owner "local". Each half is guarded by the
// database's content, not by the files: the user stores are imported while "local" has no
// settings, source, manual asset or favourite row, the instrument cache while `instruments` is
// empty. Both halves run in one session with one commit; a database error rolls everything back
// and reaches start-up.
//
// A bad legacy entry (not an object, a missing or repeated label, a repeated asset id, a price
// that is no finite number) is skipped with a warning and the rest is imported, so one broken entry can
// never stop every later start. Provider keys found in "settings.json" are stored encrypted, and
// once that is committed the file is rewritten (atomically, mode 0600) without them, so no key
// stays on disk in the clear; the other files are only read. Statements are parsed and their
// transactions written through the store's ledger seam (app/store/ports.hpp).
#include <filesystem>

#include "app/db/db.hpp"

namespace app::db_import {

// Imports what the legacy files of `data_dir` hold into the main database (or `engine`).
void import_legacy_files(const std::filesystem::path& data_dir);
void import_legacy_files(const db::Engine& engine, const std::filesystem::path& data_dir);

}  // namespace app::db_import
