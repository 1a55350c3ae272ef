#include <gtest/gtest.h>

#include <thread>

#include "app/core/ctx.hpp"
#include "app/core/logging.hpp"

namespace {

TEST(CtxTest, BindRestoresAndWrapCarriesAcrossThreads) {
  EXPECT_EQ(app::ctx::current().client_ip, "");
  std::function<std::string()> job;
  {
    app::ctx::Context c;
    c.client_ip = "10.0.0.1";
    app::ctx::Bind outer(c);
    {
      c.client_ip = "10.0.0.2";
      app::ctx::Bind inner(c);
      EXPECT_EQ(app::ctx::current().client_ip, "10.0.0.2");
    }
    EXPECT_EQ(app::ctx::current().client_ip, "10.0.0.1");
    job = app::ctx::wrap([] { return app::ctx::current().client_ip; });
  }
  EXPECT_EQ(app::ctx::current().client_ip, "");
  std::string seen;
  std::thread t([&] { seen = job(); });
  t.join();
  EXPECT_EQ(seen, "10.0.0.1");
}

TEST(LoggingTest, LineFormatAndLevels) {
  app::logging::configure("debug");
  auto cap = app::logging::capture();
  app::logging::get("app.test")->warn("hello {}", 1);
  auto text = cap->text();
  // "YYYY-MM-DD HH:MM:SS,mmm WARNING app.test: hello 1\n"
  ASSERT_EQ(text.size(), 23 + std::string(" WARNING app.test: hello 1\n").size()) << text;
  EXPECT_EQ(text.substr(19, 1), ",");
  EXPECT_EQ(text.substr(23), " WARNING app.test: hello 1\n");
  EXPECT_THROW(app::logging::configure("verbose"), app::logging::UnknownLevel);
  app::logging::configure("INFO");
  cap->clear();
  app::logging::get("app.test")->debug("hidden");
  EXPECT_EQ(cap->text(), "");
}

}  // namespace
