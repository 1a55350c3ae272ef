// The shipped service serves the portfolio routes from the engine slot it fills at start-up: an
// owner with nothing imported is idle, has an empty summary and no returns, and a bad day is refused.
#include <gtest/gtest.h>

#include <csignal>

#include <nlohmann/json.hpp>

#include "startup/service.hpp"

namespace {

using namespace startuptest;

TEST(PortfolioRoutesTest, ShippedServiceMountsTheRoutesForAnEmptyOwner) {
  TempBundle bundle;
  const unsigned short port = free_port();
  Service svc(bundle.exe(), dev_env(bundle, port));
  ASSERT_TRUE(svc.wait_listening(port)) << svc.log();
  const std::vector<std::string> secret{DEV_SECRET_HEADER};
  auto json = [](const Reply& r) { return nlohmann::ordered_json::parse(r.body, nullptr, false); };

  auto status = get(port, "/api/divuruvav/build-status", secret);
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(json(status)["phase"], "idle");
  auto summary = get(port, "/api/divuruvav/summary", secret);
  ASSERT_EQ(summary.status, 200) << summary.body;
  EXPECT_TRUE(json(summary)["holdings"].empty());
  EXPECT_EQ(json(summary)["categoryStatus"], (nlohmann::ordered_json{{"pending", false}, {"done", 0}, {"total", 0}}));
  auto perf = get(port, "/api/divuruvav/performance", secret);
  ASSERT_EQ(perf.status, 200) << perf.body;
  EXPECT_TRUE(json(perf)["twr"].is_null());
  EXPECT_EQ(get(port, "/api/divuruvav/performance?asOf=2024-02-30", secret).status, 400);
  EXPECT_EQ(get(port, "/api/divuruvav/summary").status, 401) << "the launch guard stands before the routes";
  EXPECT_EQ(svc.stop(SIGTERM), 0) << svc.log();
}

}  // namespace
