#pragma once
// Start-up operations of the HTTP application: preparing the stored data before anything is
// served, mounting routers flat at their own absolute paths, and serving the browser front end.
// The module keeps no state of its own beyond the two steps that other subsystems plug in.
#include <functional>

#include "app/web/app.hpp"

namespace app::bootstrap {

// Runs, in order, each to its end: the private data folders and SQLite database file (0700/0600,
// created when missing), the schema migration, the purge of stale instrument overrides,
// the legacy JSON import from the data folder, the source backfill and the stored-key re-encryption.
// Catches nothing: the first failing step ends it and reaches the caller.
void init_stores();

// The two steps owned by other subsystems: the purge of instrument resolution
// (app::instruments::purge_stale_overrides unless replaced) and the ledger's backfill
// (app::txstore::backfill_sources unless replaced).
void set_purge_stale_overrides(std::function<void()> step);
void set_backfill_sources(std::function<void()> step);

// Appends the router's routes to the application's route table at their declared paths, no prefix.
void include_flat(web::App& app, const web::Router& router);

// Serves ROOT/frontend/dist at "/" with its cache headers when that folder exists.
void install_frontend(web::App& app);

}  // namespace app::bootstrap
