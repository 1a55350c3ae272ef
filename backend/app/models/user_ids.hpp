#pragma once
// Account ids of the hosted service. They come from a named high-water mark in `id_high_water`, not
// from the database's row numbering, so an id once handed out is never handed out again, not even
// after its account (and its "user:<id>" owner rows) were deleted.
#include <cstdint>

#include "app/db/session.hpp"

namespace app::models {

// The next account id: greater than the stored mark, every `users` id and every `deleted_accounts`
// user_id. Reads and raises the mark in one statement on `s`, so the raise belongs to the caller's
// transaction (a rollback takes it back) and two concurrent allocations never return the same id:
// PostgreSQL serialises them on the mark's row, SQLite under its write lock. Database errors reach
// the caller unchanged.
std::int64_t allocate_user_id(app::db::Session& s);

}  // namespace app::models
