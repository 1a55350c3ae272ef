#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/net/client.hpp"
#include "fakes/fake_http_server.hpp"
#include "fixture.hpp"

namespace {

namespace ng = app::netguard;
using netguard_test::GuardFixture;
using netguard_test::groups_settings;
using netguard_test::offline_settings;
using qvtest::Reply;

// Every outbound request of the process through the installed guard; every host name resolves to
// the fake server on 127.0.0.1.
class ClientTest : public GuardFixture {
 protected:
  void SetUp() override {
    GuardFixture::SetUp();
    ng::install();
    server.route("*", "/*", Reply::text("ok"));
  }

  std::string url(const std::string& host, const std::string& path = "/x") const {
    return "http://" + host + ":" + std::to_string(server.port()) + path;
  }

  qvtest::FakeHttpServer server;
  app::net::ScopedResolver resolver{[](const std::string&, int) {
    return std::vector<std::string>{"127.0.0.1"};
  }};
};

TEST_F(ClientTest, RefusalsReachTheCallerAsUnreachable) {
  struct Case {
    const char* mode;
    nlohmann::ordered_json settings;
    std::string host;
    std::string refusal;  // "" when the request goes through
  };
  const std::vector<Case> cases = {
      {"groups", groups_settings(), "api.openai.com",
       "Blocked by Offline mode: Cloud AI providers (api.openai.com)"},
      {"groups", groups_settings(), "fonts.gstatic.com",
       "Blocked by Offline mode: Web fonts (Google Fonts) (fonts.gstatic.com)"},
      {"groups", groups_settings(), "api.kraken.com", ""},
      {"groups", groups_settings(), "example.org", ""},
      {"offline", offline_settings(), "api.kraken.com",
       "Blocked by Offline mode: Broker & exchange APIs (api.kraken.com)"},
      {"offline", offline_settings(), "example.org",
       "Blocked by Offline mode: example.org is not a listed service"},
      {"offline", offline_settings(), "203.0.113.7",
       "Blocked by Offline mode: 203.0.113.7 is not a listed service"},
      {"offline", offline_settings(), "127.0.0.1", ""},
      {"offline", offline_settings(), "localhost", ""},
      // The local model server's name resolves (here to this machine) and its address passes.
      {"offline", offline_settings(), "gpu-box.lan", ""},
  };
  for (const auto& c : cases) {
    save(c.settings);
    server.clear_requests();
    const std::string where = std::string(c.mode) + " " + c.host;
    try {
      auto r = app::net::get(url(c.host));
      EXPECT_EQ(c.refusal, "") << where;
      EXPECT_EQ(r.status, 200) << where;
      EXPECT_EQ(server.request_count(), 1u) << where;
    } catch (const app::net::Unreachable& e) {
      EXPECT_EQ(e.what(), c.refusal) << where;
      EXPECT_TRUE(e.refused()) << where;
      EXPECT_EQ(server.request_count(), 0u) << where;
      try {
        std::rethrow_exception(e.cause());
      } catch (const ng::NetworkBlocked& blocked) {
        EXPECT_EQ(blocked.what(), c.refusal);
      } catch (...) {
        ADD_FAILURE() << where << ": the cause is not the refusal";
      }
      EXPECT_TRUE(ng::explain(e.what()).has_value());
    }
  }
  EXPECT_EQ(ng::ledger().refused.at("unknown"), 2);
  EXPECT_EQ(ng::ledger().last_unknown_host, "203.0.113.7");
}

TEST_F(ClientTest, EveryRedirectHopIsJudgedAndCountedOnce) {
  save(groups_settings());
  server.route("GET", "/hop", Reply::redirect(url("fonts.googleapis.com", "/css")));
  app::net::Request req;
  req.url = url("api.kraken.com", "/hop");
  req.max_redirects = 3;
  try {
    app::net::request(req);
    ADD_FAILURE() << "the redirect was followed";
  } catch (const app::net::Unreachable& e) {
    EXPECT_STREQ(e.what(), "Blocked by Offline mode: Web fonts (Google Fonts) (fonts.googleapis.com)");
    EXPECT_TRUE(e.refused());
  }
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_EQ(ng::ledger().refused.at("fonts"), 1);
}

TEST_F(ClientTest, NothingIsRefusedOutsideTheDesktopOrAfterUninstall) {
  save(offline_settings());
  ::unsetenv("QV_DESKTOP");
  EXPECT_EQ(app::net::get(url("api.openai.com")).status, 200);
  ::setenv("QV_DESKTOP", "1", 1);
  EXPECT_THROW(app::net::get(url("api.openai.com")), app::net::Unreachable);
  ng::install();  // a second install adds no second guard
  EXPECT_EQ(ng::ledger().refused.at("cloud-ai"), 1);
  EXPECT_THROW(app::net::get(url("api.openai.com")), app::net::Unreachable);
  EXPECT_EQ(ng::ledger().refused.at("cloud-ai"), 2);
  EXPECT_TRUE(ng::installed());
  ng::uninstall();
  EXPECT_FALSE(ng::installed());
  EXPECT_EQ(app::net::get(url("api.openai.com")).status, 200);
}

}  // namespace
