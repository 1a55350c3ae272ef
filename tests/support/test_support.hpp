#pragma once
// Helpers shared by the test binaries: temporary folders, paths of the source tree and the bundle.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace qvtest {

// A fresh folder under the system temporary folder, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::filesystem::path source_dir();   // the repository's root
std::filesystem::path bundle_dir();   // build/bundle of the tree under test
std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& text);

// The launch guard's development credential file "cred.json" in `dir`, holding `secret`, with the
// permission bits `mode` (the guard reads only a file private to its owner); answers its path.
std::filesystem::path write_dev_credential(const std::filesystem::path& dir, const std::string& secret,
                                           mode_t mode = 0600);

// The app's database for one test: a fresh SQLite file "main.db" in `dir`, migrated to the newest
// schema, with neither the key secret nor a database URL taken from the environment.
void open_sqlite_store(const std::filesystem::path& dir);

// Polls a condition that background work makes true, every `poll`; false after `limit`.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds{10},
                std::chrono::milliseconds poll = std::chrono::milliseconds{2});

// The environment block of a child process: exactly `vars`, plus the sanitizer settings of this
// process so a child built with sanitizers behaves like its parent.
class ChildEnv {
 public:
  explicit ChildEnv(std::map<std::string, std::string> vars);
  char** envp() { return pointers_.data(); }

 private:
  std::vector<std::string> text_;
  std::vector<char*> pointers_;
};

// PostgreSQL URL of the throwaway test cluster, "" when the pg tests were not given one.
std::string pg_url();

// A schema of its own on the test cluster for one test, dropped with this object (a failed drop is
// a test failure). `url()` reaches the cluster with that schema as the search path.
class PgSchema {
 public:
  PgSchema(std::string base_url, const std::string& prefix);
  ~PgSchema();
  PgSchema(const PgSchema&) = delete;
  PgSchema& operator=(const PgSchema&) = delete;
  const std::string& name() const { return name_; }
  std::string url() const;

 private:
  void admin(const std::string& sql) const;
  std::string base_url_, name_;
};

// The application root of this test process: a folder of its own named by `area` and the process
// id, created once and exported as QV_ROOT (later calls answer the first folder).
const std::filesystem::path& process_root(const std::string& area);

}  // namespace qvtest
