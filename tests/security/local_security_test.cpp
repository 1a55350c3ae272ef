#include <gtest/gtest.h>

#include <cstdlib>

#include "app/security/local_security.hpp"

namespace {

namespace ls = app::local_security;

struct EnvGuard {
  EnvGuard(const char* base, const char* cors) {
    base ? ::setenv("APP_BASE_URL", base, 1) : ::unsetenv("APP_BASE_URL");
    cors ? ::setenv("CORS_ORIGINS", cors, 1) : ::unsetenv("CORS_ORIGINS");
  }
  ~EnvGuard() {
    ::unsetenv("APP_BASE_URL");
    ::unsetenv("CORS_ORIGINS");
  }
};

TEST(LocalSecurityTest, IsLoopback) {
  for (const char* yes : {"localhost", "127.0.0.1", "127.9.9.9", "::1", "::ffff:127.0.0.1"})
    EXPECT_TRUE(ls::is_loopback(yes)) << yes;
  for (const char* no : {"LOCALHOST", "0.0.0.0", "10.0.0.1", "::", "example.com", "[::1]", "127.0.0.1:80", ""})
    EXPECT_FALSE(ls::is_loopback(no)) << no;
}

TEST(LocalSecurityTest, HostAndOriginDecisions) {
  struct Case {
    const char* name;
    std::optional<std::string> host;
    std::optional<std::string> origin;
    bool allowed;
    const char* base = nullptr;
    const char* cors = nullptr;
    const char* scheme = "http";
  };
  const std::vector<Case> cases = {
      {"localhost", "localhost:8787", std::nullopt, true},
      {"127/8", "127.9.9.9", std::nullopt, true},
      {"bracketed ::1", "[::1]:8787", std::nullopt, true},
      {"mapped", "[::ffff:127.0.0.1]:8787", std::nullopt, true},
      {"upper case host", "LOCALHOST:8787", std::nullopt, true},
      {"unbracketed ::1", "::1", std::nullopt, false},
      {"bracketed IPv4", "[127.0.0.1]", std::nullopt, false},
      {"unbalanced bracket", "[::1:8787", std::nullopt, false},
      {"other port", "localhost:9999", std::nullopt, true},
      {"bad port", "localhost:abc", std::nullopt, false},
      {"port too large", "localhost:70000", std::nullopt, false},
      {"empty port", "localhost:", std::nullopt, true},
      {"port with leading zeros", "localhost:008787", std::nullopt, true},
      {"user info", "user@localhost:8787", std::nullopt, false},
      {"path", "localhost:8787/x", std::nullopt, false},
      {"query with own origin", "localhost:8787?x", "http://localhost:8787", true},
      {"any address", "0.0.0.0:8787", std::nullopt, false},
      {"private address", "192.168.1.5", std::nullopt, false},
      {"no host", std::nullopt, std::nullopt, false},
      {"own origin", "localhost:8787", "http://localhost:8787", true},
      {"other loopback origin", "127.0.0.1:8787", "http://localhost:8787", false},
      {"listed origin", "127.0.0.1:8787", "http://localhost:8787", true, nullptr, " http://localhost:8787 , *,,"},
      {"star is no wildcard", "localhost:8787", "http://evil.example", false, nullptr, "*"},
      {"trailing slash", "localhost:8787", "http://localhost:8787/", false},
      {"null origin", "localhost:8787", "null", false},
      {"null listed", "localhost:8787", "null", true, nullptr, "null"},
      {"empty origin", "localhost:8787", "", false},
      {"https scope", "localhost:8787", "https://localhost:8787", true, nullptr, nullptr, "https"},
      {"base url host", "app.example.com", "https://app.example.com", true, "https://app.example.com/"},
      {"base url host with port", "app.example.com:443", std::nullopt, false, "https://app.example.com/"},
      {"broken base url refuses all", "localhost:8787", std::nullopt, false, "https://[broken"},
  };
  for (const auto& c : cases) {
    EnvGuard env(c.base, c.cors);
    ls::Scope scope;
    scope.scheme = c.scheme;
    if (c.host) scope.headers.push_back({"Host", *c.host});
    if (c.origin) scope.headers.push_back({"Origin", *c.origin});
    EXPECT_EQ(ls::allowed(scope), c.allowed) << c.name;
  }
  ls::Scope twice;
  twice.headers = {{"host", "evil.example"}, {"HOST", "localhost"}};
  EXPECT_TRUE(ls::allowed(twice)) << "the last Host counts";
}

}  // namespace
