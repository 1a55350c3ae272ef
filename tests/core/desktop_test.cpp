#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <netinet/in.h>
#include <optional>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "app/core/child_worker.hpp"
#include "app/desktop/desktop.hpp"
#include "app/core/paths.hpp"
#include "support/test_support.hpp"

extern char** environ;

namespace {

namespace desktop = app::desktop;

// Saves the start-up variables and puts them back afterwards, so tests can change them freely.
class DesktopEnvTest : public ::testing::Test {
 protected:
  static constexpr const char* kNames[] = {"LOCAL_MODE", "QV_DESKTOP", "QV_ROOT", "QV_ALEMBIC_DIR", "QV_PORT"};
  void SetUp() override {
    for (const char* n : kNames) {
      const char* v = std::getenv(n);
      saved_[n] = v ? std::optional<std::string>(v) : std::nullopt;
      ::unsetenv(n);
    }
  }
  void TearDown() override {
    for (const auto& [n, v] : saved_) {
      if (v) ::setenv(n.c_str(), v->c_str(), 1);
      else ::unsetenv(n.c_str());
    }
  }
  static std::optional<std::string> env(const char* n) {
    const char* v = std::getenv(n);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(DesktopEnvTest, DefaultsAreWrittenOnlyWhenAbsent) {
  const std::string bundle = app::paths::bundle_dir().string();
  ASSERT_FALSE(bundle.empty());
  EXPECT_NE(bundle.back(), '/');

  desktop::apply_env_defaults();
  EXPECT_EQ(env("LOCAL_MODE"), "1");
  EXPECT_EQ(env("QV_DESKTOP"), "1");
  EXPECT_EQ(env("QV_ROOT"), bundle);
  EXPECT_EQ(env("QV_ALEMBIC_DIR"), bundle + "/backend/alembic");

  // Present values stay, even empty ones; the migrations folder never follows a preset root.
  for (const char* n : kNames) ::unsetenv(n);
  ::setenv("LOCAL_MODE", "", 1);
  ::setenv("QV_DESKTOP", "0", 1);
  ::setenv("QV_ROOT", "/elsewhere", 1);
  desktop::apply_env_defaults();
  EXPECT_EQ(env("LOCAL_MODE"), "");
  EXPECT_EQ(env("QV_DESKTOP"), "0");
  EXPECT_EQ(env("QV_ROOT"), "/elsewhere");
  EXPECT_EQ(env("QV_ALEMBIC_DIR"), bundle + "/backend/alembic");
}

TEST_F(DesktopEnvTest, LocalModeValues) {
  EXPECT_TRUE(desktop::local_mode_enabled()) << "absent";
  struct Case {
    const char* value;
    bool on;
  };
  for (const Case& c : {Case{"1", true}, {"true", true}, {"TRUE", true}, {"Yes", true}, {"yEs", true},
                        {"0", false}, {"", false}, {" 1", false}, {"1 ", false}, {"no", false}, {"on", false}}) {
    ::setenv("LOCAL_MODE", c.value, 1);
    EXPECT_EQ(desktop::local_mode_enabled(), c.on) << "'" << c.value << "'";
    if (c.on) EXPECT_NO_THROW(desktop::check_local_mode());
    else EXPECT_THROW(desktop::check_local_mode(), desktop::StartupError);
  }
}

struct PortCase {
  const char* text;
  int port;  // -1: refused
};
const PortCase PORT_CASES[] = {
    {"8787", 8787}, {" 9000 ", 9000}, {"\t80\n", 80}, {"+443", 443}, {"8_787", 8787}, {"065535", 65535},
    {"", -1},       {"  ", -1},       {"abc", -1},    {"80.0", -1},  {"0x50", -1},   {"8__787", -1},
    {"_80", -1},    {"80_", -1},      {"65536", -1},  {"-1", -1},    {"80 81", -1},  {"99999999999999999999", -1},
    {"0", -1},      {" 0 ", -1},      {"-0", -1},     {"+0", -1},    {"0_0", -1},    {"00000", -1},
    {"+45123", 45123}, {"0001", 1},   {"1", 1},
};

TEST_F(DesktopEnvTest, PortParsing) {
  EXPECT_EQ(desktop::port_from_env(), 8787) << "absent";
  for (const auto& c : PORT_CASES) {
    if (c.port >= 0) EXPECT_EQ(desktop::parse_port(c.text), c.port) << "'" << c.text << "'";
    else EXPECT_THROW(desktop::parse_port(c.text), desktop::StartupError) << "'" << c.text << "'";
  }
}

// What scripts/run prints: the port as the service reads QV_PORT, nothing when it refuses it.
std::string run_script_port() {
  const std::string cmd = "bash -c 'source \"$1\" && qv_port' qv '" +
                          (qvtest::source_dir() / "scripts" / "run").string() + "' 2>/dev/null";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) throw std::runtime_error("cannot run bash");
  std::string out;
  char buf[256];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  ::pclose(f);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST_F(DesktopEnvTest, RunScriptShowsThePortTheServiceReads) {
  EXPECT_EQ(run_script_port(), "8787") << "absent";
  for (const auto& c : PORT_CASES) {
    ::setenv("QV_PORT", c.text, 1);
    EXPECT_EQ(run_script_port(), c.port >= 0 ? std::to_string(c.port) : "") << "'" << c.text << "'";
  }
}

TEST(ChildWorkerTest, MarkerHandsTheProcessToItsKind) {
  std::vector<std::string> seen;
  app::child_worker::register_kind("test-echo", [&](const std::vector<std::string>& args) {
    seen = args;
    return 7;
  });
  EXPECT_THROW(app::child_worker::register_kind("test-echo", [](const auto&) { return 0; }),
               app::child_worker::DuplicateKind);

  auto dispatch = [](std::vector<std::string> args) {
    std::vector<const char*> argv{"desktop_main"};
    for (auto& a : args) argv.push_back(a.c_str());
    return app::child_worker::dispatch(static_cast<int>(argv.size()), argv.data());
  };
  EXPECT_EQ(dispatch(app::child_worker::arguments("test-echo", {"a", "b"})), 7);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(dispatch({}), std::nullopt);
  EXPECT_EQ(dispatch({"serve", "--qv-worker", "test-echo"}), std::nullopt) << "marker only counts first";
  EXPECT_EQ(dispatch({"--qv-worker"}), app::child_worker::BAD_KIND_STATUS);
  EXPECT_EQ(dispatch({"--qv-worker", "no-such-kind"}), app::child_worker::BAD_KIND_STATUS);
}

// Runs the built executable with exactly the given environment (plus the sanitizer settings) and
// answers its exit status and what it wrote to stderr.
struct Outcome {
  int status = -1;
  std::string err;
};

Outcome run_desktop(const std::vector<std::string>& args, std::map<std::string, std::string> env) {
  qvtest::ChildEnv child_env(std::move(env));

  const std::string exe = (qvtest::bundle_dir() / "desktop_main").string();
  std::vector<std::string> argv_text{exe};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  pid_t pid;
  int rc = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), child_env.envp());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    throw std::runtime_error("cannot start " + exe);
  }
  Outcome out;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    out.err.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  out.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return out;
}

TEST(DesktopStartupTest, FailingStepsEndWithStatusOne) {
  qvtest::TempDir dir;  // keeps anything a start-up writes out of the bundle
  const std::map<std::string, std::string> base{{"QV_ROOT", dir.path().string()},
                                                {"MARKET_CACHE_DIR", dir.path().string()}};
  struct Case {
    std::map<std::string, std::string> env;
    std::string message;
  };
  const std::string local_mode(desktop::LOCAL_MODE_MESSAGE);
  // Migration scripts whose first statement fails.
  const auto broken = dir.path() / "broken-alembic";
  std::filesystem::create_directories(broken / "sqlite");
  qvtest::write_file(broken / "sqlite" / "0009_broken.sql", "CREATE TABLE broken (;\n");
  const Case cases[] = {
      {{{"LOCAL_MODE", "0"}}, local_mode},
      {{{"LOCAL_MODE", ""}}, local_mode},
      {{{"LOCAL_MODE", " 1"}}, local_mode},
      {{{"LOG_LEVEL", "verbose"}}, "Unknown level: 'verbose'"},
      {{{"LOG_LEVEL", ""}}, "Unknown level: ''"},
      {{{"QV_PORT", "eighty"}}, "QV_PORT"},
      {{{"QV_PORT", ""}}, "QV_PORT"},
      {{{"QV_PORT", "70000"}}, "QV_PORT"},
      {{{"QV_PORT", "0"}}, "QV_PORT must be a port from 1 to 65535"},
      {{{"QV_ALEMBIC_DIR", broken.string()}}, "start-up failed"},
      {{{"QV_ALEMBIC_DIR", (dir.path() / "no-such-folder").string()}}, "start-up failed"},
  };
  for (const auto& c : cases) {
    auto env = base;
    for (const auto& [k, v] : c.env) env[k] = v;
    auto out = run_desktop({}, env);
    EXPECT_EQ(out.status, 1) << c.message << "\n" << out.err;
    EXPECT_NE(out.err.find(c.message), std::string::npos) << out.err;
    EXPECT_EQ(out.err.find("app::"), std::string::npos) << "no C++ type names: " << out.err;
  }
}

TEST(DesktopStartupTest, TakenPortIsToldBeforeAnyBannerWithStatusOne) {
  qvtest::TempDir dir;
  // Another program holds the port.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string port = std::to_string(ntohs(a.sin_port));

  auto out = run_desktop({}, {{"QV_ROOT", dir.path().string()},
                              {"MARKET_CACHE_DIR", dir.path().string()},
                              {"QV_PORT", port}});
  ::close(holder);
  EXPECT_EQ(out.status, 1) << out.err;
  EXPECT_NE(out.err.find("port " + port + " on 127.0.0.1 is in use (QV_PORT chooses another)\n"), std::string::npos)
      << out.err;
  EXPECT_EQ(out.err.find("Serving on"), std::string::npos) << out.err;
  // Said in words: no library or C++ type names.
  for (const char* word : {"boost", "wrapexcept", "::", "system_error"})
    EXPECT_EQ(out.err.find(word), std::string::npos) << word << " in " << out.err;
}

TEST(DesktopStartupTest, WorkerMarkerRunDoesNoAssembly) {
  // This environment would make assembly fail at once; a worker run never looks at it.
  auto out = run_desktop({"--qv-worker", "no-such-kind"}, {{"LOCAL_MODE", "0"}, {"LOG_LEVEL", "verbose"}});
  EXPECT_EQ(out.status, app::child_worker::BAD_KIND_STATUS) << out.err;
  EXPECT_NE(out.err.find("unknown worker kind"), std::string::npos) << out.err;
  EXPECT_EQ(out.err.find("start-up failed"), std::string::npos) << out.err;
}

}  // namespace
