// The access-log redaction filter.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/web/access_log.hpp"
#include "app/core/logging.hpp"

namespace al = app::access_log;

namespace {

TEST(AccessLogRedaction, WorkedExamples) {
  al::drop_query("/mcp/demo");
  struct Case {
    const char* target;
    const char* logged;
  };
  const Case cases[] = {
      {"/api/divuruvav/summary", "/api/divuruvav/summary"},
      {"/share/abc", "/share/[redacted]"},
      {"/share/abc/card.png", "/share/[redacted]/card.png"},
      {"/share/", "/share/"},
      {"/share", "/share"},
      {"/share//card.png", "/share/[redacted]/card.png"},
      {"/api/mail/events/abc/open", "/api/mail/events/[redacted]/open"},
      {"/share/abc?ref=xyz", "/share/[redacted]?ref=xyz"},
      {"/auth/callback?code=abc&state=xyz", "/auth/callback?code=[redacted]&state=[redacted]"},
      {"/reset?resetToken=abc&next=%2Fhome", "/reset?resetToken=[redacted]&next=%2Fhome"},
      {"/x?%74oken=abc", "/x?%74oken=[redacted]"},
      {"/x?Token=abc", "/x?Token=abc"},
      {"/x?+token=abc", "/x?+token=abc"},
      {"/x?token", "/x?token"},
      {"/x?token=", "/x?token=[redacted]"},
      {"/x?token=a=b", "/x?token=[redacted]"},
      {"/x?token=a&token=b", "/x?token=[redacted]&token=[redacted]"},
      {"/x?", "/x?"},
      {"/x?a=1&&token=abc", "/x?a=1&&token=[redacted]"},
      {"/x?a=1?token=abc", "/x?a=1?token=abc"},
      {"/mcp/demo?anything=abc", "/mcp/demo"},
      {"/mcp/demo", "/mcp/demo"},
      {"/mcp/demo/?token=abc", "/mcp/demo/?token=[redacted]"},
      {"/x?verifyToken=1&twoFactor=2&other=3", "/x?verifyToken=[redacted]&twoFactor=[redacted]&other=3"},
      {"/x?%ff%74oken=1", "/x?%ff%74oken=1"},
      {"/x?tok%zzen=1", "/x?tok%zzen=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(al::redact_target(c.target), c.logged) << c.target;
}

TEST(AccessLogRedaction, FilterTouchesOnlyTheTargetOfAccessRecords) {
  al::AccessLogFilter f;
  struct Case {
    std::vector<al::Arg> args;
    std::vector<al::Arg> expected;
  };
  const Case cases[] = {
      {{std::string("1.2.3.4:5"), std::string("GET"), std::string("/share/t?code=1"), std::string("1.1"), 200LL},
       {std::string("1.2.3.4:5"), std::string("GET"), std::string("/share/[redacted]?code=[redacted]"),
        std::string("1.1"), 200LL}},
      {{std::string("c"), std::string("GET"), std::string("/plain"), std::string("1.1"), 200LL},
       {std::string("c"), std::string("GET"), std::string("/plain"), std::string("1.1"), 200LL}},
      {{std::string("c"), std::string("/share/t")}, {std::string("c"), std::string("/share/t")}},
      {{std::string("c"), std::string("GET"), 7LL}, {std::string("c"), std::string("GET"), 7LL}},
  };
  for (const auto& c : cases) {
    al::Record r{c.args};
    EXPECT_TRUE(f.filter(r));
    EXPECT_EQ(r.args, c.expected);
  }
}

TEST(AccessLogRedaction, InstallAttachesOneFilterAndLaterRegistrationsApply) {
  al::install();
  al::install();
  int n = 0;
  for (const auto& f : al::filters())
    if (dynamic_cast<const al::AccessLogFilter*>(f.get())) ++n;
  EXPECT_EQ(n, 1);
  EXPECT_EQ(al::redact_target("/late/path?q=1"), "/late/path?q=1");
  al::drop_query("/late/path");
  EXPECT_EQ(al::redact_target("/late/path?q=1"), "/late/path");
}

}  // namespace

// Lines from many threads leave in the order each thread wrote them, and flush() returns only once
// every line written before it is out.
TEST(AccessLogWriter, KeepsOrderAndFlushesEverything) {
  auto cap = app::logging::capture();
  constexpr int THREADS = 4, LINES = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < LINES; ++i)
        app::access_log::write({{std::string("w") + std::to_string(t), "GET", "/n/" + std::to_string(i), "1.1", 200LL}});
    });
  }
  for (auto& th : threads) th.join();
  app::access_log::flush();
  const std::string text = cap->text();
  for (int t = 0; t < THREADS; ++t) {
    std::size_t at = 0;
    for (int i = 0; i < LINES; ++i) {
      const std::string line = "w" + std::to_string(t) + " - \"GET /n/" + std::to_string(i) + " HTTP/1.1\" 200\n";
      std::size_t found = text.find(line, at);
      ASSERT_NE(found, std::string::npos) << line;
      at = found + line.size();
    }
  }
}

// Lines queued by several threads at once come out merged in the order of the times they were
// queued, not thread by thread.
TEST(AccessLogWriter, MergesThreadsInTimeOrder) {
  auto cap = app::logging::capture();
  constexpr int THREADS = 4, LINES = 3000;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < LINES; ++i)
        app::access_log::write_request("merge" + std::to_string(t), 1, "GET", "/m", "1.1", 200);
    });
  }
  for (auto& th : threads) th.join();
  app::access_log::flush();
  std::istringstream in(cap->text());
  std::string line, last_stamp;
  int seen = 0;
  while (std::getline(in, line)) {
    if (line.find(" - \"GET /m HTTP/1.1\" 200") == std::string::npos) continue;
    const std::string stamp = line.substr(0, 23);  // "YYYY-MM-DD HH:MM:SS,mmm"
    EXPECT_LE(last_stamp, stamp) << line;
    last_stamp = stamp;
    ++seen;
  }
  EXPECT_EQ(seen, THREADS * LINES);
}

// The server's direct form logs exactly what the record form logs, redaction included, and goes
// through any other attached filter like a record does.
TEST(AccessLogWriter, RequestFormMatchesTheRecordForm) {
  al::install();
  al::drop_query("/only/path");
  const std::string targets[] = {"/api/session",       "/share/abc/def?x=1",     "/api/mail/events/t0k",
                                 "/p?token=s&a=b",     "/only/path?secret=1",    "/p?state=%73&code",
                                 "/x%3F?code=1&code=2", "/share/"};
  auto cap = app::logging::capture();
  auto line_of = [&](auto log) {
    cap->clear();
    log();
    al::flush();
    const std::string text = cap->text();
    const std::size_t at = text.find("app.web.access: ");
    return at == std::string::npos ? text : text.substr(at);
  };
  for (const auto& t : targets) {
    const std::string direct = line_of([&] { al::write_request("10.0.0.1", 5000, "POST", t, "1.0", 404); });
    const std::string record = line_of([&] { al::write({{std::string("10.0.0.1:5000"), "POST", t, "1.0", 404LL}}); });
    EXPECT_EQ(direct, record) << t;
  }

  struct Drop : al::Filter {
    bool filter(al::Record& r) const override {
      return !(r.args.size() > 1 && std::get_if<std::string>(&r.args[1]) && *std::get_if<std::string>(&r.args[1]) == "DROPME");
    }
  };
  al::add_filter(std::make_shared<Drop>());
  EXPECT_EQ(line_of([&] { al::write_request("10.0.0.1", 5000, "DROPME", "/a", "1.1", 200); }), "");
  EXPECT_EQ(line_of([&] { al::write_request("10.0.0.1", 5000, "GET", "/share/s?code=1", "1.1", 200); }),
            "app.web.access: 10.0.0.1:5000 - \"GET /share/[redacted]?code=[redacted] HTTP/1.1\" 200\n");
}
