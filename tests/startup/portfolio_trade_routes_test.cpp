// The shipped service serves the trade log, flow, coverage, dividends and benchmark routes of an
// owner with nothing imported, without reaching any outside service.
#include <gtest/gtest.h>

#include <csignal>

#include <nlohmann/json.hpp>

#include "startup/service.hpp"

namespace {

using namespace startuptest;

TEST(PortfolioTradeRoutesTest, ShippedServiceAnswersAnEmptyOwnersTradesFlowsAndBenchmarks) {
  TempBundle bundle;
  const unsigned short port = free_port();
  Service svc(bundle.exe(), dev_env(bundle, port));
  ASSERT_TRUE(svc.wait_listening(port)) << svc.log();
  const std::vector<std::string> secret{DEV_SECRET_HEADER};
  struct Case {
    std::string path;
    long status;
    std::string body;  // compact JSON, "" when not compared
  };
  const Case cases[] = {
      {"/api/divuruvav/trades", 200,
       R"({"trades":[],"total":0,"offset":0,"all":0,"facets":{"types":[],"accounts":[],"assets":[]}})"},
      {"/api/divuruvav/trades?dir=up", 422, R"({"detail":"dir must be asc or desc"})"},
      {"/api/divuruvav/trade-flows?period=year&count=1&today=2024-03-05", 200, ""},
      {"/api/divuruvav/trade-days", 200, R"({"days":[]})"},
      {"/api/divuruvav/flow-days", 200, R"({"days":[]})"},
      {"/api/divuruvav/source-coverage", 200, R"({"sources":[]})"},
      {"/api/divuruvav/activity", 200, ""},
      {"/api/divuruvav/dividends", 200, ""},
      {"/api/divuruvav/benchmark/sp500", 200, R"({"series":[],"key":"sp500","label":"S&P 500"})"},
      {"/api/divuruvav/benchmark/nope", 404, R"({"detail":"Unknown benchmark nope"})"},
      {"/api/benchmarks/custom", 200, R"({"benchmarks":[],"max":10})"},
  };
  for (const Case& c : cases) {
    const Reply r = get(port, c.path, secret);
    EXPECT_EQ(r.status, c.status) << c.path << " " << r.body;
    if (!c.body.empty()) {
      auto got = nlohmann::ordered_json::parse(r.body, nullptr, false);
      if (got.is_object()) got.erase("currency");  // the owner's display currency, whichever it is
      EXPECT_EQ(got, nlohmann::ordered_json::parse(c.body))
          << c.path << " " << r.body;
    }
  }
  EXPECT_EQ(svc.stop(SIGTERM), 0) << svc.log();
}

}  // namespace
