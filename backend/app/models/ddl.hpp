#pragma once
// DDL of the declared catalogue, for the database layer's create_all(): the same tables, columns,
// keys, constraints and indexes that the initial migration scripts create.
#include <string>

#include "app/db/errors.hpp"
#include "app/models/catalogue.hpp"

namespace app::models {

// "CREATE TABLE ...;CREATE INDEX ...;" for one table in the dialect's column types.
std::string table_ddl(const Table& table, app::db::Dialect dialect);

// Registers every catalogued table with app::db::register_table (start-up, before create_all()).
void register_all();

}  // namespace app::models
