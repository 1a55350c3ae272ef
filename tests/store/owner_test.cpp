// The owner key and the striped re-entrant owner write locks.
#include <future>
#include <thread>

#include "store/store_fixture.hpp"

namespace storetest {
namespace {

using namespace app::store;

class OwnerLocks : public StoreTest {};

// Holds `owner`'s stripe on another thread through `body` (which runs in that thread), while a
// third thread asks for the stripe of `other`; returns whether that thread got it only after the
// holder let go.
bool waits_for_holder(const std::string& owner, const std::string& other, const std::function<void()>& body) {
  std::atomic<bool> released{false};
  std::promise<void> holding;
  std::thread holder([&] {
    {
      sources_write_lock hold(owner);
      body();
      holding.set_value();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      released = true;
    }
  });
  holding.get_future().wait();
  bool waited = false;
  std::thread contender([&] {
    sources_write_lock hold(other);
    waited = released;
  });
  contender.join();
  holder.join();
  return waited;
}

TEST_F(OwnerLocks, OwnerIdComesFromTheBoundSession) {
  EXPECT_EQ(_owner_sid(), "local");
  {
    AsOwner guest("0123456789abcdef0123456789abcdef");
    EXPECT_EQ(_owner_sid(), "0123456789abcdef0123456789abcdef");
    std::string seen;
    std::thread t(app::ctx::wrap([&] { seen = _owner_sid(); }));
    t.join();
    EXPECT_EQ(seen, "0123456789abcdef0123456789abcdef");
  }
  EXPECT_EQ(_owner_sid(), "local");
  EXPECT_EQ(lock_stripe("local"), lock_stripe(std::string("lo") + "cal"));
  EXPECT_LT(lock_stripe(""), _SOURCE_LOCK_STRIPES);
}

TEST_F(OwnerLocks, LocksAreReentrantAndReleasedOnEveryWayOut) {
  auto wrapped = owner_mutation([](int x) {
    sources_write_lock again;  // the same owner on the same thread does not block
    if (x < 0) throw std::runtime_error("negative");
    return x * 2;
  });
  EXPECT_EQ(wrapped(21), 42);
  EXPECT_THROW(wrapped(-1), std::runtime_error);
  EXPECT_TRUE(waits_for_holder("local", "local", [] {}));
  EXPECT_TRUE(waits_for_holder("", "", [] {
    sources_write_lock inner("");  // re-entered; the stripe stays held until the outermost hold ends
  })) << "an empty owner id is an id of its own";
  EXPECT_TRUE(waits_for_holder("user:1", "user:1", [] { owner_mutation([] {})(); }));
}

}  // namespace
}  // namespace storetest
