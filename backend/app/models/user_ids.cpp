#include "app/models/user_ids.hpp"

namespace app::models {

std::int64_t allocate_user_id(app::db::Session& s) {
  // Both subqueries are wrapped in coalesce so the greatest-of function never sees an empty value:
  // SQLite's two-argument max() would yield NULL then.
  const bool sqlite = s.dialect() == app::db::Dialect::sqlite;
  const char* greatest = sqlite ? "max" : "greatest";
  std::string sql = "INSERT INTO id_high_water (\"name\", \"value\") VALUES (?, ";
  sql += greatest;
  sql +=
      "((SELECT coalesce(max(\"id\"), 0) FROM users), "
      "(SELECT coalesce(max(\"user_id\"), 0) FROM deleted_accounts)) + 1) "
      "ON CONFLICT (\"name\") DO UPDATE SET \"value\" = ";
  sql += greatest;
  sql += "(id_high_water.\"value\" + 1, excluded.\"value\") RETURNING \"value\"";
  auto id = s.scalar<std::int64_t>(sql, {app::db::Value("users")});
  if (!id) throw app::db::DatabaseError("allocating an account id returned no value", s.dialect());
  return *id;
}

}  // namespace app::models
