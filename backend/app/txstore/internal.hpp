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

// Writes the source's rows like insert_for_source and returns their external ids in row order.
// `known_ids`, when not empty, are those ids already derived (one per record): they are written
// as they are instead of being derived again.
std::vector<std::string> insert_rows(db::Session& dbs, const std::string& owner_sid, std::int64_t source_id,
                                     const Txs& txs, std::vector<std::string> known_ids = {});

// The records an upload just stored, kept (shared, not copied) for the first read of the source's
// rows, so a new statement is parsed once: the read takes them instead of decoding every row again.
// A kept source is checked against the ledger's row count before it is used, and taken only once;
// the last few sources written are kept.
struct KeptParse {
  std::shared_ptr<const void> owner;  // keeps `records` alive
  const Txs* records = nullptr;
  std::vector<std::string> external_ids;
};
void keep_parse(const std::string& owner_sid, std::int64_t source_id, KeptParse kept);
void forget_parse(const std::string& owner_sid, std::int64_t source_id);
// The kept parse of each of the sources that has one (each taken out of the keeping).
std::map<std::int64_t, KeptParse> take_parses(const std::string& owner_sid, const std::vector<std::int64_t>& source_ids);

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
