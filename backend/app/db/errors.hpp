#pragma once
// Database errors. Every failure that comes from the database (opening a connection, a statement,
// a commit) is raised as one of three kinds, each carrying the database's own code:
//   OperationalError  run-time trouble: busy or locked, I/O, full disk, lost connection, ...
//   IntegrityError    a constraint was violated (unique, foreign key, not null, check)
//   DatabaseError     everything else (SQL errors, type errors, misuse); base of the other two
// For SQLite `code()` is the extended result code (0 when none); for PostgreSQL `sqlstate()` holds
// the five-character SQLSTATE and `code()` is 0.
#include <stdexcept>
#include <string>

namespace app::db {

enum class Dialect { sqlite, postgresql };

class DatabaseError : public std::runtime_error {
 public:
  DatabaseError(const std::string& message, Dialect dialect, int code = 0, std::string sqlstate = {})
      : std::runtime_error(message), dialect_(dialect), code_(code), sqlstate_(std::move(sqlstate)) {}

  Dialect dialect() const { return dialect_; }
  int code() const { return code_; }  // SQLite extended result code, 0 when absent
  const std::string& sqlstate() const { return sqlstate_; }

 private:
  Dialect dialect_;
  int code_;
  std::string sqlstate_;
};

class OperationalError : public DatabaseError {
 public:
  using DatabaseError::DatabaseError;
};

class IntegrityError : public DatabaseError {
 public:
  using DatabaseError::DatabaseError;
};

// True when `e` is an operational SQLite error whose primary result code (extended code & 255) is
// SQLITE_BUSY or SQLITE_LOCKED; false for every other error, those without a code included.
bool sqlite_busy(const std::exception& e);

}  // namespace app::db
