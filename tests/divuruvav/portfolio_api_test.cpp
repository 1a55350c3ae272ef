// The portfolio routes over HTTP with the launch secret, on the local owner's engine built from a
// small literal ledger priced by the fake quote service: status codes and answers of every route,
// the as-of day, the memo they answer from, and the build progress polled while a build is slow.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <limits>

#include "app/db/db.hpp"
#include "app/portfolio/engines.hpp"
#include "app/routers/divuruvav_api.hpp"
#include "app/session/record.hpp"
#include "app/store/store.hpp"
#include "app/web/server.hpp"
#include "engine_fixture.hpp"
#include "support/served_app.hpp"

namespace enginetest {
namespace {

namespace api = app::routers::divuruvav_api;
namespace engines = app::engines;

const std::string SECRET(48, 'k');

using Reply = qvtest::HttpReply;

std::vector<std::string> keys(const Json& o) {
  std::vector<std::string> out;
  for (const auto& [k, x] : o.items()) out.push_back(k);
  return out;
}

// The conventions other route families read their parameters with.
TEST(PortfolioApiConventions, ParametersNumbersAndAnswerTexts) {
  struct Case {
    const char* value;  // null: the parameter is absent
    std::int64_t got;   // -1: refused with 422
  };
  for (const Case& c : {Case{nullptr, 120}, Case{"0", 0}, Case{"3650", 3650}, Case{"3651", -1}, Case{"-1", -1},
                        Case{"12x", -1}, Case{"99999999999999999999", -1}}) {
    app::web::Request req;
    if (c.value) req.query_params.emplace_back("days", c.value);
    int status = 200;
    std::int64_t got = -1;
    try {
      got = api::int_param_in(req, "days", 120, 0, api::CALENDAR_MAX_DAYS);
    } catch (const app::web::HttpError& e) {
      status = e.status;
    }
    EXPECT_EQ(got, c.got) << (c.value ? c.value : "absent");
    EXPECT_EQ(status, c.got < 0 ? 422 : 200) << (c.value ? c.value : "absent");
  }

  struct Number {
    Json in;
    std::optional<double> out;
  };
  const double inf = std::numeric_limits<double>::infinity();
  for (const Number& n : {Number{12.5, 12.5}, Number{-3, -3.0}, Number{"250", 250.0}, Number{" 1e3", 1000.0},
                          Number{inf, std::nullopt}, Number{-inf, std::nullopt}, Number{"nan", std::nullopt},
                          Number{"inf", std::nullopt}, Number{"1e999", std::nullopt}, Number{"", std::nullopt},
                          Number{"12 apples", std::nullopt}, Number{"0x10", std::nullopt}, Number{true, std::nullopt}, Number{nullptr, std::nullopt},
                          Number{Json::array({1}), std::nullopt}})
    EXPECT_EQ(api::finite_number(n.in), n.out) << n.in.dump();

  // A shared answer is written once while it lives; an equal but other answer has its own text.
  auto a = api::share(Json{{"b", 1}, {"a", "\u00e9"}});
  auto text = api::answer_text(a);
  EXPECT_EQ(*text, app::web::Response::json(*a).body) << "the text every answer is written with";
  EXPECT_EQ(api::answer_text(a), text);
  auto b = api::share(*a);
  EXPECT_NE(api::answer_text(b), text);
  EXPECT_EQ(*api::answer_text(b), *text);
  EXPECT_EQ(api::respond(a).body, *text);
}

class PortfolioApi : public EngineTest {
 protected:
  void SetUp() override {
    qvtest::open_sqlite_store(dir.path());
    app::store::set_owner_id_hook([](const app::session::Session& s) { return s.id; });

    mixed_ledger();

    served = std::make_unique<qvtest::GuardedApp>(SECRET,
                                                  [](app::web::App& a) { app::web::include_flat(a, api::router()); });
  }
  void TearDown() override {
    served.reset();
    // The local slot outlives the test: leave it an engine that reads nothing of this fixture.
    engines::_set_engine(Engine::make({}, "EUR"));
    app::db::get_engine()->dispose();
  }

  // The local owner's engine, over the fixture's ledger and services.
  engines::EnginePtr install(app::divuruvav::Services svc) {
    auto e = Engine::make(sources(), "EUR", nullptr, {}, std::move(svc));
    engines::_set_engine(e);
    return e;
  }
  engines::EnginePtr install() { return install(services()); }

  Reply call(const std::string& method, const std::string& path, bool with_secret = true) {
    qvtest::HttpRequest rq;
    rq.method = method;
    rq.path = path;
    rq.with_secret = with_secret;
    return served->call(rq);
  }
  Reply get(const std::string& path) { return call("GET", path); }

  std::unique_ptr<qvtest::GuardedApp> served;
};

TEST_F(PortfolioApi, EveryRouteAnswersOverHttpWithItsStatusCodes) {
  auto e = install();
  struct Case {
    const char* path;
    int status;
  };
  const Case cases[] = {
      {"/api/divuruvav/build-status", 200},
      {"/api/divuruvav/summary", 200},
      {"/api/divuruvav/summary?asOf=2024-06-07", 200},
      {"/api/divuruvav/summary?asOf=", 200},
      {"/api/divuruvav/summary?asOf=2024-13-01", 400},
      {"/api/divuruvav/summary?asOf=2024-06-20", 400},
      {"/api/divuruvav/summary?asOf=2024-06-01", 400},
      {"/api/divuruvav/history", 200},
      {"/api/divuruvav/history/by-asset", 200},
      {"/api/divuruvav/history/by-asset?top=-3", 200},
      {"/api/divuruvav/history/by-asset?top=abc", 422},
      {"/api/divuruvav/history/by-asset?top=99999999999999999999", 422},
      {"/api/divuruvav/performance", 200},
      {"/api/divuruvav/performance?asOf=2024-06-07", 200},
      {"/api/divuruvav/performance?asOf=latest", 400},
      {"/api/divuruvav/contributions", 200},
      {"/api/divuruvav/contributions?asOf=2024-06-07", 200},
      {"/api/divuruvav/contributions?asOf=2024-02-30", 400},
      {"/api/divuruvav/nothing-here", 404},
  };
  for (const Case& c : cases) {
    Reply r = get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path << " " << r.body.dump();
    if (c.status >= 400 && c.status != 404) {
      EXPECT_TRUE(r.body.contains("detail")) << c.path;
    }
  }
  EXPECT_EQ(get("/api/divuruvav/summary?asOf=2024-13-01").body["detail"],
            "'2024-13-01' is not a date (expected YYYY-MM-DD).");
  EXPECT_EQ(get("/api/divuruvav/performance?asOf=2024-06-20").body["detail"], "2024-06-20 is in the future.");
  // The launch guard stands before every route.
  for (const char* path : {"/api/divuruvav/build-status", "/api/divuruvav/summary"})
    EXPECT_GE(call("GET", path, false).status, 400) << path;
}

TEST_F(PortfolioApi, SummaryAddsCategoriesAndAccountsAndHonoursThePastDay) {
  auto e = install();
  Reply live = get("/api/divuruvav/summary");
  ASSERT_EQ(live.status, 200) << live.body.dump();
  const auto k = keys(live.body);
  ASSERT_GE(k.size(), 6u);
  // The engine's summary fields first, in their order, then the additions.
  EXPECT_EQ(k.front(), "totalEur");
  EXPECT_EQ(std::vector<std::string>(k.end() - 5, k.end()),
            (std::vector<std::string>{"holdingCategories", "categorySuggestions", "categoryStatus", "accountNames",
                                      "accountPlatforms"}));
  ASSERT_FALSE(live.body["holdings"].empty());
  for (const Json& h : live.body["holdings"]) {
    EXPECT_EQ(h["category"], "Other") << h["key"];
    EXPECT_TRUE(h.contains("sector"));
  }
  EXPECT_EQ(live.body["categoryStatus"], (Json{{"pending", false}, {"done", 0}, {"total", 0}}));
  EXPECT_TRUE(live.body["bySource"].contains("C"));

  // The last calendar day is today's answer; an earlier day has its own figures and only the
  // accounts open by then (C's first cash row is on 06-05).
  EXPECT_EQ(get("/api/divuruvav/summary?asOf=2024-06-14").body, live.body);
  Reply early = get("/api/divuruvav/summary?asOf=2024-06-04");
  ASSERT_EQ(early.status, 200) << early.body.dump();
  EXPECT_NE(early.body["totalEur"], live.body["totalEur"]);
  EXPECT_TRUE(early.body["bySource"].contains("A"));
  EXPECT_FALSE(early.body["bySource"].contains("C"));
  EXPECT_FALSE(early.body["bySource"].contains("B"));
  EXPECT_EQ(get("/api/divuruvav/summary").body, live.body) << "a past day leaves the live answer alone";

  // The route keeps the summary it computed; one stored by another module is answered as it is,
  // and stays unmodified.
  EXPECT_TRUE(engines::_memo_has(api::memo_key("summary")));
  engines::_clear_engine_memo();
  auto stored = engines::_engine_memo(api::memo_key("summary"), [] {
    return api::share(Json{{"marker", 1}, {"holdings", Json::array({Json{{"key", "X1"}, {"name", "x"}}})}});
  });
  Reply memo = get("/api/divuruvav/summary");
  EXPECT_EQ(memo.body["marker"], 1);
  EXPECT_EQ(memo.body["holdings"][0]["category"], "Other");
  EXPECT_FALSE((*stored)["holdings"][0].contains("category"));
  EXPECT_EQ(api::divuruvav_summary()["marker"], 1) << "a direct call gets the route's answer";
}

// The route writes the summary from its stored text; the text is exactly the direct answer's, also
// for rows that are no objects or already name an added field, and a summary field named like one.
TEST_F(PortfolioApi, SummaryTextEqualsTheDirectAnswer) {
  auto e = install();
  auto same = [&](const char* what) {
    for (const std::optional<std::string>& day : {std::optional<std::string>(), std::optional<std::string>("2024-06-07")})
      EXPECT_EQ(api::summary_response(day).body, api::json_text(api::divuruvav_summary(day))) << what;
  };
  same("fresh");
  const Json odd[] = {
      Json{{"a", 1.5}, {"holdings", Json::array({Json::object(), 7, Json{{"key", "K"}, {"v", "\u00e9\"x"}}})}},
      Json{{"holdings", Json::array({Json{{"key", "K"}, {"sector", "Tech"}, {"z", 1}}})}},
      Json{{"accountNames", 1}, {"holdings", "none"}},
      Json::object(),
  };
  for (const Json& stored : odd) {
    engines::_clear_engine_memo();
    auto kept = engines::_engine_memo(api::memo_key("summary"), [&] { return api::share(stored); });
    same(stored.dump().c_str());
    EXPECT_EQ(*kept, stored) << "the stored summary is never modified";
  }
}

TEST_F(PortfolioApi, HistoryAndReturnsAreMemoisedPerEngineAndKey) {
  auto e = install();
  Reply h = get("/api/divuruvav/history");
  ASSERT_EQ(h.status, 200);
  EXPECT_EQ(h.body["series"].size(), 12u);
  EXPECT_EQ(h.body, *api::divuruvav_history());

  struct Case {
    const char* top;
    std::size_t most;
    int key;
  };
  for (const Case& c : {Case{"", 2, 20}, Case{"?top=0", 1, 1}, Case{"?top=-3", 1, 1}, Case{"?top=45", 2, 30}}) {
    Reply r = get(std::string("/api/divuruvav/history/by-asset") + c.top);
    ASSERT_EQ(r.status, 200) << c.top;
    EXPECT_LE(r.body["assets"].size(), c.most) << c.top;
    EXPECT_TRUE(engines::_memo_peek(e, api::memo_key("history_by_asset", c.key))) << c.top;
  }
  EXPECT_FALSE(engines::_memo_peek(e, api::memo_key("history_by_asset", 45)));
  EXPECT_EQ(api::divuruvav_history_by_asset(30), *engines::_memo_peek(e, api::memo_key("history_by_asset", 30)))
      << "a bounded top of 30 shares the entry of 45";

  Reply live = get("/api/divuruvav/performance");
  ASSERT_EQ(live.status, 200);
  EXPECT_EQ(keys(live.body), (std::vector<std::string>{"startDate", "years", "twr", "twrAnnual", "irr", "flowsIn",
                                                       "flowsOut", "endValue"}));
  EXPECT_EQ(live.body, *api::divuruvav_performance());
  Reply past = get("/api/divuruvav/performance?asOf=2024-06-07");
  ASSERT_EQ(past.status, 200);
  EXPECT_NE(past.body["endValue"], live.body["endValue"]);
  EXPECT_EQ(get("/api/divuruvav/performance").body, live.body);
  // The past day's answer lives on that day's engine, never on the live one.
  auto stored = engines::_memo_peek(e, api::memo_key("performance"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(**stored, live.body);

  Reply bridge = get("/api/divuruvav/contributions");
  ASSERT_EQ(bridge.status, 200) << bridge.body.dump();
  EXPECT_EQ(bridge.body.size(), 30u);
  EXPECT_EQ(bridge.body, *api::divuruvav_contributions());
  EXPECT_EQ(api::divuruvav_contributions(), api::divuruvav_contributions()) << "the second answer is the stored one";
  Reply then = get("/api/divuruvav/contributions?asOf=2024-06-07");
  ASSERT_EQ(then.status, 200);
  EXPECT_EQ(then.body["asOf"], "2024-06-07");
  EXPECT_NE(then.body["value"], bridge.body["value"]);
  EXPECT_EQ(get("/api/divuruvav/contributions").body, bridge.body);
}

TEST_F(PortfolioApi, BuildStatusAnswersWhileASummaryWaitsForASlowBuild) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> waiting{0};
  auto svc = services();
  auto history = svc.history;
  svc.history = [&, history](const std::string& symbol, const std::string& start) {
    ++waiting;
    std::unique_lock l(m);
    cv.wait(l, [&] { return release; });
    return history(symbol, start);
  };
  install(svc);
  Reply idle = get("/api/divuruvav/build-status");
  EXPECT_EQ(idle.body, (Json{{"building", false}, {"phase", "idle"}, {"done", 0}, {"total", 0},
                             {"accounts", Json::object()}, {"elapsed", nullptr}, {"stage", "idle"},
                             {"marketUnreachable", false}, {"detail", nullptr}}));

  auto summary = std::async(std::launch::async, [&] { return get("/api/divuruvav/summary"); });
  ASSERT_TRUE(eventually([&] { return waiting.load() > 0; }));
  // The build is held until released below: a poll that waited on it would never be answered.
  for (int i = 0; i < 3; ++i) {
    Reply r = get("/api/divuruvav/build-status");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body["building"], true) << r.body.dump();
    EXPECT_EQ(r.body["stage"], "prices");
  }
  EXPECT_EQ(summary.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  {
    std::lock_guard l(m);
    release = true;
  }
  cv.notify_all();
  Reply done = summary.get();
  EXPECT_EQ(done.status, 200) << done.body.dump();
  Reply after = get("/api/divuruvav/build-status");
  EXPECT_EQ(after.body["building"], false);
  EXPECT_EQ(after.body["phase"], "done");
}

TEST_F(PortfolioApi, BuildStatusFollowsTheDemoBuildTheOwnerWaitsFor) {
  install();
  auto demo = Engine::make({}, "EUR");
  demo->mark_queued();
  api::set_demo_building_engine([demo] { return demo; });
  auto& local = *app::session::local_session();
  EXPECT_EQ(get("/api/divuruvav/build-status").body["phase"], "idle") << "not waiting: the owner's own engine";
  local.demo_waiting = true;
  EXPECT_EQ(get("/api/divuruvav/build-status").body["phase"], "queued");
  api::set_demo_building_engine([] { return engines::EnginePtr(); });
  EXPECT_EQ(get("/api/divuruvav/build-status").body["phase"], "idle") << "no demo build runs";
  local.demo_waiting = false;
  api::set_demo_building_engine({});
}

}  // namespace
}  // namespace enginetest
