#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "app/db/db.hpp"
#include "app/security/keycrypt.hpp"

namespace qvtest {

TempDir::TempDir() {
  std::random_device rd;
  for (int i = 0; i < 100; ++i) {
    auto p = std::filesystem::temp_directory_path() / ("qvtest-" + std::to_string(rd()));
    if (std::filesystem::create_directory(p)) {
      path_ = p;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path source_dir() { return QV_SOURCE_DIR; }
std::filesystem::path bundle_dir() { return QV_BUNDLE_DIR; }

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& p, const std::string& text) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

std::filesystem::path write_dev_credential(const std::filesystem::path& dir, const std::string& secret,
                                           mode_t mode) {
  auto cred = dir / "cred.json";
  write_file(cred, R"({"secret": ")" + secret + R"("})");
  if (::chmod(cred.c_str(), mode) != 0) throw std::runtime_error("cannot set the mode of " + cred.string());
  return cred;
}

void open_sqlite_store(const std::filesystem::path& dir) {
  ::unsetenv("APP_SECRET");
  ::unsetenv("DATABASE_URL");
  app::keycrypt::detail::reset();
  app::db::configure("sqlite:///" + (dir / "main.db").string());
  app::db::upgrade(*app::db::get_engine(), source_dir() / "backend" / "alembic");
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit, std::chrono::milliseconds poll) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(poll);
  }
  return pred();
}

ChildEnv::ChildEnv(std::map<std::string, std::string> vars) {
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = std::getenv(keep)) vars.emplace(keep, v);
  for (const auto& [k, v] : vars) text_.push_back(k + "=" + v);
  for (auto& e : text_) pointers_.push_back(e.data());
  pointers_.push_back(nullptr);
}

std::string pg_url() {
  const char* v = std::getenv("QV_TEST_PG_URL");
  return v ? v : "";
}

PgSchema::PgSchema(std::string base_url, const std::string& prefix) : base_url_(std::move(base_url)) {
  static std::atomic<int> counter{0};
  name_ = prefix + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" +
          std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000);
  admin("CREATE SCHEMA " + name_);
}

PgSchema::~PgSchema() {
  try {
    admin("DROP SCHEMA " + name_ + " CASCADE");
  } catch (const std::exception& e) {
    ADD_FAILURE() << "schema " << name_ << " not dropped: " << e.what();
  }
}

std::string PgSchema::url() const {
  const char* sep = base_url_.find('?') == std::string::npos ? "?" : "&";
  return base_url_ + sep + "options=-csearch_path%3D" + name_;
}

void PgSchema::admin(const std::string& sql) const {
  auto engine = app::db::Engine::create(base_url_);
  {
    auto c = engine->connect();
    c.exec("SET client_min_messages = warning");
    c.exec(sql);
  }
  engine->dispose();
}

const std::filesystem::path& process_root(const std::string& area) {
  static const std::filesystem::path root = [&] {
    auto p = std::filesystem::temp_directory_path() / ("qv_" + area + "_root_" + std::to_string(::getpid()));
    std::filesystem::create_directories(p);
    setenv("QV_ROOT", p.c_str(), 1);
    return p;
  }();
  return root;
}

}  // namespace qvtest
