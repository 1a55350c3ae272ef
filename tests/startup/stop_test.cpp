// Stopping the running service while it builds a portfolio whose quote service accepts requests
// and never answers: the stop wakes the waits on the network and the build, joins every thread of
// the service and ends with status 0 within seconds, with nothing left running while the process
// exits (this binary runs the service built with AddressSanitizer).
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <map>
#include <string>
#include <thread>

#include "fakes/fake_http_server.hpp"
#include "startup/service.hpp"

namespace {

using namespace startuptest;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(DesktopStop, SignalDuringABuildEndsCleanlyWithinSeconds) {
  struct Case {
    const char* name;
    bool quotes_hang;   // the quote service accepts and never answers; else it refuses connections
    bool reader_waits;  // a reader's handler builds the portfolio too
  };
  const Case cases[] = {
      {"the timer's build, computing", false, false},
      {"the timer's build, waiting on quotes", true, false},
      {"a reader's build and the timer's, waiting on quotes", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qvtest::FakeHttpServer quotes;
    quotes.route("*", "/*", qvtest::Reply::json("{}").after(10min));
    std::map<std::string, std::string> extra{{"NO_BENCH_WARM", "1"}};
    if (c.quotes_hang) extra["QV_QUOTE_BASE_URL"] = quotes.base_url();
    TempBundle bundle;
    fs::copy(qvtest::source_dir() / "transaction_data_synthetic", bundle.path() / "transaction_data_synthetic",
             fs::copy_options::recursive);
    const unsigned short port = free_port();
    Service svc(bundle.exe(), dev_env(bundle, port, extra));
    ASSERT_TRUE(svc.wait_listening(port)) << svc.log();
    ASSERT_EQ(post(port, "/api/demo/seed", "", {DEV_SECRET_HEADER}).status, 200) << svc.log();

    std::thread reader;
    if (c.reader_waits) reader = std::thread([port] { get(port, "/api/divuruvav/summary", {DEV_SECRET_HEADER}); });
    // Signalled as soon as the build is under way: its first request waits, or its parse is done.
    const bool building = qvtest::eventually(
        [&] {
          return c.quotes_hang ? quotes.request_count() > 0 : svc.log().find("[build] parsed") != std::string::npos;
        },
        30s, 2ms);
    const auto asked = std::chrono::steady_clock::now();
    ::kill(svc.pid(), SIGTERM);
    const auto status = svc.wait_for(5s);
    const auto took = std::chrono::steady_clock::now() - asked;
    if (!status) svc.stop(SIGKILL);
    if (reader.joinable()) reader.join();
    EXPECT_TRUE(building) << svc.log();
    ASSERT_TRUE(status.has_value()) << "still running 5 s after the signal\n" << svc.log();
    EXPECT_EQ(*status, 0) << svc.log();
    EXPECT_LT(took, 5s);
    EXPECT_EQ(svc.log().find("AddressSanitizer"), std::string::npos) << svc.log();
    EXPECT_NE(svc.log().find("Stopped"), std::string::npos) << svc.log();
  }
}

}  // namespace
