// The idle sweep: which owners lose their rows, which sessions leave memory, the throttle, and a
// failing transaction that deletes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "app/core/logging.hpp"
#include "app/models/conventions.hpp"
#include "app/models/owned.hpp"
#include "app/session/session.hpp"
#include "session/session_db.hpp"

namespace {

using namespace app::session;

// Each sweep of this binary starts well past the previous one's throttle, yet far enough inside the
// session lifetime that sessions touched now are not idle.
double next_sweep_time() {
  static double offset = 0.0;
  offset += 2 * _SWEEP_EVERY;
  return now_seconds() + offset;
}

class SweepTest : public ::testing::Test {
 protected:
  void TearDown() override { set_hooks({}); }

  // One row in every per-owner table, parents before the rows that reference them.
  void seed_owner(const std::string& owner) {
    auto tables = app::models::OWNED_BY_SID();
    std::reverse(tables.begin(), tables.end());
    for (const auto& t : tables) db.seed(t.table, owner);
  }
  void guest_record(const std::string& sid, double age_seconds) {
    auto seen = app::models::utcnow() - std::chrono::duration_cast<std::chrono::microseconds>(
                                            std::chrono::duration<double>(age_seconds));
    db.seed("guest_sessions", "", {{"sid", app::db::Value(sid)}, {"last_seen", app::db::Value(seen)}});
  }
  std::int64_t rows_of(const std::string& owner) {
    std::int64_t n = 0;
    for (const auto& t : app::models::OWNED_BY_SID())
      n += db.count("SELECT count(*) FROM " + t.table + " WHERE owner_sid = ?", {app::db::Value(owner)});
    return n;
  }
  bool has_record(const std::string& sid) {
    return db.count("SELECT count(*) FROM guest_sessions WHERE sid = ?", {app::db::Value(sid)}) == 1;
  }
  std::shared_ptr<Session> resident_guest(double last_seen) {
    auto s = resolve(new_guest_id());
    s->last_seen = last_seen;
    return s;
  }

  qvtest::SessionDb db;
  const double ttl = config().ttl_seconds;
  const std::int64_t tables = static_cast<std::int64_t>(app::models::OWNED_BY_SID().size());
};

TEST_F(SweepTest, PurgesExpiredGuestsEverywhereAndNeverTheLocalOwner) {
  const double now = next_sweep_time();
  const std::string old_guest = new_guest_id();   // guest record past the lifetime, not resident
  auto idle_guest = resident_guest(now - ttl - 1);  // idle in memory, rows but its record is fresh
  auto edge_guest = resident_guest(now - ttl);      // exactly the lifetime old: not idle
  auto account = resolve_auth(424242, "a@example.com");
  account->last_seen = now - ttl - 1;
  for (const auto& owner : {old_guest, idle_guest->id, edge_guest->id, std::string("local"), account->id})
    seed_owner(owner);
  guest_record(old_guest, ttl + 60);
  guest_record("local", ttl * 10);
  ASSERT_EQ(rows_of(old_guest), tables);

  // Sign-ins and challenges: one past its expiry, one still valid, of each.
  auto user = db.seed("users", "", {{"email", app::db::Value("u@example.com")}});
  auto past = app::models::utcnow() - std::chrono::hours(1), future = app::models::utcnow() + std::chrono::hours(1);
  db.seed("auth_sessions", "", {{"token_hash", app::db::Value("t-old")}, {"user_id", app::db::Value(user)}, {"expires_at", app::db::Value(past)}});
  db.seed("auth_sessions", "", {{"token_hash", app::db::Value("t-new")}, {"user_id", app::db::Value(user)}, {"expires_at", app::db::Value(future)}});
  db.seed("twofa_challenges", "", {{"challenge_hash", app::db::Value("c-old")}, {"user_id", app::db::Value(user)}, {"expires_at", app::db::Value(past)}});
  db.seed("twofa_challenges", "", {{"challenge_hash", app::db::Value("c-new")}, {"user_id", app::db::Value(user)}, {"expires_at", app::db::Value(future)}});

  std::set<std::string> seen_by_ads;
  set_hooks({.ad_sweep = [&](app::db::Session&, const std::set<std::string>& expired) { seen_by_ads = expired; }});
  std::filesystem::create_directories(SESSIONS_DIR() / idle_guest->id);

  sweep(now);

  EXPECT_EQ(rows_of(old_guest), 0);
  EXPECT_FALSE(has_record(old_guest));
  EXPECT_EQ(rows_of(idle_guest->id), 0);
  EXPECT_EQ(rows_of(edge_guest->id), tables);
  EXPECT_EQ(rows_of("local"), tables);
  EXPECT_TRUE(has_record("local"));
  EXPECT_EQ(rows_of(account->id), tables);  // an idle account only leaves memory
  EXPECT_EQ(seen_by_ads, (std::set<std::string>{old_guest, idle_guest->id}));

  EXPECT_EQ(resident(idle_guest->id), nullptr);
  EXPECT_EQ(resident(account->id), nullptr);
  EXPECT_EQ(resident(edge_guest->id), edge_guest);
  EXPECT_FALSE(std::filesystem::exists(SESSIONS_DIR()));

  EXPECT_EQ(db.count("SELECT count(*) FROM auth_sessions"), 1);
  EXPECT_EQ(db.count("SELECT count(*) FROM auth_sessions WHERE token_hash = 't-new'"), 1);
  EXPECT_EQ(db.count("SELECT count(*) FROM twofa_challenges"), 1);
  EXPECT_EQ(db.count("SELECT count(*) FROM twofa_challenges WHERE challenge_hash = 'c-new'"), 1);

  // Within the period a second call does nothing at all.
  const std::string later = new_guest_id();
  seed_owner(later);
  guest_record(later, ttl + 60);
  edge_guest->last_seen = now - ttl - 100;
  sweep(now + _SWEEP_EVERY - 1);
  EXPECT_EQ(rows_of(later), tables);
  EXPECT_EQ(resident(edge_guest->id), edge_guest);
  drop_session(edge_guest->id);
}

TEST_F(SweepTest, FailedTransactionDeletesNothingButStillEmptiesMemory) {
  const double now = next_sweep_time();
  auto idle_guest = resident_guest(now - ttl - 1);
  const std::string old_guest = new_guest_id();
  seed_owner(idle_guest->id);
  seed_owner(old_guest);
  guest_record(old_guest, ttl + 60);
  set_hooks({.ad_sweep = [](app::db::Session&, const std::set<std::string>&) { throw std::runtime_error("disk gone"); }});
  auto log = app::logging::capture();

  sweep(now);

  EXPECT_NE(log->text().find("[session] sweep failed: disk gone"), std::string::npos) << log->text();
  EXPECT_EQ(rows_of(idle_guest->id), tables);
  EXPECT_EQ(rows_of(old_guest), tables);
  EXPECT_TRUE(has_record(old_guest));
  EXPECT_EQ(resident(idle_guest->id), nullptr);
}

}  // namespace
