#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "startup/service.hpp"

namespace {

using namespace startuptest;
namespace fs = std::filesystem;

const std::string SECRET = "launch-secret-0123456789-0123456789-0123456789";
const std::string SESSION_EMPTY = R"({"ephemeral":false,"empty":true,"user":null,"desktop":true})";

std::string detail_of(const Reply& r) {
  try {
    return nlohmann::json::parse(r.body).at("detail").get<std::string>();
  } catch (...) {
    return "<" + r.body + ">";
  }
}

// The flags line of an open descriptor of a process ("" when it is not open).
std::string fd_flags(pid_t pid, int fd) {
  std::error_code ec;
  auto info = fs::path("/proc") / std::to_string(pid) / "fdinfo" / std::to_string(fd);
  if (!fs::exists(info, ec)) return "";
  std::string text = qvtest::read_file(info);
  auto at = text.find("flags:");
  return at == std::string::npos ? "" : text.substr(at + 6, text.find('\n', at) - at - 6);
}

// What an open descriptor of a process refers to ("pipe:[inode]" and the like; "" when not open).
std::string fd_target(pid_t pid, int fd) {
  std::error_code ec;
  auto target = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "fd" / std::to_string(fd), ec);
  return ec ? "" : target.string();
}

TEST(DesktopProcessTest, DefaultsPutEverythingInTheBundleAndSignalsStopCleanly) {
  for (int sig : {SIGTERM, SIGINT}) {
    TempBundle bundle;
    const unsigned short port = free_port();
    Service svc(bundle.exe(), {{"QV_PORT", std::to_string(port)}});
    ASSERT_TRUE(svc.wait_listening(port)) << svc.log();
    // No credential source: the API refuses every caller, the guard still checks the origin first.
    auto r = get(port, "/api/session", {"x-quorvella-desktop: " + SECRET});
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(detail_of(r), "Desktop app authentication required.");
    // The guard's refusal still passes through the outermost layer.
    EXPECT_EQ(r.headers["x-content-type-options"], "nosniff");
    EXPECT_EQ(r.headers["x-frame-options"], "DENY");
    EXPECT_EQ(get(port, "/api/session", {"Host: localhost:" + std::to_string(port)}).status, 403);
    // The database and the migrations were found in the bundle folder.
    EXPECT_TRUE(fs::exists(bundle.data() / "divuruvav.db"));
    EXPECT_EQ(svc.stop(sig), 0) << svc.log();
  }
}

TEST(DesktopProcessTest, FakeShellHandsTheLaunchRecordOverAPipe) {
  TempBundle bundle;
  const unsigned short port = free_port();
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  Service svc(bundle.exe(),
              {{"QV_PORT", std::to_string(port)},
               {"QV_DESKTOP_CONTROL_FD", std::to_string(fds[0])},
               // The pipe wins; this file is never opened.
               {"QV_DEV_CREDENTIAL_FILE", (bundle.path() / "missing.json").string()}},
              fds[0]);
  struct stat pipe_st {};
  ::fstat(fds[0], &pipe_st);
  const std::string pipe_name = "pipe:[" + std::to_string(pipe_st.st_ino) + "]";
  ::close(fds[0]);
  ASSERT_TRUE(svc.wait_listening(port)) << svc.log();
  ASSERT_EQ(fd_target(svc.pid(), fds[0]), pipe_name);

  // Taken at start-up and kept from every child process.
  const std::string flags = fd_flags(svc.pid(), fds[0]);
  ASSERT_FALSE(flags.empty());
  EXPECT_NE(std::stoul(flags, nullptr, 8) & O_CLOEXEC, 0u) << flags;

  const std::string line = R"({"secret": ")" + SECRET + R"(", "nonce": "n"})" "\n";
  ASSERT_EQ(::write(fds[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  ::close(fds[1]);

  struct Case {
    std::string path;
    std::vector<std::string> headers;
    long status;
    std::string expect;  // body, or the detail of a refusal
  };
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port);
  const Case cases[] = {
      {"/api/session", {"x-quorvella-desktop: " + SECRET}, 200, SESSION_EMPTY},
      {"/api/session", {"X-QUORVELLA-DESKTOP: " + SECRET}, 200, SESSION_EMPTY},
      {"/api/session", {}, 401, "Desktop app authentication required."},
      {"/api/session", {"x-quorvella-desktop: " + SECRET + "x"}, 401, "Desktop app authentication required."},
      {"/api/network", {}, 401, "Desktop app authentication required."},
      {"/api/./session", {}, 401, "Desktop app authentication required."},
      {"/api//session", {"x-quorvella-desktop: " + SECRET}, 200, SESSION_EMPTY},
      {"/api/session", {"x-quorvella-desktop: " + SECRET, "Origin: http://evil.example"}, 403, "Invalid desktop origin."},
      {"/api/session", {"x-quorvella-desktop: " + SECRET, "Host: [::1]:" + std::to_string(port)}, 403,
       "Invalid desktop origin."},
      {"/api/session", {"x-quorvella-desktop: " + SECRET, "Origin: http://127.0.0.1:" + std::to_string(port)}, 200,
       SESSION_EMPTY},
  };
  for (const auto& c : cases) {
    auto r = get(port, c.path, c.headers);
    EXPECT_EQ(r.status, c.status) << c.path << " " << r.body;
    if (c.status == 200) EXPECT_EQ(r.body, c.expect);
    else EXPECT_EQ(detail_of(r), c.expect) << c.path;
  }
  EXPECT_NE(fd_target(svc.pid(), fds[0]), pipe_name) << "the pipe is closed after the read";
  EXPECT_EQ(svc.stop(SIGTERM), 0) << svc.log();
}

TEST(DesktopProcessTest, LegacyStoresAreImportedBeforeServing) {
  TempBundle bundle;
  const unsigned short port = free_port();
  qvtest::write_file(bundle.data() / "settings.json", R"({"theme": "dark", "openaiApiKey": "sk-legacy-key"})");
  qvtest::write_file(bundle.data() / "favourites.json", R"(["aapl"])");
  Service svc(bundle.exe(), dev_env(bundle, port));
  ASSERT_TRUE(svc.wait_listening(port)) << svc.log();
  auto r = get(port, "/api/session", {DEV_SECRET_HEADER});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ephemeral":false,"empty":false,"user":null,"desktop":true})");
  EXPECT_EQ(qvtest::read_file(bundle.data() / "settings.json"), R"({"theme": "dark"})");
  EXPECT_EQ(svc.stop(SIGTERM), 0);
  const std::string log = svc.log();
  EXPECT_NE(log.find("INFO app.db_import: [db] imported legacy JSON stores: settings.json, favourites.json"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("sk-legacy-key"), std::string::npos);
}

TEST(DesktopProcessTest, UnreadableDevelopmentFileFailsTheRequestNotTheService) {
  TempBundle bundle;
  const unsigned short port = free_port();
  const auto cred = qvtest::write_dev_credential(bundle.path(), "TOPSECRET-dev", 0640);
  Service svc(bundle.exe(), {{"QV_PORT", std::to_string(port)}, {"QV_DEV_CREDENTIAL_FILE", cred.string()}});
  ASSERT_TRUE(svc.wait_listening(port)) << svc.log();
  EXPECT_EQ(get(port, "/api/session", {"x-quorvella-desktop: TOPSECRET-dev"}).status, 500);
  ::chmod(cred.c_str(), 0600);
  EXPECT_EQ(get(port, "/api/session", {"x-quorvella-desktop: TOPSECRET-dev"}).status, 200) << "read again";
  EXPECT_EQ(svc.stop(SIGTERM), 0);
  const std::string log = svc.log();
  EXPECT_NE(log.find("Development credentials require a private file"), std::string::npos) << log;
  EXPECT_EQ(log.find("TOPSECRET"), std::string::npos) << log;
}

}  // namespace

namespace {

// Every folder and file under `dir` (itself included) that other local users could read.
std::vector<std::string> open_to_others(const fs::path& dir) {
  std::vector<std::string> out;
  auto check = [&](const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return;
    const mode_t want = S_ISDIR(st.st_mode) ? 0700 : 0600;
    if ((st.st_mode & 07777) != want) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(st.st_mode & 07777));
      out.push_back(p.string() + " " + mode);
    }
  };
  check(dir);
  for (const auto& e : fs::recursive_directory_iterator(dir)) check(e.path());
  return out;
}

}  // namespace

TEST(DesktopProcessTest, DataFoldersAndDatabaseFilesAreTheOwnersOnly) {
  // The usual umask would leave new folders 0755 and files 0644.
  const mode_t old_mask = ::umask(022);
  struct Case {
    const char* name;
    bool own_cache;  // MARKET_CACHE_DIR set to a folder that does not exist yet
  };
  for (const Case& c : {Case{"data folder", false}, Case{"market cache folder", true}}) {
    SCOPED_TRACE(c.name);
    TempBundle bundle;
    fs::remove_all(bundle.data());
    const fs::path cache = bundle.path() / "cache" / "market";
    std::map<std::string, std::string> env{{"QV_PORT", std::to_string(free_port())}};
    if (c.own_cache) env["MARKET_CACHE_DIR"] = cache.string();
    const auto port = static_cast<unsigned short>(std::stoi(env["QV_PORT"]));
    Service svc(bundle.exe(), env);
    ASSERT_TRUE(svc.wait_listening(port)) << svc.log();
    const fs::path db_dir = c.own_cache ? cache : bundle.data();
    // The database is open: its -wal and -shm files are there too.
    EXPECT_TRUE(fs::exists(db_dir / "divuruvav.db"));
    EXPECT_TRUE(fs::exists(db_dir / "divuruvav.db-wal"));
    EXPECT_TRUE(fs::exists(db_dir / "divuruvav.db-shm"));
    EXPECT_EQ(open_to_others(bundle.data()), std::vector<std::string>{});
    if (c.own_cache) {
      EXPECT_EQ(open_to_others(bundle.path() / "cache"), std::vector<std::string>{});
    }
    EXPECT_EQ(svc.stop(SIGTERM), 0) << svc.log();
  }
  ::umask(old_mask);
}
