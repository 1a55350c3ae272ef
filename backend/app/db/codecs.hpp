#pragma once
// Text forms of stored values and the portable SQL helpers (upsert, RETURNING, chunked bulk insert).
// Timestamps are naive UTC, stored as "YYYY-MM-DD HH:MM:SS.ffffff" (always six digits) so text
// comparison orders them; they are read back as text and decoded here, never through std::tm (which
// has no microseconds). Booleans are stored as 0/1 on SQLite and as boolean on PostgreSQL.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/db/session.hpp"
#include "app/db/value.hpp"

namespace app::db {

std::string encode_timestamp(Timestamp t);
// Accepts "YYYY-MM-DD HH:MM:SS" with an optional fraction of 1 to 6 digits, "T" as separator, and
// no zone. Throws std::invalid_argument otherwise.
Timestamp decode_timestamp(std::string_view text);
Timestamp utc_now();

// Boolean from a stored value: bool, integer 0/1, or the texts "0"/"1"/"t"/"f"/"true"/"false".
bool decode_bool(const Value& v);

// Identifiers that go into generated SQL are checked ([A-Za-z_][A-Za-z0-9_]*), never quoted in;
// throws std::invalid_argument otherwise.
const std::string& checked_identifier(const std::string& name);

// "INSERT INTO t (a, b) VALUES (:a, :b) ON CONFLICT (a) DO UPDATE SET b = excluded.b", or
// "... DO NOTHING" when `update` is empty. Works on SQLite >= 3.24 and PostgreSQL. The values bind
// by column name.
std::string upsert_sql(const std::string& table, const std::vector<std::string>& columns,
                       const std::vector<std::string>& conflict,
                       const std::vector<std::string>& update);

// " RETURNING a, b" (SQLite >= 3.35 and PostgreSQL).
std::string returning(const std::vector<std::string>& columns);

// Inserts rows (each as many values as `columns`): on SQLite one prepared single-row INSERT bound
// per row; on PostgreSQL multi-row INSERT statements whose bound variables stay below the
// database's limit. Returns the number of rows inserted.
std::size_t bulk_insert(Session& s, const std::string& table, const std::vector<std::string>& columns,
                        const std::vector<std::vector<Value>>& rows);

// The same for `rows` rows whose cells are read in place (`cells(r, out)` writes row r's cells in
// column order; text cells stay valid until the call returns). On SQLite nothing is copied.
std::size_t bulk_insert(Session& s, const std::string& table, const std::vector<std::string>& columns,
                        std::size_t rows, const RowCells& cells);

// Splits a script into statements at ";" outside quotes, dollar quotes and comments. Statements
// that hold only white space and comments are dropped.
std::vector<std::string> split_sql(std::string_view script);

}  // namespace app::db
