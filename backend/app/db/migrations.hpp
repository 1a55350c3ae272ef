#pragma once
// Schema migrations of a database, from ordered SQL scripts.
//
// Script conventions:
//  - One folder per dialect: <dir>/sqlite/ and <dir>/postgresql/. A script is a file
//    "NNNN_name.sql" (four or more digits, then "_", then a name); scripts run in file-name order,
//    so number them with a fixed width. Both folders hold the same numbers: revision NNNN of the
//    schema is written once per dialect.
//  - The revision id is the file name without ".sql"; applied revisions are recorded in the table
//    "qv_migrations" (version, applied_at). Never rename or edit a script once it shipped; add a new
//    one.
//  - A script holds several statements, each ending with ";". Quotes ('...', "..."), dollar quotes
//    ($tag$...$tag$) and comments (-- to the end of the line, /* ... */) are respected when
//    splitting. Values never appear from outside: scripts are data shipped with the service.
//  - Every pending script runs inside one transaction on one connection: a failing statement rolls
//    back every pending script, and the version table is unchanged. Do not write BEGIN/COMMIT.
//  - SQLite cannot alter most column definitions, so such a change rebuilds the table (create the
//    new table, copy, drop the old one, rename). A DROP TABLE with foreign keys on would cascade
//    into the referencing tables, so a rebuilding script starts with the line
//        -- qv: foreign-keys-off
//    The run that contains such a script switches foreign keys off for the transaction, runs
//    "PRAGMA foreign_key_check" before committing (any dangling reference fails the migration) and
//    switches them back on afterwards. The marker means nothing on PostgreSQL.
#include <filesystem>
#include <string>
#include <vector>

#include "app/db/engine.hpp"

namespace app::db {

struct MigrationScript {
  std::string version;  // file name without ".sql"
  std::filesystem::path path;
  bool foreign_keys_off = false;
};

// The dialect's scripts under `dir`, in order. Throws std::runtime_error when the folder is missing.
std::vector<MigrationScript> list_migrations(const std::filesystem::path& dir, Dialect dialect);

// Versions already applied (empty when the version table does not exist yet).
std::vector<std::string> applied_migrations(const Engine& engine);

// Applies every pending script of `dir` in one transaction; returns the versions applied.
std::vector<std::string> upgrade(const Engine& engine, const std::filesystem::path& dir);

}  // namespace app::db
