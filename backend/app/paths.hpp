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

}  // namespace app::paths
