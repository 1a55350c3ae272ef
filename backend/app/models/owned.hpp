#pragma once
// OWNED_BY_SID: the ordered list of the tables whose rows belong to one owner (each has a text
// column `owner_sid`), and the purge that removes all of one owner's rows with one walk over them.
// Rows that reference others come first (ledger rows and transfer links before their sources).
// Watchlist items carry no owner column and go with their list through the foreign key.
#include <string>
#include <string_view>
#include <vector>

#include "app/db/codecs.hpp"
#include "app/db/session.hpp"

namespace app::models {

struct OwnedTable {
  std::string record;  // record class name
  std::string table;   // table name
};

// The list in purge order: this module's sixteen tables, then those registered by the subsystems
// that own further per-owner tables, in registration order.
std::vector<OwnedTable> OWNED_BY_SID();

// Appends per-owner tables of another subsystem (agent access registers before the snapshot sync,
// keeping the fixed order). Call at start-up, before any purge; a table already listed is ignored.
void register_owned(std::vector<OwnedTable> tables);

// One bulk DELETE per listed table, in list order, of the rows whose owner_sid equals `owner_sid`,
// on the caller's session: the caller commits (or rolls everything back on an error). Rows that
// reference deleted rows go by the foreign keys' ON DELETE CASCADE.
void purge_owner(app::db::Session& s, std::string_view owner_sid);

}  // namespace app::models
