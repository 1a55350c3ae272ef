#pragma once
// Conventions shared by every table of the main database: naive-UTC timestamps stamped by `utcnow`
// (stored in the database layer's fixed text form "YYYY-MM-DD HH:MM:SS.ffffff") and `RAW_REV`, the
// parse revision of stored statement sources.
#include "app/db/value.hpp"

namespace app::models {

// A date and time to the microsecond with no zone attached, meaning UTC.
using Timestamp = app::db::Timestamp;

// Revision of the parsing that turns a source's raw content into ledger rows. Sources whose stored
// `raw_rev` is below it are parsed again at start-up, so raising it reaches rows stored by older parsers.
inline constexpr int RAW_REV = 7;

// The current UTC date and time, to the microsecond; never goes through the machine's local zone.
Timestamp utcnow();

}  // namespace app::models
