#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "app/security/desktop_security.hpp"
#include "startup/env_guard.hpp"
#include "support/test_support.hpp"

namespace {

namespace ds = app::desktop_security;
using app::web::Request;
using app::web::Response;

const std::string SECRET(48, 's');

// Every test starts as a fresh process would: no record kept, no channel taken, port 8787.
class LaunchGuardTest : public ::testing::Test {
 protected:
  startuptest::EnvGuard env{{"QV_PORT", "QV_DESKTOP_CONTROL_FD", "QV_DEV_CREDENTIAL_FILE"}};
  qvtest::TempDir dir;

  void SetUp() override {
    ::unsetenv("QV_PORT");
    ::unsetenv("QV_DESKTOP_CONTROL_FD");
    ::unsetenv("QV_DEV_CREDENTIAL_FILE");
    ds::detail::reset();
  }
  void TearDown() override { ds::detail::reset(); }

  // A development credential file with the given text and mode.
  std::string dev_file(const std::string& text, mode_t mode = 0600, const char* name = "cred.json") {
    auto p = dir.path() / name;
    qvtest::write_file(p, text);
    ::chmod(p.c_str(), mode);
    return p.string();
  }
  void use_dev_file(const std::string& path) { ::setenv("QV_DEV_CREDENTIAL_FILE", path.c_str(), 1); }

  // A pipe whose read end the service is told about; the line is written before the read.
  void use_channel(const std::string& line) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ::close(fds[1]);
    ::setenv("QV_DESKTOP_CONTROL_FD", std::to_string(fds[0]).c_str(), 1);
    read_fd = fds[0];
  }
  int read_fd = -1;

  // The guard in front of an inner layer that answers 200 with the trust mark it saw.
  Response call(const std::string& path, std::vector<std::pair<std::string, std::string>> headers) {
    Request req;
    req.method = "GET";
    req.path = path;
    for (auto& [k, v] : headers) req.headers.add(k, v);
    inner_ran = false;
    ds::DesktopSecurityMiddleware guard;
    return guard(req, [&](Request& r) {
      inner_ran = true;
      auto it = r.state.find(ds::TRUST_MARK);
      return Response::text(it == r.state.end() ? "none" : (ds::is_trusted(r) ? "trusted" : "untrusted"));
    });
  }
  bool inner_ran = false;
};

std::string detail_of(const Response& r) { return nlohmann::json::parse(r.body).at("detail").get<std::string>(); }

TEST_F(LaunchGuardTest, HostAndOriginMustBeTheServiceOwnOrigin) {
  use_dev_file(dev_file(R"({"secret": ")" + SECRET + R"("})"));
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  const std::string host = "127.0.0.1:8787";
  const Case cases[] = {
      {{{"Host", host}}, 200},
      {{}, 403},
      {{{"Host", "localhost:8787"}}, 403},
      {{{"Host", "[::1]:8787"}}, 403},
      {{{"Host", "127.0.0.1"}}, 403},
      {{{"Host", "127.0.0.1:8788"}}, 403},
      {{{"Host", "evil.example"}, {"Host", host}}, 200},  // the last value counts
      {{{"Host", host}, {"Host", "evil.example"}}, 403},
      {{{"Host", host}, {"Origin", "http://127.0.0.1:8787"}}, 200},
      {{{"Host", host}, {"Origin", ""}}, 200},
      {{{"Host", host}, {"Origin", "http://evil.example"}}, 403},
      {{{"Host", host}, {"Origin", "null"}}, 403},
      {{{"Host", host}, {"Origin", "http://localhost:8787"}}, 403},
  };
  for (const auto& c : cases) {
    for (const char* path : {"/", "/api/health", "/assets/app.js"}) {
      auto r = call(path, c.headers);
      EXPECT_EQ(r.status, c.status) << path << " " << (c.headers.empty() ? "" : c.headers[0].second);
      if (c.status == 403) {
        EXPECT_EQ(detail_of(r), ds::ORIGIN_DETAIL);
        EXPECT_FALSE(inner_ran);
      }
    }
  }
}

TEST_F(LaunchGuardTest, OriginRefusalReadsNoLaunchRecord) {
  use_dev_file(dev_file("{}", 0640));  // would fail if it were read
  EXPECT_EQ(call("/api/session", {{"Host", "localhost"}}).status, 403);
  EXPECT_EQ(call("/api/session", {{"Host", "127.0.0.1:8787"}}).status, 500) << "read at the first passing request";
}

TEST_F(LaunchGuardTest, PortDecidesTheExpectedOrigin) {
  ::setenv("QV_PORT", "09001", 1);
  EXPECT_EQ(ds::expected_origin(), "http://127.0.0.1:9001");
  EXPECT_EQ(call("/", {{"Host", "127.0.0.1:9001"}}).status, 200);
  EXPECT_EQ(call("/", {{"Host", "127.0.0.1:09001"}}).status, 403);
  ::setenv("QV_PORT", "http", 1);
  EXPECT_THROW(ds::expected_origin(), std::runtime_error);
}

TEST_F(LaunchGuardTest, SecretDecidesTrustUnderApiAndMcp) {
  use_dev_file(dev_file(R"({"secret": ")" + SECRET + R"("})"));
  const std::pair<std::string, std::string> host{"Host", "127.0.0.1:8787"};
  struct Case {
    std::string path;
    std::vector<std::pair<std::string, std::string>> extra;
    int status;
    std::string mark;
  };
  const Case cases[] = {
      {"/api/network", {}, 401, ""},
      {"/api/network", {{"X-Quorvella-Desktop", SECRET}}, 200, "trusted"},
      {"/api/network", {{"x-quorvella-desktop", SECRET + "x"}}, 401, ""},
      {"/api/network", {{"x-quorvella-desktop", SECRET}, {"x-quorvella-desktop", "wrong"}}, 401, ""},
      {"/api/network", {{"x-quorvella-desktop", "wrong"}, {"x-quorvella-desktop", SECRET}}, 200, "trusted"},
      {"/api/network", {{"x-quorvella-desktop", std::string(47, 's') + "\xc3\xa9"}}, 401, ""},
      {"/api/health", {}, 200, "untrusted"},
      {"/api/desktop/instance", {}, 200, "untrusted"},
      {"/api/desktop/network-gate", {}, 200, "untrusted"},
      {"/api/health/", {}, 401, ""},
      {"/api/health/database", {}, 401, ""},
      {"/mcp", {}, 401, ""},
      {"/mcp/mini", {}, 200, "untrusted"},
      {"/", {}, 200, "untrusted"},
      {"/API/network", {}, 200, "untrusted"},
      {"/api", {}, 200, "untrusted"},
  };
  for (const auto& c : cases) {
    auto headers = c.extra;
    headers.insert(headers.begin(), host);
    auto r = call(c.path, headers);
    EXPECT_EQ(r.status, c.status) << c.path;
    if (c.status == 401) {
      EXPECT_EQ(detail_of(r), ds::AUTH_DETAIL);
      EXPECT_FALSE(inner_ran) << c.path;
    } else {
      EXPECT_EQ(r.body, c.mark) << c.path;
    }
  }
}

TEST_F(LaunchGuardTest, WithoutCredentialSourceNobodyIsTrusted) {
  const std::pair<std::string, std::string> host{"Host", "127.0.0.1:8787"};
  EXPECT_EQ(call("/api/network", {host, {"x-quorvella-desktop", ""}}).status, 401);
  EXPECT_EQ(call("/api/network", {host, {"x-quorvella-desktop", SECRET}}).status, 401);
  EXPECT_EQ(call("/index.html", {host}).status, 200);
  EXPECT_EQ(call("/api/health", {host}).status, 200);
  EXPECT_EQ(ds::launch()->dump(), "{}");
}

TEST_F(LaunchGuardTest, ControlChannelRecord) {
  struct Case {
    std::string line;
    std::string error;  // "" when accepted
    std::size_t secret_chars = 0;
  };
  // A record line of exactly n characters (before its line break), with a padding member.
  auto line_of = [](std::size_t n, const std::string& secret) {
    std::string head = R"({"secret": ")" + secret + R"(", "pad": ")";
    return head + std::string(n - head.size() - 2, 'p') + "\"}\n";
  };
  const Case cases[] = {
      {line_of(8191, SECRET), "", SECRET.size()},
      {line_of(8192, SECRET), "Invalid desktop launch channel"},
      {R"({"secret": ")" + std::string(39, 'a') + "\"}\n", "Invalid desktop launch credential"},
      {R"({"secret": ")" + std::string(40, 'a') + "\"}", "", 40},  // the end of the stream ends the line too
      {"{\"nosecret\": 1}\n", "Invalid desktop launch credential"},
      {"[1, 2]\n", "Invalid desktop launch credential"},
      {"{\"secret\": \"hunter2-TOPSECRET\n", "not valid JSON"},
  };
  for (const auto& c : cases) {
    ds::detail::reset();
    use_channel(c.line);
    if (c.error.empty()) {
      EXPECT_EQ(ds::launch()->at("secret").get<std::string>().size(), c.secret_chars);
    } else {
      try {
        ds::launch();
        ADD_FAILURE() << "accepted: " << c.error;
      } catch (const ds::LaunchError& e) {
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        EXPECT_EQ(std::string(e.what()).find("TOPSECRET"), std::string::npos) << "quotes the record";
      }
    }
    EXPECT_EQ(std::getenv("QV_DESKTOP_CONTROL_FD"), nullptr);
    EXPECT_EQ(::fcntl(read_fd, F_GETFD), -1) << "descriptor closed after the read";
  }
}

TEST_F(LaunchGuardTest, ChannelIsTakenCloseOnExecAndReadOnce) {
  use_channel(R"({"secret": ")" + SECRET + "\"}\n");
  use_dev_file((dir.path() / "missing.json").string());  // never opened while the channel is set
  ds::take_control_channel();
  EXPECT_EQ(std::getenv("QV_DESKTOP_CONTROL_FD"), nullptr);
  EXPECT_TRUE(::fcntl(read_fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(ds::launch()->at("secret"), SECRET);
  EXPECT_EQ(ds::launch()->at("secret"), SECRET) << "kept";
}

TEST_F(LaunchGuardTest, FailedChannelFallsBackToDevelopmentFile) {
  use_channel("{\"secret\": \"short\"}\n");
  use_dev_file(dev_file(R"({"secret": "dev"})"));
  EXPECT_THROW(ds::launch(), ds::LaunchError);
  EXPECT_EQ(ds::launch()->at("secret"), "dev") << "no length test on the development file";
}

TEST_F(LaunchGuardTest, DevelopmentFileMustBePrivate) {
  const std::string good = R"({"secret": ")" + SECRET + R"("})";
  const std::string priv = dev_file(good, 0600, "private.json");
  const std::string link = (dir.path() / "link.json").string();
  ASSERT_EQ(::symlink(priv.c_str(), link.c_str()), 0);
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {priv, ""},
      {dev_file(good, 0400, "readonly.json"), ""},
      {dev_file(good, 0640, "group.json"), "Development credentials require a private file"},
      {dev_file(good, 0604, "others.json"), "Development credentials require a private file"},
      {dev_file(good + std::string(8192 - good.size(), ' '), 0600, "full.json"), ""},
      {dev_file(good + std::string(8193 - good.size(), ' '), 0600, "large.json"),
       "Development credentials require a private file"},
      {link, "cannot be opened"},
      {dev_file("{\"secret\": \"TOPSECRET", 0600, "broken.json"), "not valid JSON"},
  };
  for (const auto& c : cases) {
    ds::detail::reset();
    use_dev_file(c.path);
    if (c.error.empty()) {
      EXPECT_EQ(ds::launch()->at("secret"), SECRET) << c.path;
      continue;
    }
    try {
      ds::launch();
      ADD_FAILURE() << "accepted " << c.path;
    } catch (const ds::LaunchError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find("TOPSECRET"), std::string::npos) << "quotes the file";
    }
    // Nothing was kept: the file is read again on the next call.
    EXPECT_THROW(ds::launch(), ds::LaunchError);
  }
}

TEST_F(LaunchGuardTest, RequireTrustedReadsTheMark) {
  Request req;
  EXPECT_THROW(ds::require_trusted(req), app::web::HttpError) << "no mark";
  req.state[ds::TRUST_MARK] = false;
  try {
    ds::require_trusted(req);
    ADD_FAILURE();
  } catch (const app::web::HttpError& e) {
    EXPECT_EQ(e.status, 401);
    EXPECT_EQ(e.detail, ds::TRUSTED_DETAIL);
  }
  req.state[ds::TRUST_MARK] = true;
  EXPECT_NO_THROW(ds::require_trusted(req));
}

}  // namespace
