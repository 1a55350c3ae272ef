#pragma once
// Helpers the ledger's translation units share; not part of the module's contract.
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

#include "app/txstore/txstore.hpp"

namespace app::txstore {

std::shared_ptr<spdlog::logger> log();

// raw text -> map ("{}" without a parse); the stored NaN/Infinity words are read back.
Json parse_raw(std::string_view text);
// "YYYY-MM-DD" -> day; std::invalid_argument for anything else.
parsers::Date parse_day(std::string_view text);

Transaction record_of(const StoredRow& r);
Transaction record_of(const db::Row& row);

// Throws ForeignSource unless `source_id` is a source of `owner_sid`.
void require_owned(db::Session& dbs, const std::string& owner_sid, std::int64_t source_id);

// The message of the exception in flight, for log lines.
std::string describe_current_exception();

// Runs `fn` inside a savepoint of `dbs`: a failure rolls back only what `fn` wrote (the enclosing
// transaction stays usable, also on PostgreSQL) and is rethrown.
template <class F>
void in_savepoint(db::Session& dbs, F&& fn);

}  // namespace app::txstore

#include "app/db/db.hpp"

namespace app::txstore {

template <class F>
void in_savepoint(db::Session& dbs, F&& fn) {
  dbs.exec("SAVEPOINT qv_ledger");
  try {
    fn();
  } catch (...) {
    try {
      dbs.exec("ROLLBACK TO SAVEPOINT qv_ledger");
      dbs.exec("RELEASE SAVEPOINT qv_ledger");
    } catch (...) {
    }
    throw;
  }
  dbs.exec("RELEASE SAVEPOINT qv_ledger");
}

}  // namespace app::txstore
