// Insight seen marks: the run of sightings, acknowledgements, pruning in batches, and sightings
// and acknowledgements of one owner arriving at the same time.
#include <thread>

#include "app/models/conventions.hpp"
#include "store/store_fixture.hpp"

namespace storetest {
namespace {

using namespace app::store;

std::vector<Json> cards(std::initializer_list<const char*> ids) {
  std::vector<Json> out;
  for (const char* id : ids) out.push_back(Json{{"id", id}, {"title", id}});
  return out;
}

class InsightSeenMarks : public StoreTest {
 protected:
  // Moves every mark of the owner `hours` into the past.
  void age(double hours) {
    auto marks = app::db::with_session([&](app::db::Session& s) {
      return s.query("SELECT owner_sid, insight_id, first_seen, last_seen, acked_at FROM insight_seen");
    });
    const auto shift = std::chrono::microseconds(static_cast<std::int64_t>(hours * 3600e6));
    for (const auto& m : marks) {
      auto acked = m.get<std::optional<app::db::Timestamp>>(4);
      exec("UPDATE insight_seen SET first_seen = ?, last_seen = ?, acked_at = ? WHERE owner_sid = ? AND insight_id = ?",
           {m.get<app::db::Timestamp>(2) - shift, m.get<app::db::Timestamp>(3) - shift,
            acked ? std::optional<app::db::Timestamp>(*acked - shift) : std::nullopt, m.get<std::string>(0),
            m.get<std::string>(1)});
    }
  }
};

TEST_F(InsightSeenMarks, RunsOfSightingsAndAcknowledgements) {
  std::vector<Json> none;
  decorate_seen(none);
  EXPECT_EQ(count("SELECT COUNT(*) FROM insight_seen"), 0);

  auto first = cards({"a:1", "b:2", "a:1"});
  decorate_seen(first);
  EXPECT_EQ(count("SELECT COUNT(*) FROM insight_seen"), 2);
  EXPECT_EQ(first[0]["isNew"], true);
  EXPECT_EQ(first[0]["firstSeen"], first[2]["firstSeen"]);
  EXPECT_EQ(first[0]["firstSeen"].get<std::string>().back(), 'Z');

  age(10.0 / 60);
  auto second = cards({"a:1", "b:2"});
  decorate_seen(second);
  EXPECT_EQ(second[0]["isNew"], true);
  EXPECT_EQ(second[0]["firstSeen"], second[1]["firstSeen"]) << "the run goes on from its first sighting";
  EXPECT_LT(second[0]["firstSeen"].get<std::string>(), first[0]["firstSeen"].get<std::string>());

  EXPECT_FALSE(ack_insight(""));
  EXPECT_FALSE(ack_insight("never:shown"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM insight_seen"), 2);
  EXPECT_TRUE(ack_insight("a:1"));
  auto acked_at = [&] {
    return app::db::with_session([&](app::db::Session& s) {
      return s.query_one("SELECT acked_at FROM insight_seen WHERE insight_id = 'a:1'")->get<std::string>(0);
    });
  };
  const std::string when = acked_at();
  EXPECT_TRUE(ack_insight("a:1"));
  EXPECT_EQ(acked_at(), when) << "a second acknowledgement keeps the first time";

  auto third = cards({"a:1", "b:2"});
  decorate_seen(third);
  EXPECT_EQ(third[0]["isNew"], false);
  EXPECT_EQ(third[1]["isNew"], true);

  age(23.9);  // a gap within one day keeps the run
  auto fourth = cards({"a:1"});
  decorate_seen(fourth);
  EXPECT_EQ(fourth[0]["isNew"], false);

  age(25);  // more than a day: a new run, unacknowledged
  auto fifth = cards({"a:1"});
  decorate_seen(fifth);
  EXPECT_EQ(fifth[0]["isNew"], true);

  // Other owners neither see nor change these marks.
  AsOwner other("user:7");
  EXPECT_FALSE(ack_insight("a:1"));
  auto theirs = cards({"b:2"});
  decorate_seen(theirs);
  EXPECT_EQ(count("SELECT COUNT(*) FROM insight_seen"), 3);

  std::vector<Json> broken = {Json{{"title", "no id"}}};
  EXPECT_THROW(decorate_seen(broken), std::out_of_range);
  EXPECT_FALSE(broken[0].contains("isNew"));
}

TEST_F(InsightSeenMarks, PruneDeletesOldMarksInBatches) {
  const auto now = app::models::utcnow();
  app::db::with_session([&](app::db::Session& s) {
    for (int i = 0; i < 450; ++i) {
      auto t = now - std::chrono::hours(24 * 91) - std::chrono::minutes(i);
      s.exec("INSERT INTO insight_seen (owner_sid, insight_id, first_seen, last_seen) VALUES (?, ?, ?, ?)",
             {i % 2 ? "local" : "user:1", "c:" + std::to_string(i), t, t});
    }
    auto edge = now - std::chrono::hours(24 * 90) + std::chrono::minutes(5);
    s.exec("INSERT INTO insight_seen (owner_sid, insight_id, first_seen, last_seen) VALUES ('local', 'edge', ?, ?)",
           {edge, edge});
  });
  EXPECT_EQ(prune_seen(), 200);
  EXPECT_EQ(prune_seen(), 200);
  EXPECT_EQ(prune_seen(), 50);
  EXPECT_EQ(prune_seen(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM insight_seen"), 1);
}

TEST_F(InsightSeenMarks, ConcurrentSightingsAndAcknowledgementsKeepEveryChange) {
  auto initial = cards({"a:1", "b:2", "c:3"});
  decorate_seen(initial);
  std::atomic<bool> failed{false};
  std::thread viewer(app::ctx::wrap([&] {
    try {
      for (int i = 0; i < 30; ++i) {
        auto list = cards({"a:1", "b:2", "c:3", "d:4"});
        decorate_seen(list);
      }
    } catch (...) {
      failed = true;
    }
  }));
  std::thread acker(app::ctx::wrap([&] {
    try {
      for (int i = 0; i < 30; ++i) {
        ack_insight("a:1");
        ack_insight("b:2");
      }
    } catch (...) {
      failed = true;
    }
  }));
  viewer.join();
  acker.join();
  EXPECT_FALSE(failed);
  EXPECT_EQ(count("SELECT COUNT(*) FROM insight_seen"), 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM insight_seen WHERE acked_at IS NOT NULL"), 2)
      << "no sighting overwrote an acknowledgement";
  auto after = cards({"a:1", "b:2", "c:3"});
  decorate_seen(after);
  EXPECT_EQ(after[0]["isNew"], false);
  EXPECT_EQ(after[2]["isNew"], true);
}

}  // namespace
}  // namespace storetest
