#pragma once
// Where the back end's files are. The bundle folder is the folder of the running executable
// (symbolic links resolved): the shipped layout puts backend/alembic, data/ and frontend/dist
// beside it. The data folder always sits in the bundle folder; the application root can be moved
// with QV_ROOT (the front end and the .env file live under it); the market cache folder holds the
// main database unless MARKET_CACHE_DIR says otherwise.
#include <filesystem>
#include <stdexcept>

namespace app::paths {

// Raised when the executable's own location cannot be found.
class PathError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Absolute folder of the running executable, found from /proc/self/exe with links resolved.
const std::filesystem::path& bundle_dir();

// "data" inside the bundle folder; QV_ROOT does not move it. Not created here.
std::filesystem::path data_dir();

// QV_ROOT when set and not empty (taken unchanged, a relative value stays relative), else the
// bundle folder. Fixed by the first call: start-up settles QV_ROOT before anything asks.
const std::filesystem::path& root();

// MARKET_CACHE_DIR when set and not empty (taken unchanged), else the data folder. Read on every
// call.
std::filesystem::path market_cache_dir();

// The folders hold a person's finances: each missing folder of `dir` is created readable by this
// user only (0700). Folders that exist are left as they are. Throws std::system_error.
void create_private_dirs(const std::filesystem::path& dir);

// Creates `file` empty and readable by this user only (0600) when it does not exist, so whatever
// fills it later (SQLite also gives its journal, -wal and -shm files the mode of the database file)
// keeps it private. Throws std::system_error.
void create_private_file(const std::filesystem::path& file);

}  // namespace app::paths
