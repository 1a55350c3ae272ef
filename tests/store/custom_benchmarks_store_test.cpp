// Custom benchmark edits read, change and store the settings document under the owner's write lock.
#include <thread>

#include "app/custom_benchmarks/definitions.hpp"
#include "app/store/settings.hpp"
#include "store/store_fixture.hpp"

namespace {

using namespace storetest;
namespace cb = app::custom_benchmarks;

class CustomBenchmarkStore : public StoreTest {};

cb::Json def_body(int i) {
  return cb::Json{{"name", "Mix " + std::to_string(i)},
                  {"components", cb::Json::parse(R"([{"symbol":"VWCE.DE","weight":60},{"symbol":"IWDA.AS","weight":40}])")},
                  {"rebalance", "monthly"}};
}

TEST_F(CustomBenchmarkStore, ConcurrentEditsAndOtherSettingsWritesLoseNothing) {
  app::store::save_settings(cb::Json{{"baseCurrency", "EUR"}});
  std::vector<std::thread> threads;
  std::atomic<int> refused{0};
  for (int i = 0; i < 14; ++i)
    threads.emplace_back([i, &refused] {
      try {
        cb::add(def_body(i));
      } catch (const cb::InvalidBenchmark& e) {
        EXPECT_STREQ(e.what(), "At most 10 custom benchmarks \u2014 delete one before adding another.");
        ++refused;
      }
    });
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([i] {
      app::store::update_settings([i](cb::Json& doc) { doc["other" + std::to_string(i)] = i; });
    });
  for (auto& t : threads) t.join();
  const cb::Json doc = app::store::load_settings();
  EXPECT_EQ(doc["baseCurrency"], "EUR");
  for (int i = 0; i < 8; ++i) EXPECT_EQ(doc["other" + std::to_string(i)], i);
  EXPECT_EQ(cb::load().size(), 10u);  // the cap holds under concurrency
  EXPECT_EQ(refused, 4);

  // Change, keep the name, rename onto another's name, remove.
  const cb::Json first = cb::load()[0];
  const std::string id = first["id"];
  cb::Json keep = def_body(0);
  keep["name"] = first["name"];
  auto same = cb::replace(id, keep);
  ASSERT_TRUE(same);
  EXPECT_EQ((*same)["id"], id);
  const std::string other = cb::load()[1]["name"];
  cb::Json clash = def_body(0);
  clash["name"] = other;
  EXPECT_THROW(cb::replace(id, clash), cb::InvalidBenchmark);
  EXPECT_FALSE(cb::replace("deadbeef", def_body(0)));
  EXPECT_TRUE(cb::remove(id));
  EXPECT_EQ(cb::load().size(), 9u);
  // Saving a list with an invalid element stores the rest only.
  cb::Json list = cb::load();
  list.push_back(cb::Json{{"name", "no id"}});
  cb::save(list);
  EXPECT_EQ(cb::load().size(), 9u);
  EXPECT_EQ(app::store::load_settings()["other3"], 3);
}

}  // namespace
