// Owner identity without HTTP: configuration, the current owner, resolution of ids, client addresses
// and client keys, cookie and website texts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <set>

#include "app/core/logging.hpp"
#include "app/session/session.hpp"
#include "session/session_db.hpp"

namespace {

using namespace app::session;

TEST(SessionConfig, LifetimeAndModeFromTheEnvironmentTexts) {
  struct Case {
    std::optional<std::string_view> local_mode, ttl;
    bool local;
    double ttl_seconds, renew;
    std::int64_t max_age;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, false, 43200.0, 3600.0, 46800},
      {"", "", false, 43200.0, 3600.0, 46800},
      {"TRUE", "1", true, 3600.0, 300.0, 3900},
      {"Yes", "24", true, 86400.0, 3600.0, 90000},
      {"1", "0.5", true, 1800.0, 150.0, 1950},
      {" 1", " 12 ", false, 43200.0, 3600.0, 46800},
      {"on", "12", false, 43200.0, 3600.0, 46800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.local_mode.value_or("<unset>")) + " / " + std::string(c.ttl.value_or("<unset>")));
    const Config cfg = make_config(c.local_mode, c.ttl);
    EXPECT_EQ(cfg.local_mode, c.local);
    EXPECT_DOUBLE_EQ(cfg.ttl_seconds, c.ttl_seconds);
    EXPECT_DOUBLE_EQ(cfg.cookie_renew_every, c.renew);
    EXPECT_EQ(cfg.cookie_max_age, c.max_age);
  }
  // Texts that are no usable number of hours: the service must refuse to start, not guess.
  for (const char* bad : {"twelve", "inf", "-Infinity", "nan", "1e400", "1e300"})
    EXPECT_THROW(make_config(std::nullopt, bad), ConfigError) << bad;
}

TEST(CurrentOwner, DefaultsToTheLocalOwnerAndRestoresAfterBinding) {
  const Session& local = current();
  EXPECT_EQ(local.id, "local");
  EXPECT_TRUE(local.is_local);
  EXPECT_FALSE(local.is_auth);
  EXPECT_EQ(local.data_dir, DATA_DIR());
  EXPECT_FALSE(is_mcp_demo());
  {
    Bind demo(std::make_shared<Session>(MCP_DEMO_SID, SESSIONS_DIR() / MCP_DEMO_SID));
    EXPECT_TRUE(is_mcp_demo());
    EXPECT_EQ(data_dir(), SESSIONS_DIR() / MCP_DEMO_SID);
    try {
      Bind other(std::make_shared<Session>("mcp-demo2", "x"));
      throw std::runtime_error("work failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(current().id, MCP_DEMO_SID);
  }
  EXPECT_EQ(current_session(), local_session());
}

TEST(Resolution, OnlyWellFormedGuestIdsAreKeptAndEntered) {
  qvtest::SessionDb db;
  const std::string good = new_guest_id();
  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<std::optional<std::string>> refused = {
      std::nullopt, "", good.substr(1), good + "0", upper, "local", "user:7", "mcp-demo", good + "\n"};
  std::set<std::string> drawn;
  for (const auto& sid : refused) {
    SCOPED_TRACE(sid.value_or("<none>"));
    for (auto* fn : {&resolve, &peek}) {
      auto s = (*fn)(sid);
      EXPECT_TRUE(is_guest_id(s->id));
      EXPECT_FALSE(s->is_local || s->is_auth);
      EXPECT_EQ(resident(s->id), nullptr);
      EXPECT_TRUE(drawn.insert(s->id).second);
    }
  }

  // peek of an id that is not resident: a new object each time, nothing entered.
  auto p1 = peek(good), p2 = peek(good);
  EXPECT_EQ(p1->id, good);
  EXPECT_NE(p1, p2);
  EXPECT_EQ(resident(good), nullptr);

  auto first = resolve(good);
  EXPECT_EQ(first->data_dir, SESSIONS_DIR() / good);
  const double seen = first->last_seen;
  auto again = resolve(good);
  EXPECT_EQ(again, first);
  EXPECT_GE(again->last_seen.load(), seen);
  EXPECT_EQ(peek(good), first);
  EXPECT_EQ(db.count("SELECT count(*) FROM guest_sessions WHERE sid = ?", {app::db::Value(good)}), 1);

  auto a = resolve_auth(7, "a@example.com");
  auto b = resolve_auth(7, "b@example.com");
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->id, "user:7");
  EXPECT_TRUE(a->is_auth);
  EXPECT_EQ(a->user_id, 7);
  EXPECT_EQ(a->email(), "b@example.com");

  a->engine.store(std::make_shared<int>(1));
  a->ai_caches["answer"] = std::make_shared<int>(2);
  reset_state("user:7");
  EXPECT_EQ(resident("user:7"), a);
  EXPECT_EQ(a->engine.load(), nullptr);
  EXPECT_TRUE(a->ai_caches.empty());
  drop_session("user:7");
  drop_session(good);
  drop_session("never-there");
  EXPECT_EQ(resident("user:7"), nullptr);
}

TEST(ClientKeys, BucketsOfAddresses) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"192.0.2.1", "192.0.2.1"},
      {"  192.0.2.1 ", "192.0.2.1"},
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"::FFFF:c000:0201", "192.0.2.1"},
      {"2001:DB8:ABCD:12:1:2:3:4", "2001:db8:abcd:12::/64"},
      {"2001:db8::1", "2001:db8::/64"},
      {"fe80::1%eth0", "fe80::/64"},
      {"::1", "::/64"},
      {"2001:db8:0:1::a", "2001:db8:0:1::/64"},
      {"0:0:0:1::5", "0:0:0:1::/64"},  // the longer zero run is the one compressed
      {"1:0:0:2:0:0:3:4", "1:0:0:2::/64"},
      {"2001:0db8::1", "2001:db8::/64"},
      {"64:ff9b::192.0.2.1", "64:ff9b::/64"},  // an embedded IPv4 outside ::ffff:0:0/96 is IPv6
      {"::ffff:0:0", "0.0.0.0"},
      {"::", "::/64"},
      {"2001:00db8::1", "2001:00db8::1"},
      {"1::2::3", "1::2::3"},
      {"1.2.3", "1.2.3"},
      {"192.0.2.01", "192.0.2.01"},
      {"proxy.example:8080", "proxy.example:8080"},
      {"   ", "unknown"},
      {"", "unknown"},
  };
  for (const auto& [ip, key] : cases) EXPECT_EQ(ip_bucket(ip), key) << ip;
  EXPECT_EQ(ip_bucket("2001:db8:0:1::a"), ip_bucket("2001:db8:0:1::b"));
  EXPECT_NE(ip_bucket("2001:db8:0:1::a"), ip_bucket("2001:db8:0:2::a"));
  EXPECT_EQ(client_key(), ip_bucket(client_ip()));
}

TEST(ClientKeys, ProxyHeadersCountOnlyBehindTheConfiguredProxy) {
  struct Case {
    app::web::Headers headers;
    std::string peer;
    std::string trusted, untrusted;
  };
  const std::vector<Case> cases = {
      {{{"Fly-Client-IP", "  198.51.100.7 "}, {"X-Forwarded-For", "203.0.113.1"}}, "10.0.0.2", "198.51.100.7", "10.0.0.2"},
      {{{"Fly-Client-IP", " "}, {"X-Forwarded-For", "198.51.100.1, 10.0.0.1"}}, "10.0.0.2", "198.51.100.1", "10.0.0.2"},
      {{{"X-Forwarded-For", ", 198.51.100.1"}}, "10.0.0.2", "10.0.0.2", "10.0.0.2"},
      {{{"X-Forwarded-For", "1.1.1.1"}, {"X-Forwarded-For", "198.51.100.9"}}, "10.0.0.2", "198.51.100.9", "10.0.0.2"},
      {{}, "", "", ""},
  };
  for (const char* setting : {"1", ""}) {
    setenv("TRUST_PROXY_HEADERS", setting, 1);
    for (const auto& c : cases) {
      const std::string& want = *setting ? c.trusted : c.untrusted;
      EXPECT_EQ(request_ip(c.headers, c.peer), want) << "trusted=" << setting;
    }
  }
  unsetenv("TRUST_PROXY_HEADERS");
  EXPECT_EQ(client_key_for({}, ""), "unknown");
}

TEST(Cookies, ParsingAndPublicCaching) {
  EXPECT_EQ(parse_cookies("a=1; b=\"two\" ;c=; a=3"), (CookieJar{{"a", "3"}, {"b", "two"}, {"c", ""}}));
  EXPECT_TRUE(parse_cookies("a=1; b c=2").empty());
  EXPECT_TRUE(parse_cookies("").empty());
  const std::vector<std::pair<std::string, bool>> cache = {
      {"public, max-age=60", true}, {"Public", true},           {"s-maxage=300", true},
      {"s-maxage =60", false},      {"private, max-age=60", false}, {"no-store", false}};
  for (const auto& [value, want] : cache) EXPECT_EQ(_publicly_cacheable({{"Cache-Control", value}}), want) << value;
  EXPECT_TRUE(_publicly_cacheable({{"cache-control", "no-store"}, {"CACHE-CONTROL", "public"}}));
}

TEST(Website, OriginsAndSharedCookieDomain) {
  const std::vector<std::pair<std::string, std::string>> origins = {
      {"HTTPS://Www.Example.COM/path?q#f", "https://www.example.com"},
      {"https://example.com.:8443", "https://example.com.:8443"},
      {"https://example.com..", "https://example.com"},
      {"null", ""},
      {"https://", ""},
      {"https://user@example.com", ""},
  };
  for (const auto& [url, want] : origins) EXPECT_EQ(_origin_of(url), want) << url;

  setenv("SITE_BASE_URL", "https://User@Quorvella.Example.:443/home", 1);
  EXPECT_EQ(_site_host(), "quorvella.example");
  const std::vector<std::pair<std::string, std::string>> domains = {
      {"app.quorvella.example:8443", "quorvella.example"},
      {"a.b.quorvella.example", "quorvella.example"},
      {"QUORVELLA.example.", ""},
      {"notquorvella.example", ""},
      {".quorvella.example", "quorvella.example"},
      {"[::1]:80", ""},
  };
  for (const auto& [host, want] : domains) EXPECT_EQ(marker_domain(host), want) << host;
  EXPECT_EQ(marker_cookie("app.quorvella.example", true, false),
            "qv_signedin=; Path=/; Domain=quorvella.example; Max-Age=0; SameSite=Lax; Secure");
  EXPECT_EQ(tester_cookie("app.quorvella.example", false, true),
            "qv_tester=1; Path=/; Domain=quorvella.example; Max-Age=34560000; SameSite=Lax");

  // A base URL with user information names no origin; a plain one does.
  setenv("SITE_BASE_URL", "https://quorvella.example/", 1);
  app::web::Headers own{{"Origin", "https://quorvella.example"}, {"Host", "quorvella.example"}};
  app::web::Headers other{{"Origin", "https://quorvella.example"}, {"Host", "app.quorvella.example"}};
  EXPECT_FALSE(from_website("/api/x", "", own));
  EXPECT_TRUE(from_website("/api/x", "", other));
  EXPECT_TRUE(from_website("/api/auth/oauth/google_2/start", "a=1&return=site", {}));
  EXPECT_FALSE(from_website("/api/auth/oauth/Google/start", "return=site", {}));
  EXPECT_FALSE(from_website("/api/auth/oauth/google/start", "return=site2", {}));
  unsetenv("SITE_BASE_URL");
}

}  // namespace

namespace {

TEST(GuestVisits, OneRecordPerGuestThrottledAndCountedOnce) {
  qvtest::SessionDb db;
  std::vector<std::string> counted;
  set_hooks({.record_guest = [&](const std::string& kind) { counted.push_back(kind); }});
  auto record = [&](const std::string& sid) {
    auto rows = app::db::with_session([&](app::db::Session& s) {
      return s.query("SELECT kind, last_seen FROM guest_sessions WHERE sid = ?", {app::db::Value(sid)});
    });
    return rows.empty() ? std::optional<std::pair<std::string, std::string>>{}
                        : std::make_pair(rows[0][0].get<std::string>(), rows[0][1].get<std::string>());
  };

  // The tester flag wins over the bot flag.
  app::ctx::Bind flags(with_request_values("198.51.100.3", {.tester = true, .bot = true}));
  Session guest(new_guest_id(), "x");
  touch(guest);
  ASSERT_TRUE(record(guest.id));
  EXPECT_EQ(record(guest.id)->first, "tester");
  EXPECT_EQ(counted, std::vector<std::string>{"tester"});

  // Within a minute nothing is written; after it only last_seen moves and nothing is counted again.
  app::db::with_session([&](app::db::Session& s) {
    s.exec("UPDATE guest_sessions SET last_seen = '2000-01-01 00:00:00.000000', kind = 'guest' WHERE sid = ?",
           {app::db::Value(guest.id)});
  });
  guest._db_touched = now_seconds() - 59;
  touch(guest);
  EXPECT_EQ(record(guest.id)->second, "2000-01-01 00:00:00.000000");
  guest._db_touched = now_seconds() - 61;
  touch(guest);
  EXPECT_NE(record(guest.id)->second, "2000-01-01 00:00:00.000000");
  EXPECT_EQ(record(guest.id)->first, "guest");
  EXPECT_EQ(counted.size(), 1u);

  // A kind rule that fails leaves the guest unrecorded and uncounted, and is not retried at once.
  {
    set_hooks({.guest_kind = [](const std::string&, bool, bool) -> std::string { throw std::runtime_error("list down"); },
               .record_guest = [&](const std::string& kind) { counted.push_back(kind); }});
    auto logs = app::logging::capture();
    Session failing(new_guest_id(), "x");
    touch(failing);
    EXPECT_FALSE(record(failing.id));
    EXPECT_NE(logs->text().find("[session] guest touch failed: list down"), std::string::npos) << logs->text();
    EXPECT_GT(failing._db_touched.load(), 0.0);
    set_hooks({.record_guest = [&](const std::string& kind) { counted.push_back(kind); }});
    touch(failing);
    EXPECT_FALSE(record(failing.id));
    EXPECT_EQ(counted.size(), 1u);
  }

  // Local and signed-in owners never reach the database.
  Session account("user:9", "x", false, true);
  touch(*local_session());
  touch(account);
  EXPECT_FALSE(record("local"));
  EXPECT_FALSE(record("user:9"));
  set_hooks({});
}

TEST(SweepLoop, StopsWhenAsked) {
  qvtest::SessionDb db;
  std::atomic<int> sweeps{0};
  std::promise<void> first_sweep;
  set_hooks({.ad_sweep = [&](app::db::Session&, const std::set<std::string>&) {
    if (++sweeps == 1) first_sweep.set_value();
  }});
  struct ResetHooks {
    ~ResetHooks() { set_hooks({}); }
  } reset_hooks;
  {
    Maintenance loop;
    // The first sweep runs at once; the loop then waits a whole period for the next one, and a
    // stop must wake it rather than wait that period out.
    ASSERT_EQ(first_sweep.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto start = std::chrono::steady_clock::now();
    loop.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    loop.stop();  // a second stop is harmless
  }
  EXPECT_EQ(sweeps.load(), 1) << "the loop swept again after it was stopped";
}

}  // namespace
