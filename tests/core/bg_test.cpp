#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/core/bg.hpp"
#include "app/core/ctx.hpp"
#include "app/core/logging.hpp"
#include "app/core/shutdown.hpp"

namespace bg = app::bg;

namespace {

// Returns once every job queued before the call has finished: each worker takes one barrier job
// only after its previous job, and none gets past the barrier until all four hold one.
void quiesce() {
  auto barrier = std::make_shared<std::latch>(bg::WORKERS + 1);
  for (int i = 0; i < bg::WORKERS; ++i) ASSERT_TRUE(bg::submit("barrier", [barrier] { barrier->arrive_and_wait(); }));
  barrier->arrive_and_wait();
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

std::vector<std::string> bg_thread_names() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    std::getline(in, name);
    if (name.rfind("bg-", 0) == 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(BgTest, ConcurrentFirstSubmitsStartExactlyFourNamedWorkers) {
  constexpr int kSubmitters = 8;
  std::latch go(kSubmitters);
  std::vector<std::thread> submitters;
  for (int i = 0; i < kSubmitters; ++i)
    submitters.emplace_back([&] {
      go.arrive_and_wait();
      EXPECT_TRUE(bg::submit("noop", [] {}));
    });
  for (auto& t : submitters) t.join();
  quiesce();
  EXPECT_EQ(bg_thread_names(), (std::vector<std::string>{"bg-0", "bg-1", "bg-2", "bg-3"}));
}

TEST(BgTest, FullQueueDropsTheJobWithAWarning) {
  // Occupy every worker so queued jobs stay queued.
  std::latch started(bg::WORKERS);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  for (int i = 0; i < bg::WORKERS; ++i)
    ASSERT_TRUE(bg::submit("block", [&started, gate] {
      started.count_down();
      gate.wait();
    }));
  started.wait();
  EXPECT_EQ(bg::queue_depth(), 0u) << "jobs being run are not waiting";

  std::latch drained(bg::QUEUE_MAX);
  for (std::size_t i = 0; i < bg::QUEUE_MAX; ++i) ASSERT_TRUE(bg::submit("count", [&drained] { drained.count_down(); }));
  EXPECT_EQ(bg::queue_depth(), bg::QUEUE_MAX);

  auto cap = app::logging::capture();
  std::atomic<bool> dropped_ran{false};
  EXPECT_FALSE(bg::submit("dropped", [&dropped_ran] { dropped_ran = true; }));
  EXPECT_EQ(bg::queue_depth(), bg::QUEUE_MAX);
  EXPECT_EQ(count_of(cap->text(), " WARNING app.bg: [bg] queue full \u2014 dropping a refresh\n"), 1u) << cap->text();

  release.set_value();
  drained.wait();
  quiesce();
  EXPECT_FALSE(dropped_ran.load());
  EXPECT_EQ(bg::queue_depth(), 0u);
}

TEST(BgTest, FailingJobIsLoggedOnceAndEveryWorkerGoesOnUnmarked) {
  auto cap = app::logging::capture();
  // One failing job per worker: all four are held until each worker has one.
  std::latch all_failing(bg::WORKERS);
  {
    bg::WarmOrigin scope;
    for (int i = 0; i < bg::WORKERS; ++i)
      ASSERT_TRUE(bg::submit(
          "refresh_quote",
          [&all_failing](const std::string&, int) {
            all_failing.arrive_and_wait();
            throw std::runtime_error("upstream said no");
          },
          std::string("AAPL"), 5));
  }
  // Then one job per worker, submitted outside the scope: each needs all four workers alive.
  std::latch all_after(bg::WORKERS + 1);
  std::atomic<int> marked{0};
  for (int i = 0; i < bg::WORKERS; ++i)
    ASSERT_TRUE(bg::submit("after", [&] {
      if (bg::in_warm_origin()) ++marked;
      all_after.arrive_and_wait();
    }));
  all_after.arrive_and_wait();
  EXPECT_EQ(marked.load(), 0);
  EXPECT_EQ(count_of(cap->text(),
                     " WARNING app.bg: [bg] refresh failed: refresh_quote('AAPL', 5)\n"
                     "std::runtime_error: upstream said no\n"),
            static_cast<std::size_t>(bg::WORKERS))
      << cap->text();
  quiesce();  // the jobs may still touch the latches
}

TEST(BgTest, WarmOriginMarkTravelsWithJobsAndTheirChildren) {
  EXPECT_FALSE(bg::in_warm_origin());
  {
    bg::WarmOrigin outer;
    {
      bg::WarmOrigin inner;
      EXPECT_TRUE(bg::in_warm_origin());
    }
    EXPECT_TRUE(bg::in_warm_origin());
  }
  EXPECT_FALSE(bg::in_warm_origin());

  std::promise<bool> job, child, plain;
  {
    bg::WarmOrigin scope;
    ASSERT_TRUE(bg::submit("warm", [&] {
      job.set_value(bg::in_warm_origin());
      EXPECT_TRUE(bg::submit("warm_child", [&] { child.set_value(bg::in_warm_origin()); }));
    }));
  }
  EXPECT_TRUE(job.get_future().get());
  EXPECT_TRUE(child.get_future().get());
  ASSERT_TRUE(bg::submit("plain", [&] { plain.set_value(bg::in_warm_origin()); }));
  EXPECT_FALSE(plain.get_future().get());
  quiesce();
}

TEST(BgTest, JobRunsInTheSubmittersContextAndLeavesNoneBehind) {
  std::promise<std::string> bound, unbound;
  {
    app::ctx::Context c;
    c.client_ip = "10.1.2.3";
    app::ctx::Bind b(c);
    ASSERT_TRUE(bg::submit("bound", [&] { bound.set_value(app::ctx::current().client_ip); }));
  }
  EXPECT_EQ(bound.get_future().get(), "10.1.2.3");
  // Every worker must have shed the context: run one unbound job per worker at the same time.
  std::latch all(bg::WORKERS);
  std::atomic<int> leaked{0};
  for (int i = 0; i < bg::WORKERS; ++i)
    ASSERT_TRUE(bg::submit("unbound", [&] {
      if (!app::ctx::current().client_ip.empty()) ++leaked;
      all.count_down();
      all.wait();
    }));
  all.wait();
  EXPECT_EQ(leaked.load(), 0);
  quiesce();
}

TEST(BgTest, ArmingAKeyAgainReplacesItsJobAndMovesItsDeadline) {
  std::atomic<int> first{0}, second{0}, other{0};
  std::promise<void> done, other_done;
  // Sets a flag when the job holding it is let go, run or not.
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  auto marker = std::shared_ptr<void>(nullptr, [dropped](void*) { *dropped = true; });
  bg::submit_after("slot", 0.2, {"first", "()", [&first, marker] { ++first; }});
  marker.reset();
  bg::submit_after("slot", 0.2, {"second", "()", [&] {
                     ++second;
                     done.set_value();
                   }});
  bg::submit_after("other", 0.0, {"other", "()", [&] {
                     ++other;
                     other_done.set_value();
                   }});
  EXPECT_TRUE(*dropped);  // the replaced job is gone at once
  ASSERT_EQ(other_done.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(first.load(), 0);
  EXPECT_EQ(second.load(), 1);
  EXPECT_EQ(other.load(), 1);
  EXPECT_EQ(bg::timers_pending(), 0u);
  quiesce();
}

TEST(BgTest, ShutdownDropsWaitingWorkJoinsTheWorkersAndAStopRefusesMore) {
  bg::ensure();
  std::latch started(1);
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::atomic<bool> finished{false}, queued_ran{false}, timer_ran{false};
  ASSERT_TRUE(bg::submit("in hand", [&, gate] {
    started.count_down();
    gate.wait();
    finished = true;
  }));
  started.wait();
  for (int i = 1; i < bg::WORKERS; ++i) ASSERT_TRUE(bg::submit("busy", [gate] { gate.wait(); }));
  ASSERT_TRUE(bg::submit("waiting", [&] { queued_ran = true; }));
  bg::submit_after("later", 60.0, {"timer", "()", [&] { timer_ran = true; }});
  std::thread stopper([] { bg::shutdown(); });
  // Every worker is held, so only the shutdown takes the waiting job and the timer away.
  while (bg::queue_depth() > 0 || bg::timers_pending() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  release.set_value();
  stopper.join();
  EXPECT_TRUE(finished);  // the job in hand ran to its end before the join returned
  EXPECT_FALSE(queued_ran);
  EXPECT_FALSE(timer_ran);
  EXPECT_EQ(bg::queue_depth(), 0u);
  EXPECT_EQ(bg::timers_pending(), 0u);
  EXPECT_TRUE(bg_thread_names().empty());

  // Once the service's stop is requested nothing is queued or armed.
  app::shutdown::request();
  EXPECT_FALSE(bg::submit("refused", [] {}));
  bg::submit_after("refused", 0.0, {"refused", "()", [] {}});
  EXPECT_EQ(bg::timers_pending(), 0u);
  EXPECT_TRUE(bg_thread_names().empty());
  app::shutdown::reset();

  // A process that serves again starts the pool again.
  std::promise<void> again;
  ASSERT_TRUE(bg::submit("again", [&] { again.set_value(); }));
  EXPECT_EQ(again.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  quiesce();
  EXPECT_EQ(bg_thread_names(), (std::vector<std::string>{"bg-0", "bg-1", "bg-2", "bg-3"}));
}

}  // namespace
