// Bounded worker pools and the session pool's wait queue: admitted at once, admitted after a
// wait, refused (full, timeout), the client gone, the caller giving up, and errors of the job.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <thread>

#include "app/core/ctx.hpp"
#include "app/workers/pools.hpp"

namespace pools = app::workers::pools;
using namespace std::chrono_literals;

namespace {

// Waits (without a time limit that a slow machine could break) until `pred` holds.
template <class P>
void eventually(P pred) {
  while (!pred()) std::this_thread::sleep_for(1ms);
}

// Holds every free slot of a gate for the life of the object.
struct HoldAll {
  pools::Gate& gate;
  int held = 0;
  explicit HoldAll(pools::Gate& g) : gate(g) {
    while (gate.try_acquire()) ++held;
  }
  void give_one() {
    --held;
    pools::release(gate);
  }
  ~HoldAll() {
    while (held-- > 0) pools::release(gate);
  }
};

void expect_busy(const std::function<void()>& fn) {
  try {
    fn();
    FAIL() << "expected the busy refusal";
  } catch (const app::web::HttpError& e) {
    EXPECT_EQ(e.status, 503);
    EXPECT_EQ(e.detail, "The server is busy; retry shortly.");
    EXPECT_EQ(e.headers.get("Retry-After").value_or(""), "2");
  }
}

}  // namespace

TEST(WaitQueue, OutcomesOfOneWaiter) {
  struct Case {
    const char* name;
    double seconds;
    bool free_slot_later;
    bool client_leaves;
    const char* outcome;
    bool holds_slot;
  };
  const Case cases[] = {
      {"slot freed during the wait", 30.0, true, false, "waited", true},
      {"no slot within the time", 0.05, false, false, "timeout", false},
      {"client leaves", 30.0, false, true, "gone", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pools::Gate gate(1);
    ASSERT_TRUE(gate.try_acquire());
    pools::WaitQueue q(c.seconds, 4);
    std::atomic<bool> gone{false};
    auto result = std::async(std::launch::async, [&] { return q.admit(gate, [&] { return gone.load(); }); });
    eventually([&] { return q.waiting() == 1; });
    if (c.free_slot_later) {
      gate.release();
      q.wake();
    }
    if (c.client_leaves) gone = true;
    EXPECT_EQ(result.get(), c.outcome);
    EXPECT_EQ(q.waiting(), 0);
    EXPECT_EQ(gate.available(), c.holds_slot ? 0 : (c.free_slot_later ? 1 : 0));
  }
}

TEST(WaitQueue, FullWhenEveryPlaceIsTakenAndFirstComeFirstServed) {
  pools::Gate gate(1);
  ASSERT_TRUE(gate.try_acquire());
  pools::WaitQueue q(30.0, 2);
  auto first = std::async(std::launch::async, [&] { return q.admit(gate); });
  eventually([&] { return q.waiting() == 1; });
  auto second = std::async(std::launch::async, [&] { return q.admit(gate); });
  eventually([&] { return q.waiting() == 2; });

  EXPECT_EQ(q.admit(gate), "full");  // nothing waits, the count is unchanged
  EXPECT_EQ(q.waiting(), 2);

  gate.release();
  q.wake();
  EXPECT_EQ(first.get(), "waited");  // the one parked first
  EXPECT_EQ(second.wait_for(20ms), std::future_status::timeout);
  EXPECT_EQ(q.waiting(), 1);

  gate.release();
  q.wake();
  EXPECT_EQ(second.get(), "waited");
}

TEST(WaitQueue, WakeWithNobodyParkedIsNotRemembered) {
  pools::Gate gate(1);
  ASSERT_TRUE(gate.try_acquire());
  pools::WaitQueue q(0.05, 2);
  q.wake();
  EXPECT_EQ(q.admit(gate), "timeout");
}

TEST(WaitQueue, CancelledWaiterLeavesNothingBehindAndPassesNoSlotOn) {
  pools::Gate gate(1);
  ASSERT_TRUE(gate.try_acquire());
  pools::WaitQueue q(30.0, 2);
  std::stop_source stop;
  auto result = std::async(std::launch::async, [&] { return q.admit(gate, {}, stop.get_token()); });
  eventually([&] { return q.waiting() == 1; });
  stop.request_stop();
  EXPECT_THROW(result.get(), pools::Cancelled);
  EXPECT_EQ(q.waiting(), 0);

  // A later waiter is woken by the next release: the cancelled one is no longer parked.
  auto later = std::async(std::launch::async, [&] { return q.admit(gate); });
  eventually([&] { return q.waiting() == 1; });
  gate.release();
  q.wake();
  EXPECT_EQ(later.get(), "waited");
}

TEST(Pools, RunsOnThePoolWithTheCallersContext) {
  app::ctx::Context c;
  c.client_ip = "203.0.113.9";
  app::ctx::Bind bind(c);
  const auto caller = std::this_thread::get_id();
  auto [ip, thread] = pools::run(pools::COMPUTE, [] {
    return std::make_pair(app::ctx::current().client_ip, std::this_thread::get_id());
  });
  EXPECT_EQ(ip, "203.0.113.9");
  EXPECT_NE(thread, caller);
  EXPECT_EQ(pools::COMPUTE.available(), 2);
}

TEST(Pools, PoolsWithoutAQueueRefuseAtOnce) {
  for (pools::Gate* gate : {&pools::NETWORK, &pools::COMPUTE}) {
    const std::string label = pools::label(*gate);
    SCOPED_TRACE(label);
    const double full = pools::admissions(label, "full");
    const double waited = pools::wait_seconds(label);
    HoldAll hold(*gate);
    bool ran = false;
    expect_busy([&] { pools::run(*gate, [&] { ran = true; }); });
    EXPECT_FALSE(ran);
    EXPECT_EQ(pools::admissions(label, "full"), full + 1);
    EXPECT_EQ(pools::wait_seconds(label), waited);
  }
}

TEST(Pools, OtherGatesHaveNoQueueAndRunOnTheSessionPool) {
  pools::Gate gate(1);
  EXPECT_EQ(pools::label(gate), "other");
  EXPECT_EQ(pools::queue_for(gate), nullptr);
  EXPECT_EQ(&pools::pool_for(gate), &pools::pool_for(pools::SESSION));
  EXPECT_EQ(pools::run(gate, [] { return 7; }), 7);
  ASSERT_TRUE(gate.try_acquire());
  expect_busy([&] { pools::run(gate, [] { return 0; }); });
  gate.release();
}

TEST(Pools, SessionCallerWaitsForAFreedSlot) {
  const double waited = pools::admissions("session", "waited");
  HoldAll hold(pools::SESSION);
  auto result = std::async(std::launch::async, [] { return pools::run(pools::SESSION, [] { return 42; }); });
  eventually([] { return pools::waiting() == 1; });
  hold.give_one();
  EXPECT_EQ(result.get(), 42);
  EXPECT_EQ(pools::admissions("session", "waited"), waited + 1);
  EXPECT_GT(pools::wait_seconds("session"), 0.0);
}

TEST(Pools, SessionCallerWhoseClientLeavesIsRefused) {
  const double gone_before = pools::admissions("session", "gone");
  HoldAll hold(pools::SESSION);
  std::atomic<bool> gone{false};
  bool ran = false;
  auto result = std::async(std::launch::async, [&] {
    pools::RunOptions<void> o;
    o.gone = [&] { return gone.load(); };
    pools::run(pools::SESSION, [&] { ran = true; }, o);
  });
  eventually([] { return pools::waiting() == 1; });
  gone = true;
  expect_busy([&] { result.get(); });
  EXPECT_FALSE(ran);
  EXPECT_EQ(pools::admissions("session", "gone"), gone_before + 1);
  EXPECT_EQ(pools::waiting(), 0);
}

TEST(Pools, SessionQueueRefusesPastItsWaiterPlaces) {
  const double full = pools::admissions("session", "full");
  HoldAll hold(pools::SESSION);
  std::atomic<bool> leave{false};
  std::vector<std::future<void>> waiters;
  for (int i = 0; i < pools::SESSION_WAITERS; ++i) {
    waiters.push_back(std::async(std::launch::async, [&] {
      pools::RunOptions<void> o;
      o.gone = [&] { return leave.load(); };
      try {
        pools::run(pools::SESSION, [] {}, o);
      } catch (const app::web::HttpError&) {
      }
    }));
  }
  eventually([] { return pools::waiting() == pools::SESSION_WAITERS; });
  expect_busy([] { pools::run(pools::SESSION, [] {}); });
  EXPECT_EQ(pools::admissions("session", "full"), full + 1);
  leave = true;
  for (auto& w : waiters) w.get();
  EXPECT_EQ(pools::waiting(), 0);
}

TEST(Pools, ErrorsOfTheJobReachTheCallerAndFreeTheSlot) {
  EXPECT_THROW(pools::run(pools::COMPUTE, []() -> int { throw std::domain_error("bad input"); }), std::domain_error);
  EXPECT_EQ(pools::COMPUTE.available(), 2);
}

TEST(Pools, CallerGivingUpWhileTheJobRunsKeepsTheSlotUntilItEnds) {
  std::latch started(1), finish(1);
  std::promise<int> handed_over;
  std::stop_source stop;
  auto caller = std::async(std::launch::async, [&] {
    pools::RunOptions<int> o;
    o.cancel = stop.get_token();
    o.on_cancel = [&](int&& v) { handed_over.set_value(v); };
    return pools::run(pools::COMPUTE, [&] {
      started.count_down();
      finish.wait();
      return 5;
    }, o);
  });
  started.wait();
  stop.request_stop();
  EXPECT_THROW(caller.get(), pools::Cancelled);
  EXPECT_EQ(pools::COMPUTE.available(), 1);  // the running job still holds its slot
  finish.count_down();
  EXPECT_EQ(handed_over.get_future().get(), 5);
  eventually([] { return pools::COMPUTE.available() == 2; });
}

TEST(Pools, QueuedJobWithdrawnBeforeItStartsNeverRuns) {
  pools::ThreadPool pool(1, "test");
  std::latch release(1);
  auto blocker = std::make_shared<pools::ThreadPool::Job>();
  blocker->body = [&] { release.wait(); };
  pool.submit(blocker);
  bool ran = false;
  std::optional<bool> done_ran;
  auto queued = std::make_shared<pools::ThreadPool::Job>();
  queued->body = [&] { ran = true; };
  queued->on_done([&](bool r) { done_ran = r; });
  pool.submit(queued);
  EXPECT_TRUE(queued->withdraw());
  EXPECT_EQ(done_ran, std::optional<bool>(false));
  release.count_down();
  pool.shutdown();
  EXPECT_FALSE(ran);
}

TEST(Pools, GateRefusesToGiveBackMoreThanItHolds) {
  pools::Gate gate(1);
  EXPECT_THROW(gate.release(), std::logic_error);
}
