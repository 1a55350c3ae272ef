#include "app/desktop/bootstrap.hpp"

#include <mutex>

#include "app/db/db.hpp"
#include "app/imports/db_import.hpp"
#include "app/instruments/instruments.hpp"
#include "app/security/keycrypt.hpp"
#include "app/core/paths.hpp"
#include "app/txstore/txstore.hpp"
#include "app/web/static_files.hpp"

namespace app::bootstrap {
namespace {

std::mutex steps_mu;
std::function<void()> purge_step = [] { instruments::purge_stale_overrides(); };
std::function<void()> backfill_step = &txstore::backfill_sources;

void run(const std::function<void()>& slot) {
  std::function<void()> step;
  {
    std::lock_guard lock(steps_mu);
    step = slot;
  }
  if (step) step();
}

}  // namespace

void set_purge_stale_overrides(std::function<void()> step) {
  std::lock_guard lock(steps_mu);
  purge_step = std::move(step);
}

void set_backfill_sources(std::function<void()> step) {
  std::lock_guard lock(steps_mu);
  backfill_step = std::move(step);
}

void init_stores() {
  // Before the first connection, so neither the folders nor the database files are ever readable
  // by other local users.
  paths::create_private_dirs(paths::data_dir());
  paths::create_private_dirs(paths::market_cache_dir());
  auto engine = db::get_engine();
  if (engine->dialect() == db::Dialect::sqlite && !engine->is_memory()) {
    const std::filesystem::path file = engine->database_path();
    if (file.has_parent_path()) paths::create_private_dirs(file.parent_path());
    paths::create_private_file(file);
  }
  db::migrate();
  run(purge_step);
  db_import::import_legacy_files(paths::data_dir());
  run(backfill_step);
  keycrypt::rotate_stored_keys();
}

void include_flat(web::App& app, const web::Router& router) { web::include_flat(app, router); }

void install_frontend(web::App& app) { web::install_frontend(app, paths::root()); }

}  // namespace app::bootstrap
