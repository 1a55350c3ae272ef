// The end-of-day feed's client against the fake marketstack API: settings and modes, the spend
// meter's file and refusals, the request layer's tries and answers, symbol mapping and coverage
// memory, paging, the derived frame's split seams, the shadow comparison, and the market's live
// history served through it.
#include <cmath>

#include "app/core/bg.hpp"
#include "app/core/paths.hpp"
#include "app/market/eod_splice.hpp"
#include "marketstack_fixture.hpp"

namespace markettest {
namespace {

namespace ms_ = app::marketstack;
using app::market::Frame;
using app::market::MS_FALLBACKS;
using app::market::RawEod;
using app::series::DatedTable;
using app::series::format_day;
using qvtest::FakeMarketstack;
using qvtest::Reply;
using Kind = ms_::GetResult::Kind;

nlohmann::json row(const std::string& date, double close) { return FakeMarketstack::eod_row(date, close); }

// `n` rows on consecutive days from 2020-01-01.
std::vector<nlohmann::json> daily_rows(std::size_t n, double close = 10.0) {
  std::vector<nlohmann::json> rows;
  for (Day d = make_day(2020, 1, 1); rows.size() < n; d += std::chrono::days{1}) rows.push_back(row(format_day(d), close));
  return rows;
}

std::string page(const nlohmann::json& data, const nlohmann::json& pagination) {
  nlohmann::json body{{"data", data}};
  if (!pagination.is_null()) body["pagination"] = pagination;
  return body.dump();
}

RawEod raw_of(const std::vector<std::string>& days, const std::vector<double>& close, const std::vector<double>& adj,
              const std::vector<double>& split, const std::vector<double>& div) {
  std::vector<Day> d;
  for (const auto& s : days) d.push_back(*app::series::parse_day(s));
  RawEod raw;
  raw.rows = app::series::publish(
      DatedTable(std::move(d), {{"close", close}, {"adj_close", adj}, {"split_factor", split}, {"dividend", div}}));
  return raw;
}

std::vector<double> col(const Frame& f, const char* name) { return {f->column(name).begin(), f->column(name).end()}; }

// ---- settings and signals ----------------------------------------------------------------------

TEST_F(MarketstackTest, ModesSwitchesAndCaps) {
  struct Case {
    const char* key;  // nullptr: unset
    const char* live;
    const char* shadow;
    const char* mode;
  };
  const Case cases[] = {
      {nullptr, "1", nullptr, "off"},     {MS_KEY, "yes", "1", "live"},   {MS_KEY, "0", "1", "off"},
      {MS_KEY, "on", "1", "off"},         {MS_KEY, "   ", " TRUE ", "shadow"}, {MS_KEY, nullptr, nullptr, "off"},
      {"   ", " True ", nullptr, "live"},  // blanks count as a key and are used unchanged
  };
  for (const auto& c : cases) {
    c.key ? ::setenv("MARKETSTACK_API_KEY", c.key, 1) : ::unsetenv("MARKETSTACK_API_KEY");
    c.live ? ::setenv("QV_MARKETSTACK", c.live, 1) : ::unsetenv("QV_MARKETSTACK");
    c.shadow ? ::setenv("QV_MARKETSTACK_SHADOW", c.shadow, 1) : ::unsetenv("QV_MARKETSTACK_SHADOW");
    EXPECT_EQ(ms_::mode(), c.mode) << (c.key ? c.key : "-") << "/" << (c.live ? c.live : "-");
  }
  for (const char* yes : {"1", "true", " YES ", "True"}) EXPECT_TRUE(ms_::_truthy(std::string(yes))) << yes;
  for (const char* no : {"", "on", "y", "2", "0", "false"}) EXPECT_FALSE(ms_::_truthy(std::string(no))) << no;
  EXPECT_FALSE(ms_::_truthy(std::nullopt));

  const std::pair<const char*, std::int64_t> caps[] = {{nullptr, 10000}, {"", 10000}, {"abc", 10000}, {"2.5e3", 10000},
                                                       {"2500", 2500},   {" 2500 ", 2500}, {"-5", 0},    {"0", 0}};
  for (const auto& [raw, cap] : caps) {
    raw ? ::setenv("QV_MS_MONTHLY_CAP", raw, 1) : ::unsetenv("QV_MS_MONTHLY_CAP");
    EXPECT_EQ(ms_::monthly_cap(), cap) << (raw ? raw : "unset");
  }
  const std::pair<const char*, std::int64_t> budgets[] = {{nullptr, 150}, {"0", 0}, {"-1", -1}, {"abc", 150},
                                                          {"2.5", 150},   {" 20 ", 20}};
  for (const auto& [raw, b] : budgets) {
    raw ? ::setenv("QV_MS_SHADOW_BUDGET", raw, 1) : ::unsetenv("QV_MS_SHADOW_BUDGET");
    EXPECT_EQ(ms_::_shadow_budget(), b) << (raw ? raw : "unset");
  }
  ::unsetenv("QV_MARKETSTACK_URL");
  EXPECT_EQ(ms_::base_url(), "https://api.marketstack.com/v2");
}

TEST_F(MarketstackTest, KeyFromTheEnvFile) {
  const auto env_file = app::paths::root() / ".env";
  if (std::filesystem::exists(env_file)) GTEST_SKIP() << "the application root has a .env file of its own";
  write(env_file, "OTHER=1\nMARKETSTACK_API_KEY = \"from-file\"\n");
  ::unsetenv("MARKETSTACK_API_KEY");
  const std::string key = ms_::_key();
  const std::string m = ms_::mode();
  std::filesystem::remove(env_file);
  EXPECT_EQ(key, "from-file");
  EXPECT_EQ(m, "live");
  EXPECT_EQ(ms_::mode(), "off");
}

TEST_F(MarketstackTest, DeviationCountsAndAlerts) {
  const double before = ms_::MS_DEVIATIONS().value({"shadow"});
  ms_::deviation("shadow", "", "x");
  ms_::deviation("shadow", "AAPL", "detail");
  EXPECT_EQ(ms_::MS_DEVIATIONS().value({"shadow"}), before + 2);
  auto n = alerts.notices();
  ASSERT_EQ(n.size(), 2u);
  EXPECT_EQ(n[0].key, "marketstack:shadow:-");
  EXPECT_EQ(n[0].subject, "marketstack shadow: symbol");
  EXPECT_EQ(n[0].body, "mode: shadow\nsymbol: -\nx");
  EXPECT_EQ(n[0].tags, (std::map<std::string, std::string>{{"mode", "shadow"}, {"symbol", "-"}}));
  EXPECT_EQ(n[1].key, "marketstack:shadow:AAPL");
  EXPECT_EQ(n[1].subject, "marketstack shadow: AAPL");
}

// ---- spend meter -------------------------------------------------------------------------------

TEST_F(MarketstackTest, MeterWrittenFormAndCounter) {
  const double before = ms_::MS_REQUESTS().value({"eod"});
  EXPECT_EQ(ms_::_meter_claim("eod", 1), "");
  EXPECT_EQ(read(meter_file()),
            R"({"month": "2024-06", "count": 1, "day": "2024-06-14", "day_count": 1, "days": {"2024-06-14": 1}})");
  EXPECT_EQ(ms_::MS_REQUESTS().value({"eod"}), before + 1);
  // Claims of 0 or less book, write and count nothing.
  EXPECT_EQ(ms_::_meter_claim("eod", 0), "");
  EXPECT_EQ(ms_::_meter_claim("eod", -1), "");
  EXPECT_EQ(ms_::MS_REQUESTS().value({"eod"}), before + 1);
  EXPECT_EQ(ms_::month_requests(), 1);
  EXPECT_FALSE(std::filesystem::exists(meter_file().parent_path() / "ms_meter.tmp"));
}

TEST_F(MarketstackTest, CapEdges) {
  ::setenv("QV_MS_MONTHLY_CAP", "100", 1);
  struct Case {
    std::int64_t in_window;
    std::int64_t claim;
    const char* answer;
    bool reached_1, reached_0;
  };
  const Case cases[] = {
      {99, 1, "", false, false}, {99, 2, "cap", false, false}, {100, 1, "cap", true, false},
      {100, 0, "", true, false}, {101, 0, "cap", true, true},   {101, -1, "cap", true, true},
  };
  for (const auto& c : cases) {
    restart();
    write(meter_file(), R"({"month": "2024-06", "count": 0, "day": "2024-06-14", "day_count": 0, "days": {"2024-06-10": )" +
                            std::to_string(c.in_window) + "}}");
    EXPECT_EQ(ms_::cap_reached(), c.reached_1) << c.in_window;
    EXPECT_EQ(ms_::cap_reached(0), c.reached_0) << c.in_window;
    EXPECT_EQ(ms_::cap_reached(-3), c.reached_0) << c.in_window;
    EXPECT_EQ(ms_::_meter_claim("eod", c.claim), c.answer) << c.in_window << " + " << c.claim;
  }
  // Cap 0: nothing is refused, not even an unreadable meter, and the meter is not read.
  ::setenv("QV_MS_MONTHLY_CAP", "0", 1);
  restart();
  std::filesystem::remove(meter_file());
  std::filesystem::create_directory(meter_file());
  EXPECT_FALSE(ms_::cap_reached(1000));
  EXPECT_EQ(ms_::_meter_claim("eod", 1), "");
  EXPECT_EQ(ms_::today_requests(), 1);  // kept in memory
}

TEST_F(MarketstackTest, WindowAndRolls) {
  // A day counts on itself and the 31 days after it; a later-dated key (clock set back) counts.
  write(meter_file(),
        R"({"month": "2024-05", "count": 40, "day": "2024-05-31", "day_count": 3, "days": {"2024-05-13": 7, "2024-05-14": 5, "2024-05-31": 3, "2024-07-01": 2}})");
  EXPECT_EQ(ms_::window_requests(), 5 + 3 + 2);
  EXPECT_EQ(ms_::month_requests(), 0);  // a new month
  EXPECT_EQ(ms_::today_requests(), 0);
  at("2024-06-15T00:00:00Z");
  EXPECT_EQ(ms_::window_requests(), 3 + 2);
  EXPECT_EQ(ms_::_meter_claim("intraday", 2), "");
  EXPECT_EQ(read(meter_file()),
            R"({"month": "2024-06", "count": 2, "day": "2024-06-15", "day_count": 2, "days": {"2024-05-31": 3, "2024-07-01": 2, "2024-06-15": 2}})");
  at("2024-06-16T08:00:00Z");  // a new day, the same month
  EXPECT_EQ(ms_::today_requests(), 0);
  EXPECT_EQ(ms_::month_requests(), 2);
}

TEST_F(MarketstackTest, NextMonth) {
  const std::pair<const char*, const char*> cases[] = {{"2024-12-31T23:59:59Z", "2025-01-01T00:00:00Z"},
                                                       {"2024-12-01T00:00:00Z", "2025-01-01T00:00:00Z"},
                                                       {"2024-02-29T23:59:59Z", "2024-03-01T00:00:00Z"},
                                                       {"2024-06-14T12:00:00Z", "2024-07-01T00:00:00Z"}};
  for (const auto& [from, to] : cases) {
    const double a = std::chrono::duration<double>(app::compat::dates::parse_iso_datetime(from)->utc().time_since_epoch()).count();
    const double b = std::chrono::duration<double>(app::compat::dates::parse_iso_datetime(to)->utc().time_since_epoch()).count();
    EXPECT_EQ(ms_::_next_month_ts(a), b) << from;
  }
}

TEST_F(MarketstackTest, MeterFilesThatLoad) {
  struct Case {
    const char* text;
    std::int64_t month, window;
  };
  const Case cases[] = {
      {"{}", 0, 0},
      {R"({"month": "2024-06", "count": "12", "day": "2024-06-14"})", 12, 12},
      {R"({"month": "2024-06", "count": 12.9, "day": "2024-06-14"})", 12, 12},
      {R"({"month": "2024-06", "count": 40, "day": "2024-06-10"})", 40, 40},  // older layout
      {R"({"month": "2024-06", "count": 40})", 40, 40},                       // on today
      {R"({"month": "2024-06", "count": 1, "days": {}, "cap_alerted": 5, "unknown": null})", 1, 0},
  };
  for (const auto& c : cases) {
    restart();
    write(meter_file(), c.text);
    EXPECT_EQ(ms_::month_requests(), c.month) << c.text;
    EXPECT_EQ(ms_::window_requests(), c.window) << c.text;
    EXPECT_EQ(ms_::_meter_claim("eod", 0), "") << c.text;
    EXPECT_EQ(ms_::_meter_problem_text(), "") << c.text;
  }
}

TEST_F(MarketstackTest, CorruptMetersAreSetAside) {
  const char* cases[] = {
      "",                                             // empty
      "[]",                                           // an array
      R"({"count": -1})",                             // negative
      R"({"count": true})",                           // a boolean
      R"({"days": {"2024-2-3": 1}})",                 // not a day key
      R"({"days": {"2024-02-30": 1}})",               // no such date
      R"({"days": {"20240203": 1}})",                 // another ISO form
      R"({"days": {"2024-02-03": null}})",            // no allowance inside "days"
      R"({"unknown": "x"})",
  };
  const auto folder = meter_file().parent_path();
  const char* fresh =
      R"({"month": "2024-06", "count": 0, "day": "2024-06-14", "day_count": 0, "days": {}, "unknown": "2024-06-14"})";
  int i = 0;
  for (const char* text : cases) {
    restart();
    write(meter_file(), text);
    EXPECT_EQ(ms_::_meter_claim("eod", 1), "meter_unknown") << text;
    const std::string aside =
        std::string("ms_meter.corrupt-20240614T120000Z") + (i ? "-" + std::to_string(i) : "") + ".json";
    EXPECT_EQ(read(folder / aside), text) << text;
    EXPECT_EQ(read(meter_file()), fresh) << text;
    const std::string problem = ms_::_meter_problem_text();
    EXPECT_NE(problem.find(" is corrupt ("), std::string::npos) << problem;
    EXPECT_NE(problem.find("; it was set aside as " + aside + " and a fresh meter booking 2024-06-14"),
              std::string::npos)
        << problem;
    ++i;
  }
  // The day of unknown spend refuses for 32 days, then the meter works with it still in place.
  restart();
  at("2024-07-15T23:00:00Z");
  EXPECT_EQ(ms_::_meter_claim("eod", 1), "meter_unknown");
  at("2024-07-16T00:00:00Z");
  EXPECT_EQ(ms_::_meter_claim("eod", 1), "");
  EXPECT_NE(read(meter_file()).find(R"("unknown": "2024-06-14")"), std::string::npos);
}

TEST_F(MarketstackTest, UnreadableMeterRefusesUntilItReads) {
  std::filesystem::create_directory(meter_file());
  for (int i = 0; i < 2; ++i) EXPECT_EQ(ms_::_meter_claim("eod", 1), "meter_unreadable");
  EXPECT_TRUE(ms_::cap_reached(0));
  EXPECT_NE(ms_::_meter_problem_text().find("could not be read (IsADirectoryError: "), std::string::npos)
      << ms_::_meter_problem_text();
  EXPECT_TRUE(std::filesystem::is_directory(meter_file()));  // never written over
  std::filesystem::remove(meter_file());
  write(meter_file(), R"({"month": "2024-06", "count": 3, "day": "2024-06-14", "day_count": 3, "days": {"2024-06-14": 3}})");
  EXPECT_EQ(ms_::_meter_claim("eod", 1), "");
  EXPECT_EQ(ms_::month_requests(), 4);
}

TEST_F(MarketstackTest, FailedWriteIsUndone) {
  const char* before = R"({"month": "2024-06", "count": 5, "day": "2024-06-14", "day_count": 2, "days": {"2024-06-13": 3, "2024-06-14": 2}})";
  write(meter_file(), before);
  const auto tmp = meter_file().parent_path() / "ms_meter.tmp";
  std::filesystem::create_directory(tmp);  // the temporary file cannot be opened
  const double counted = ms_::MS_REQUESTS().value({"eod"});
  EXPECT_EQ(ms_::_meter_claim("eod", 1), "meter_unwritable");
  EXPECT_EQ(ms_::month_requests(), 5);
  EXPECT_EQ(ms_::today_requests(), 2);
  EXPECT_EQ(ms_::window_requests(), 5);
  EXPECT_EQ(ms_::MS_REQUESTS().value({"eod"}), counted);
  EXPECT_EQ(read(meter_file()), before);
  EXPECT_EQ(ms_::_meter_problem_text(), "meter file " + meter_file().string() + " not writable");
  // Without a cap the request goes out and the booking stays in memory.
  ::setenv("QV_MS_MONTHLY_CAP", "0", 1);
  EXPECT_EQ(ms_::_meter_claim("eod", 1), "");
  EXPECT_EQ(ms_::month_requests(), 6);
}

TEST_F(MarketstackTest, RefusalAlertsOncePerMonthAndPerProcess) {
  ::setenv("QV_MS_MONTHLY_CAP", "10000", 1);
  write(meter_file(), R"({"month": "2024-06", "count": 10000, "day": "2024-06-14", "day_count": 0, "days": {"2024-06-10": 10000}})");
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(ms_::_meter_claim("eod", 1), "cap");
    ms_::_alert_refusal("cap");
  }
  auto n = alerts.notices();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].key, "marketstack:cap");
  EXPECT_EQ(n[0].subject, "marketstack spend cap reached (10,000/10,000)");
  EXPECT_EQ(n[0].body.substr(0, 98),
            "10,000 billed marketstack requests in the last 32 UTC days against QV_MS_MONTHLY_CAP=10,000. Every");
  EXPECT_EQ(n[0].tags, (std::map<std::string, std::string>{{"mode", "live"}}));
  EXPECT_NE(read(meter_file()).find(R"("cap_alerted": "2024-06")"), std::string::npos);
  restart();  // remembered in the file across a restart
  ms_::_meter_claim("eod", 1);
  ms_::_alert_refusal("cap");
  EXPECT_EQ(alerts.notices().size(), 1u);
  at("2024-07-01T00:00:00Z");  // a new month, still over the cap
  EXPECT_EQ(ms_::_meter_claim("eod", 1), "cap");
  ms_::_alert_refusal("cap");
  EXPECT_EQ(alerts.notices().size(), 2u);

  // Unusable meters: one alert per reason per process.
  alerts.clear();
  restart();
  write(meter_file(), "[]");
  EXPECT_EQ(ms_::_meter_claim("eod", 1), "meter_unknown");
  ms_::_alert_refusal("meter_unknown");
  ms_::_alert_refusal("meter_unknown");
  ms_::_alert_refusal("meter_unwritable");
  n = alerts.notices();
  ASSERT_EQ(n.size(), 2u);
  EXPECT_EQ(n[0].key, "marketstack:meter_unknown");
  EXPECT_EQ(n[0].subject, "marketstack meter unusable (meter_unknown) \u2014 paid calls refused");
  EXPECT_NE(n[0].body.find("is corrupt ("), std::string::npos);
  EXPECT_NE(n[0].body.find(". With QV_MS_MONTHLY_CAP=10,000 set, marketstack calls are refused"), std::string::npos);
  EXPECT_EQ(n[1].key, "marketstack:meter_unwritable");
  // A later process that loads the fresh meter names the day of unknown spend.
  restart();
  EXPECT_EQ(ms_::_meter_claim("eod", 1), "meter_unknown");
  ms_::_alert_refusal("meter_unknown");
  EXPECT_EQ(alerts.notices().back().body.substr(0, 58),
            "ms_meter.json books 2024-07-01 as a day of unknown spend (");
}

// ---- request layer -----------------------------------------------------------------------------

TEST_F(MarketstackTest, NothingWithoutKeyOffOrQuotaBlock) {
  ::unsetenv("MARKETSTACK_API_KEY");
  EXPECT_EQ(ms_::_get("/eod", {{"symbols", "AAPL"}}).kind, Kind::none);
  ::setenv("MARKETSTACK_API_KEY", MS_KEY, 1);
  ::setenv("QV_MARKETSTACK", "0", 1);
  EXPECT_EQ(ms_::_get("/eod", {{"symbols", "AAPL"}}).kind, Kind::none);
  EXPECT_EQ(ms.count(), 0u);
  EXPECT_EQ(ms_::month_requests(), 0);
  EXPECT_TRUE(sink->lines().empty());

  ::setenv("QV_MARKETSTACK", "1", 1);
  ms.script("/eod", Reply::json(R"({"error": {"type": "too_many_requests"}})", 429));
  auto r = ms_::_get("/eod", {{"symbols", "AAPL"}});
  EXPECT_EQ(r.kind, Kind::error);
  EXPECT_EQ(r.text, "too_many_requests");
  EXPECT_TRUE(ms_::quota_exhausted());
  EXPECT_EQ(sink->lines().back(),
            "warning [marketstack] monthly quota exhausted \u2014 serving the fallback until month rollover");
  at("2024-06-30T23:59:59Z");
  EXPECT_EQ(ms_::_get("/eod", {{"symbols", "AAPL"}}).kind, Kind::none);
  EXPECT_EQ(ms.count(), 1u);
  at("2024-07-01T00:00:00Z");
  EXPECT_FALSE(ms_::quota_exhausted());
  restart();
  EXPECT_FALSE(ms_::quota_exhausted());
}

TEST_F(MarketstackTest, NetworkTriesAndPauses) {
  ms.set_eod("AAPL", {row("2024-06-10", 1.0)});
  for (int i = 0; i < 3; ++i) ms.script("/eod", Reply::reset());
  auto r = ms_::_get("/eod", {{"symbols", "AAPL"}});
  EXPECT_EQ(r.kind, Kind::answer);
  EXPECT_EQ(recorded_waits(), (std::vector<double>{4, 8, 12}));
  EXPECT_EQ(ms_::today_requests(), 4);

  idle();
  sink->clear();
  for (int i = 0; i < 4; ++i) ms.script("/eod", Reply::reset());
  EXPECT_EQ(ms_::_get("/eod", {{"symbols", "AAPL"}}).kind, Kind::none);
  EXPECT_EQ(recorded_waits(), (std::vector<double>{4, 8, 12}));
  EXPECT_EQ(ms_::today_requests(), 8);
  ASSERT_EQ(sink->lines().size(), 1u);
  EXPECT_EQ(sink->lines()[0].rfind("info [marketstack] /eod: unreachable (", 0), 0u) << sink->lines()[0];

  // A refusal on try 2: one request booked, the fallback counted once and alerted.
  idle();
  restart();
  ::setenv("QV_MS_MONTHLY_CAP", "9", 1);  // 8 already in the window
  const double fallbacks = MS_FALLBACKS().value({"cap"});
  ms.script("/eod", Reply::reset());
  r = ms_::_get("/eod", {{"symbols", "AAPL"}});
  EXPECT_EQ(r.kind, Kind::refused);
  EXPECT_EQ(r.text, "cap");
  EXPECT_EQ(ms_::window_requests(), 9);
  EXPECT_EQ(MS_FALLBACKS().value({"cap"}), fallbacks + 1);
  EXPECT_EQ(alerts.notices().size(), 1u);
  EXPECT_EQ(recorded_waits(), std::vector<double>{4});
}

TEST_F(MarketstackTest, AnswersOfTheProvider) {
  ms.set_eod("AAPL", {row("2024-06-10", 1.0)});
  struct Case {
    const char* what;
    Reply reply;
    Kind kind;
    const char* text;
    const char* line;  // the last log line, "" for none
  };
  const Case cases[] = {
      {"error code at 200", FakeMarketstack::error("function_access_restricted"), Kind::error,
       "function_access_restricted", "info [marketstack] /eod: API error 'function_access_restricted'"},
      {"error object at 500", FakeMarketstack::error("internal_error", 500), Kind::error, "internal_error",
       "info [marketstack] /eod: API error 'internal_error'"},
      {"error not a map", Reply::json(R"({"error": "quota"})"), Kind::error, "", "info [marketstack] /eod: API error ''"},
      {"error null", Reply::json(R"({"error": null, "data": []})"), Kind::answer, "", ""},
      {"a list", Reply::json("[1, 2]"), Kind::none, "", "info [marketstack] /eod: unparseable body"},
      {"HTML 404", Reply::text("<html>gone</html>", 404, "text/html"), Kind::none, "",
       "info [marketstack] /eod -> HTTP 404"},
      {"503 once", Reply::text("busy", 503), Kind::none, "", "info [marketstack] /eod -> HTTP 503"},
  };
  for (const auto& c : cases) {
    sink->clear();
    const std::size_t calls = ms.count();
    ms.script("/eod", c.reply);
    auto r = ms_::_get("/eod", {{"symbols", "AAPL"}});
    EXPECT_EQ(r.kind, c.kind) << c.what;
    EXPECT_EQ(r.text, c.text) << c.what;
    EXPECT_EQ(ms.count(), calls + 1) << c.what;
    auto lines = sink->lines();
    if (*c.line) {
      ASSERT_FALSE(lines.empty()) << c.what;
      EXPECT_EQ(lines.back(), c.line) << c.what;
    } else {
      EXPECT_TRUE(lines.empty()) << c.what;
    }
  }

  // Rate limit in both passes: one pause of 2 s, two booked requests, the error answer.
  sink->clear();
  idle();
  const auto booked = ms_::today_requests();
  ms.script("/eod", FakeMarketstack::error("rate_limit_reached", 429));
  ms.script("/eod", FakeMarketstack::error("rate_limit_reached", 429));
  auto r = ms_::_get("/eod", {{"symbols", "AAPL"}});
  EXPECT_EQ(r.kind, Kind::error);
  EXPECT_EQ(r.text, "rate_limit_reached");
  EXPECT_EQ(recorded_waits(), std::vector<double>{2.0});
  EXPECT_EQ(ms_::today_requests(), booked + 2);
  EXPECT_EQ(sink->lines(), (std::vector<std::string>{
                               "info [marketstack] per-second rate limit \u2014 cooling down and retrying once",
                               "info [marketstack] /eod: API error 'rate_limit_reached'"}));
  // ... and once, then a good answer.
  ms.script("/eod", FakeMarketstack::error("rate_limit_reached", 429));
  EXPECT_EQ(ms_::_get("/eod", {{"symbols", "AAPL"}}).kind, Kind::answer);

  // The configured key replaces a caller's; the caller's map is left as it was.
  const ms_::Params params{{"symbols", "AAPL"}, {"access_key", "callers"}};
  EXPECT_EQ(ms_::_get("/eod", params).kind, Kind::answer);
  EXPECT_EQ(ms.calls().back().query.at("access_key"), MS_KEY);
  EXPECT_EQ(params[1].second, "callers");

  EXPECT_EQ(ms_::_endpoint_label("/eod"), "eod");
  EXPECT_EQ(ms_::_endpoint_label("/eodx/latest"), "eod");
  EXPECT_EQ(ms_::_endpoint_label("/intraday/latest"), "intraday");
  EXPECT_EQ(ms_::_endpoint_label("/tickers"), "probe");
}

TEST_F(MarketstackTest, PacingSpacesRequests) {
  ms_::_pace();
  ms_::_pace();
  ms_::_pace();
  EXPECT_EQ(recorded_waits(), (std::vector<double>{0.25, 0.25}));
}

TEST_F(MarketstackTest, KeyNeverReachesLogsOrAlerts) {
  ::setenv("QV_MS_MONTHLY_CAP", "6", 1);
  ms.script("/eod", FakeMarketstack::error(std::string("bad_") + MS_KEY));  // echoed back by the provider
  ms_::_get("/eod", {{"symbols", "AAPL"}});
  ms.script("/eod", Reply::text(std::string("key ") + MS_KEY, 404));
  ms_::_get("/eod", {{"symbols", "AAPL"}});
  ::setenv("QV_MARKETSTACK_URL", "http://127.0.0.1:1/v2", 1);  // nobody listens
  ms_::_get("/eod", {{"symbols", "AAPL"}});
  ::setenv("QV_MARKETSTACK_URL", "http://[bad", 1);
  ms_::_get("/eod", {{"symbols", "AAPL"}});
  EXPECT_EQ(ms_::_get("/eod", {{"symbols", "AAPL"}}).text, "cap");
  ASSERT_FALSE(sink->lines().empty());
  ASSERT_FALSE(alerts.notices().empty());
  for (const auto& l : sink->lines()) EXPECT_EQ(l.find(MS_KEY), std::string::npos) << l;
  for (const auto& n : alerts.notices()) {
    EXPECT_EQ(n.subject.find(MS_KEY), std::string::npos);
    EXPECT_EQ(n.body.find(MS_KEY), std::string::npos) << n.body;
  }
}

// ---- mapping and coverage ----------------------------------------------------------------------

TEST_F(MarketstackTest, SymbolMapping) {
  const std::pair<const char*, std::optional<std::string>> unset[] = {
      {"AAPL", "AAPL"}, {"BRK-B", "BRK-B"}, {"aapl", "aapl"}, {"SAP.DE", std::nullopt}, {"", std::nullopt}};
  for (const auto& [s, want] : unset) EXPECT_EQ(ms_::to_ms_symbol(s), want) << s;
  ::setenv("QV_MS_EXCHANGES", " xlon ,, Xetra,xtks", 1);
  EXPECT_EQ(ms_::_enabled_exchanges(), (std::vector<std::string>{"XLON", "XETRA", "XTKS"}));
  const std::pair<const char*, std::optional<std::string>> enabled[] = {
      {"SAP.DE", "SAP.XETRA"}, {"BRK.B", std::nullopt},    {"sap.de", std::nullopt}, {"A.B.DE", "A.B.XETRA"},
      {"7203.T", "7203.XTKS"}, {"VOD.L", "VOD.XLON"},      {"MC.PA", std::nullopt},  {"^GSPC", std::nullopt},
      {"BTC-USD", std::nullopt}, {"EURUSD=X", std::nullopt}, {"MANUAL:7", std::nullopt}, {"ECB:USD", std::nullopt}};
  for (const auto& [s, want] : enabled) EXPECT_EQ(ms_::to_ms_symbol(s), want) << s;
}

TEST_F(MarketstackTest, CoverageAgeThrottleAndFile) {
  ms_::_record_coverage("OLD", false);
  ms_::Feed feed;
  EXPECT_EQ(ms_::covers("NEVER"), std::nullopt);
  const std::pair<int, std::optional<bool>> ages[] = {{29, false}, {30, false}, {31, std::nullopt}};
  for (const auto& [days, want] : ages) {
    at("2024-06-14T12:00:00Z");
    clock.advance_days(days);
    EXPECT_EQ(ms_::covers("OLD"), want) << days;
  }
  at("2024-06-14T12:00:00Z");
  // Under the feed symbol: the seam maps a quote symbol first.
  ::setenv("QV_MS_EXCHANGES", "XETRA", 1);
  ms_::_record_coverage("SAP.XETRA", true);  // 0 s after the first write: memory only
  EXPECT_EQ(feed.covers("SAP.DE"), true);
  EXPECT_EQ(feed.covers("SAP.XETRA"), std::nullopt);  // maps to nothing
  auto on_disk = [&] {
    auto m = ms_::_coverage_decode(read(ms_::_coverage_path()));
    std::vector<std::string> syms;
    if (m) {
      for (const auto& [s, rec] : *m) syms.push_back(s);
    }
    return syms;
  };
  EXPECT_EQ(on_disk(), std::vector<std::string>{"OLD"});
  advance_seconds(59);
  ms_::_record_coverage("B", true);
  EXPECT_EQ(on_disk(), std::vector<std::string>{"OLD"});
  advance_seconds(1);
  ms_::_record_coverage("C", false);
  EXPECT_EQ(on_disk(), (std::vector<std::string>{"B", "C", "OLD", "SAP.XETRA"}));
  // A new process reads the file back; recording true after false wins.
  restart();
  EXPECT_EQ(ms_::covers("C"), false);
  EXPECT_EQ(ms_::covers("SAP.XETRA"), true);
  ms_::_record_coverage("C", true);
  EXPECT_EQ(ms_::covers("C"), true);
}

TEST_F(MarketstackTest, CoverageFileRefusesDamage) {
  const ms_::CoverageMap records{{"AAPL", {1718366400.0, true}}, {"ZZZ", {1.5, false}}};
  const std::string good = ms_::_coverage_encode(records);
  EXPECT_EQ(ms_::_coverage_decode(good), records);
  std::vector<std::pair<const char*, std::string>> bad{
      {"empty", ""}, {"truncated", good.substr(0, good.size() - 1)}, {"a list (pickle)", "\x80\x04]\x94."},
      {"extra byte", good + "x"}};
  std::string flipped = good;
  flipped[20] ^= 1;
  bad.emplace_back("a flipped bit", flipped);
  std::string huge = good;
  huge[12] = '\xff';  // a record count far beyond the bytes
  bad.emplace_back("huge count", huge);
  for (const auto& [what, bytes] : bad) EXPECT_EQ(ms_::_coverage_decode(bytes), std::nullopt) << what;
  for (const auto& [what, bytes] : bad) {
    restart();
    write(ms_::_coverage_path(), bytes);
    EXPECT_EQ(ms_::covers("AAPL"), std::nullopt) << what;
  }
}

// ---- fetch -------------------------------------------------------------------------------------

TEST_F(MarketstackTest, PagingAtAThousand) {
  for (std::size_t n : {999u, 1000u, 1001u}) {
    ms.set_eod("AAPL", daily_rows(n));
    const std::size_t calls = ms.count();
    RawEod raw = ms_::fetch_eod("AAPL", "2019-12-01");
    EXPECT_EQ(raw.rows->size(), n);
    EXPECT_EQ(raw.refused, "");
    auto c = ms.calls();
    ASSERT_EQ(c.size() - calls, n < 1000 ? 1u : 2u) << n;
    const auto& first = c[calls].query;
    EXPECT_EQ(first, (std::map<std::string, std::string>{{"access_key", MS_KEY},
                                                         {"symbols", "AAPL"},
                                                         {"date_from", "2019-12-01"},
                                                         {"sort", "ASC"},
                                                         {"limit", "1000"}}));
    EXPECT_EQ(c[calls].raw_query.find("symbols=AAPL&date_from=2019-12-01&sort=ASC&limit=1000"), 0u);
    if (n >= 1000) {
      EXPECT_EQ(c.back().query.at("offset"), "1000");
    }
    EXPECT_EQ(ms_::covers("AAPL"), true);
  }
}

TEST_F(MarketstackTest, FetchOutcomes) {
  ms.set_eod("AAPL", daily_rows(1500));
  // The second page refused: a refused frame, no rows, no coverage.
  ::setenv("QV_MS_MONTHLY_CAP", "1", 1);
  RawEod raw = ms_::fetch_eod("AAPL", "2019-12-01");
  EXPECT_TRUE(raw.empty());
  EXPECT_EQ(raw.refused, "cap");
  EXPECT_EQ(ms_::covers("AAPL"), std::nullopt);
  ::unsetenv("QV_MS_MONTHLY_CAP");

  // The second page unanswered: plain empty.
  ms.script("/eod", Reply::json(page(nlohmann::json::array({row("2024-06-10", 1)}), {{"count", 1}, {"limit", 1}})));
  ms.script("/eod", Reply::text("down", 502));
  raw = ms_::fetch_eod("AAPL", "2024-06-01");
  EXPECT_TRUE(raw.empty());
  EXPECT_EQ(raw.refused, "");

  // Unknown symbol: not covered.
  raw = ms_::fetch_eod("NOPE", "2024-06-01", "");
  EXPECT_TRUE(raw.empty());
  EXPECT_EQ(ms_::covers("NOPE"), false);
  EXPECT_EQ(ms.calls().back().query.count("date_to"), 0u);

  // Repeats across pages (the later row wins), a +09:00 date, a row without a date, a null close,
  // numeric text; a count that is no number stops paging with this page's rows kept.
  nlohmann::json tokyo = row("2024-06-11", 5);
  tokyo["date"] = "2024-06-11T00:00:00+09:00";
  nlohmann::json undated = row("2024-06-12", 6);
  undated.erase("date");
  nlohmann::json null_close = row("2024-06-13", 7);
  null_close["close"] = nullptr;
  null_close["dividend"] = "0.25";
  ms.script("/eod", Reply::json(page(nlohmann::json::array({row("2024-06-07", 1), row("2024-06-12", 2)}),
                                     {{"count", "2"}, {"limit", 2}})));
  ms.script("/eod", Reply::json(page(nlohmann::json::array({row("2024-06-12", 3), tokyo, undated, null_close}),
                                     {{"count", "many"}, {"limit", 2}})));
  raw = ms_::fetch_eod("X", "2024-06-01", "2024-06-30");
  EXPECT_EQ(ms.calls().back().query.at("offset"), "2");
  EXPECT_EQ(ms.calls().back().query.at("date_to"), "2024-06-30");
  ASSERT_EQ(raw.rows->size(), 4u);
  std::vector<std::string> days;
  for (Day d : raw.rows->days()) days.push_back(format_day(d));
  EXPECT_EQ(days, (std::vector<std::string>{"2024-06-07", "2024-06-10", "2024-06-12", "2024-06-13"}));
  auto close = col(raw.rows, "close");
  EXPECT_EQ(close[1], 5.0);
  EXPECT_EQ(close[2], 3.0);
  EXPECT_TRUE(std::isnan(close[3]));
  EXPECT_EQ(col(raw.rows, "dividend")[3], 0.25);

  // No pagination: a short page ends paging; a first page without data is not covered.
  ms.script("/eod", Reply::json(page(nlohmann::json::array({row("2024-06-10", 1)}), nullptr)));
  EXPECT_EQ(ms_::fetch_eod("Y", "2024-06-01").rows->size(), 1u);
  ms.script("/eod", Reply::json(page(nlohmann::json::array(), {{"count", 0}, {"limit", 1000}})));
  EXPECT_TRUE(ms_::fetch_eod("Z", "2024-06-01").empty());
  EXPECT_EQ(ms_::covers("Z"), false);
}

TEST_F(MarketstackTest, Intraday) {
  at("2024-06-14T00:30:00Z");
  ms.set_intraday("AAPL", {{{"date", "2024-06-13T13:30:00+0000"}, {"marketstack_last", nullptr}, {"close", 101.23456}},
                           {{"date", "2024-06-13T13:45:00+0000"}, {"marketstack_last", 0}, {"close", 99.0}},
                           {{"date", "2024-06-13T14:00:00+0000"}, {"marketstack_last", 12.34565}},
                           {{"date", ""}, {"marketstack_last", 1.0}},
                           {{"date", "2024-06-13T14:15:00+0000"}, {"marketstack_last", "n/a"}},
                           {{"date", "2024-06-13T14:30:00+0000"}, {"close", nullptr}}});
  auto points = ms_::fetch_intraday("AAPL", "15min", 1);
  ASSERT_TRUE(points);
  EXPECT_EQ(*points, (std::vector<app::market::IntradayPoint>{{"2024-06-13T13:30:00+0000", 101.2346},
                                                              {"2024-06-13T13:45:00+0000", 0.0},
                                                              {"2024-06-13T14:00:00+0000", 12.3456}}));
  EXPECT_EQ(ms.calls().back().raw_query.find("symbols=AAPL&interval=15min&date_from=2024-06-13&sort=ASC&limit=1000"),
            0u);
  ms.script("/intraday", FakeMarketstack::error("invalid_interval"));
  EXPECT_EQ(ms_::fetch_intraday("AAPL", "15min", 1), std::vector<app::market::IntradayPoint>{});
  ::setenv("QV_MS_MONTHLY_CAP", "1", 1);
  EXPECT_EQ(ms_::fetch_intraday("AAPL", "15min", 1), std::nullopt);
}

// ---- derived frame -----------------------------------------------------------------------------

TEST_F(MarketstackTest, SplitSeams) {
  const std::vector<std::string> days{"2024-06-10", "2024-06-11", "2024-06-12", "2024-06-13"};
  const std::vector<double> split{1, 1, 4, 1}, none(4, app::series::MISSING);
  struct Case {
    const char* what;
    std::vector<double> close, adj, want_close, want_adj;
    int events;
  };
  const Case cases[] = {
      {"first kind", {400, 400, 100, 100}, {100, 100, 100, 100}, {100, 100, 100, 100}, {100, 100, 100, 100}, 1},
      {"second kind", {400, 400, 100, 100}, {400, 400, 100, 100}, {100, 100, 100, 100}, {100, 100, 100, 100}, 1},
      {"no seam", {102, 102, 100, 100}, {102, 102, 100, 100}, {102, 102, 100, 100}, {102, 102, 100, 100}, 0},
      {"jump 5.2", {520, 520, 100, 100}, {520, 520, 100, 100}, {130, 130, 100, 100}, {130, 130, 100, 100}, 1},
      {"jump 5.5", {550, 550, 100, 100}, {550, 550, 100, 100}, {550, 550, 100, 100}, {550, 550, 100, 100}, 0},
      {"q jump 3", {300, 300, 100, 100}, {100, 100, 100, 100}, {75, 75, 100, 100}, {100, 100, 100, 100}, 1},
      {"q jump 2", {200, 200, 100, 100}, {100, 100, 100, 100}, {200, 200, 100, 100}, {100, 100, 100, 100}, 0},
  };
  for (const auto& c : cases) {
    const double events = ms_::MS_DEVIATIONS().value({"split_regime"});
    Frame f = ms_::derive_frame(raw_of(days, c.close, c.adj, split, none), "AAPL");
    EXPECT_EQ(col(f, "close"), c.want_close) << c.what;
    std::vector<double> tr = col(f, "close_tr");
    EXPECT_EQ(tr, c.want_adj) << c.what;
    EXPECT_EQ(col(f, "split"), (std::vector<double>{0, 0, 4, 0})) << c.what;
    EXPECT_EQ(ms_::MS_DEVIATIONS().value({"split_regime"}), events + c.events) << c.what;
  }
  const auto lines = sink->lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "warning [marketstack] AAPL: close served RAW before the 2024-06-12 split (close/adj jump 4.00 "
                      "\u2248 ratio 4) \u2014 normalized the prefix onto the adjusted regime"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "warning [marketstack] AAPL: close AND adj_close served RAW before the 2024-06-12 split (close "
                      "jump 5.20 \u2248 ratio 4) \u2014 normalized both prefixes onto the adjusted regime"),
            lines.end());
  EXPECT_EQ(alerts.notices().back().key, "marketstack:split_regime:AAPL");
}

TEST_F(MarketstackTest, SeamWindowsBetweenTwoSplits) {
  // Both closes raw before each of two 2:1 splits: each seam is measured inside its own window
  // (S1 against the days up to S2, S2 against the days from S1), and the oldest days are divided
  // by both ratios.
  const std::vector<std::string> days{"2024-06-03", "2024-06-04", "2024-06-05", "2024-06-06", "2024-06-07", "2024-06-10"};
  const std::vector<double> served{400, 400, 200, 200, 100, 100};
  const double events = ms_::MS_DEVIATIONS().value({"split_regime"});
  Frame f = ms_::derive_frame(raw_of(days, served, served, {1, 1, 2, 1, 2, 1}, std::vector<double>(6, 0.0)), "X");
  EXPECT_EQ(col(f, "close"), std::vector<double>(6, 100.0));
  EXPECT_EQ(col(f, "close_tr"), std::vector<double>(6, 100.0));
  EXPECT_EQ(col(f, "close_unadj"), served);
  EXPECT_EQ(ms_::MS_DEVIATIONS().value({"split_regime"}), events + 2);
  // Without an adjusted close the ratio test has nothing to measure; only the close's own jump
  // repairs, naming both prefixes, and the total-return close is the close.
  RawEod bare;
  bare.rows = app::series::publish(DatedTable({make_day(2024, 6, 3), make_day(2024, 6, 4)},
                                              {{"close", {400, 100}}, {"split_factor", {1, 4}}}));
  sink->clear();
  f = ms_::derive_frame(bare, "");
  EXPECT_EQ(col(f, "close"), (std::vector<double>{100, 100}));
  EXPECT_EQ(col(f, "close_tr"), (std::vector<double>{100, 100}));
  EXPECT_EQ(col(f, "close_unadj"), (std::vector<double>{400, 100}));
  ASSERT_EQ(sink->lines().size(), 1u);
  EXPECT_EQ(sink->lines()[0].rfind("warning [marketstack] symbol: close AND adj_close served RAW before the 2024-06-04", 0),
            0u);
}

TEST_F(MarketstackTest, DerivedFrameColumnsAndActions) {
  // Splits 2 and 3, consistent closes; a dividend on a day without a usable close has no row.
  const std::vector<std::string> days{"2024-06-10", "2024-06-11", "2024-06-12", "2024-06-13", "2024-06-14", "2024-06-17"};
  const double N = app::series::MISSING;
  Frame f = ms_::derive_frame(raw_of(days, {10, 10, 10, 0, 10, 10}, {N, N, N, N, N, 9}, {1, 1, 2, 1, 3, N},
                                     {N, 0, 0.5, 0.7, 0, N}),
                              "");
  EXPECT_EQ(f->size(), 5u);
  EXPECT_EQ(col(f, "close_unadj"), (std::vector<double>{60, 60, 30, 10, 10}));
  EXPECT_EQ(col(f, "split"), (std::vector<double>{0, 0, 2, 3, 0}));
  EXPECT_EQ(col(f, "close_tr"), (std::vector<double>{10, 10, 10, 10, 9}));
  EXPECT_TRUE(std::isnan(col(f, "dividend")[0]));
  ASSERT_TRUE(f->has_text());
  EXPECT_EQ(std::vector<std::string>(f->text().begin(), f->text().end()),
            (std::vector<std::string>{"", "", R"({"date": "2024-06-12", "dividend": 0.5, "split": 2.0})",
                                      R"({"date": "2024-06-14", "dividend": 0.0, "split": 3.0})", ""}));
  // Empty inputs give the empty history frame.
  for (const RawEod& raw : {RawEod{}, raw_of({"2024-06-10"}, {0}, {1}, {1}, {0.5}), raw_of({"2024-06-10"}, {N}, {1}, {1}, {0})}) {
    Frame e = ms_::derive_frame(raw, "X");
    EXPECT_TRUE(e->empty());
    EXPECT_EQ(e->column_names(), (std::vector<std::string>{"close", "close_unadj", "close_tr", "split"}));
  }
}

// ---- shadow comparison -------------------------------------------------------------------------

Frame served_frame(const std::vector<std::string>& days, const std::vector<double>& close) {
  std::vector<Day> d;
  for (const auto& s : days) d.push_back(*app::series::parse_day(s));
  return app::series::publish(DatedTable(std::move(d), {{"close", close}}));
}

TEST_F(MarketstackTest, ShadowRecordAndDeviation) {
  ms.set_eod("AAPL", {row("2024-06-10", 100), row("2024-06-11", 101), row("2024-06-12", 103), row("2024-06-13", 1)});
  ms_::shadow_compare("AAPL", served_frame({"2024-06-07", "2024-06-10", "2024-06-11", "2024-06-12"}, {1, 100, 100, 100}),
                      "shadow");
  EXPECT_EQ(ms.calls().back().query.at("date_from"), "2024-04-13");
  EXPECT_EQ(read(ms_::_shadow_path()),
            R"({"ts":1718366400.0,"symbol":"AAPL","n":3,"medDev":0.01,"maxDev":0.03,"msLast":103.0,"srvLast":100.0})"
            "\n");
  ASSERT_EQ(alerts.notices().size(), 1u);
  EXPECT_EQ(alerts.notices()[0].key, "marketstack:shadow:AAPL");
  EXPECT_EQ(alerts.notices()[0].body,
            "mode: shadow\nsymbol: AAPL\nserved close vs fresh marketstack tail over 3 shared dates: max 3.00%, "
            "median 1.00%; last ms 103 vs served 100");
  // Exactly 1 % signals nothing; a zero served close has no deviation.
  ms.set_eod("MSFT", {row("2024-06-10", 101), row("2024-06-11", 5)});
  ms_::shadow_compare("MSFT", served_frame({"2024-06-10", "2024-06-11"}, {100, 0}), "live");
  EXPECT_EQ(alerts.notices().size(), 1u);
  EXPECT_NE(read(ms_::_shadow_path()).find(R"("symbol":"MSFT","n":1,"medDev":0.01,"maxDev":0.01,"msLast":5.0,"srvLast":0.0})"),
            std::string::npos);
  // A served history holding a day twice cannot be aligned: one info line, no record.
  sink->clear();
  ms_::shadow_compare("AAPL", nullptr, "shadow");
  EXPECT_TRUE(sink->lines().empty());
}

TEST_F(MarketstackTest, ShadowBudget) {
  ms.set_eod("AAPL", {row("2024-06-10", 100)});
  const Frame served = served_frame({"2024-06-10"}, {100});
  for (int i = 0; i < 149; ++i) ASSERT_TRUE(ms_::_shadow_budget_take());
  const double budget = MS_FALLBACKS().value({"budget"});
  ms_::shadow_compare("AAPL", served, "shadow");  // the 150th runs
  EXPECT_EQ(ms.count("/eod"), 1u);
  ms_::shadow_compare("AAPL", served, "shadow");  // the 151st is refused
  EXPECT_EQ(ms.count("/eod"), 1u);
  EXPECT_EQ(MS_FALLBACKS().value({"budget"}), budget + 1);
  // An empty served frame or a symbol the feed cannot price costs nothing.
  ms_::shadow_compare("AAPL", served_frame({}, {}), "shadow");
  ms_::shadow_compare("^GSPC", served, "shadow");
  EXPECT_EQ(MS_FALLBACKS().value({"budget"}), budget + 1);
  at("2024-06-15T00:00:01Z");
  ms_::shadow_compare("AAPL", served, "shadow");
  EXPECT_EQ(ms.count("/eod"), 2u);
  ::setenv("QV_MS_SHADOW_BUDGET", "0", 1);
  ms_::shadow_compare("AAPL", served, "shadow");
  EXPECT_EQ(ms.count("/eod"), 2u);
  EXPECT_EQ(MS_FALLBACKS().value({"budget"}), budget + 2);
}

TEST_F(MarketstackTest, ShadowLogTrim) {
  const nlohmann::ordered_json rec{{"a", 1}};  // {"a":1} and a line feed: 8 bytes
  for (std::size_t extra : {0u, 1u}) {
    std::filesystem::remove(ms_::_shadow_path());
    std::string filler;
    for (int i = 0; i < 2047; ++i) filler += std::string(1023, 'x') + "\n";
    filler += std::string(1015 + extra, 'y') + "\n";
    write(ms_::_shadow_path(), filler);
    ms_::_shadow_append(rec);
    const std::string log = read(ms_::_shadow_path());
    const auto lines = std::count(log.begin(), log.end(), '\n');
    if (extra == 0) {
      EXPECT_EQ(log.size(), 2097152u);
      EXPECT_EQ(lines, 2049);
    } else {
      EXPECT_EQ(lines, 2049 - 2049 / 2);
      EXPECT_EQ(log.substr(log.size() - 8), "{\"a\":1}\n");
    }
  }
  // The folder gone: made again.
  std::filesystem::remove_all(ms_::_shadow_path().parent_path());
  ms_::_shadow_append(rec);
  EXPECT_EQ(read(ms_::_shadow_path()), "{\"a\":1}\n");
}

// ---- through the market ------------------------------------------------------------------------

class MarketstackLiveTest : public MarketstackTest {
 protected:
  MarketstackLiveTest() { previous = app::market::set_eod_feed(std::make_shared<ms_::Feed>()); }
  ~MarketstackLiveTest() override {
    eventually([] { return app::bg::queue_depth() == 0; });
    app::market::set_eod_feed(previous);
  }
  std::shared_ptr<app::market::EodFeed> previous;
};

TEST_F(MarketstackLiveTest, HistoryServedFromTheFeed) {
  std::vector<nlohmann::json> feed_rows;
  for (Day d = make_day(2024, 1, 2); d <= make_day(2024, 6, 14); d += std::chrono::days{1})
    if (app::series::is_business_day(d)) feed_rows.push_back(row(format_day(d), 100));
  ms.set_eod("AAPL", feed_rows);
  quotes.set_chart("AAPL", qvtest::FakeQuoteService::weekdays(make_day(2024, 1, 2), std::vector<double>(5, 7.0)));
  Frame out = app::market::get_history("AAPL", "2024-01-02");
  ASSERT_FALSE(app::market::frame_empty(out));
  EXPECT_EQ(out->size(), feed_rows.size());
  EXPECT_EQ(col(out, "close"), std::vector<double>(feed_rows.size(), 100.0));
  EXPECT_EQ(ms.calls().front().query.at("date_from"), "2024-01-02");
  EXPECT_EQ(history_requests(), 0u);
  EXPECT_EQ(ms_::covers("AAPL"), true);
}

TEST_F(MarketstackLiveTest, HistoryTailSplicedAndRefusalFallsBackOnce) {
  // Cached: 100 on every weekday from 2024-01-02 to 2024-06-07; the feed has 100 from 05-31 on.
  std::vector<Day> cached_days;
  std::vector<nlohmann::json> feed_rows;
  for (Day d = make_day(2024, 1, 2); d <= make_day(2024, 6, 14); d += std::chrono::days{1}) {
    if (!app::series::is_business_day(d)) continue;
    if (d <= make_day(2024, 6, 7)) cached_days.push_back(d);
    if (d >= make_day(2024, 5, 31)) feed_rows.push_back(row(format_day(d), d == make_day(2024, 6, 14) ? 104 : 100));
  }
  const std::vector<double> hundred(cached_days.size(), 100.0);
  auto cache = [&] {
    app::market::_hist_put("AAPL", app::market::now_seconds() - 2 * app::market::HISTORY_TTL, "2024-01-02",
                           app::series::publish(DatedTable(cached_days, {{"close", hundred},
                                                                        {"close_unadj", hundred},
                                                                        {"close_tr", hundred},
                                                                        {"split", std::vector<double>(hundred.size(), 0.0)}})));
  };
  ms.set_eod("AAPL", feed_rows);
  cache();
  Frame out = app::market::_fetch_history_ms("AAPL", "2024-01-02");
  ASSERT_FALSE(app::market::frame_empty(out));
  EXPECT_EQ(format_day(out->days().front()), "2024-01-02");
  EXPECT_EQ(format_day(out->days().back()), "2024-06-14");
  EXPECT_EQ(out->column("close").back(), 104.0);
  EXPECT_EQ(ms.calls().front().query.at("date_from"), "2024-05-31");
  EXPECT_EQ(history_requests(), 0u);
  // The spliced history is compared in the background: one more request.
  ASSERT_TRUE(eventually([&] { return ms.count("/eod") == 2; }));
  eventually([] { return app::bg::queue_depth() == 0; });

  // The spend cap refuses: the provider serves, the refusal counted once under its own reason.
  quotes.set_chart("AAPL", qvtest::FakeQuoteService::weekdays(make_day(2024, 1, 2), std::vector<double>(5, 7.0)));
  ::setenv("QV_MS_MONTHLY_CAP", std::to_string(ms_::window_requests()).c_str(), 1);
  const double cap = MS_FALLBACKS().value({"cap"}), outage = MS_FALLBACKS().value({"outage_or_empty"});
  cache();
  out = app::market::_fetch_history_ms("AAPL", "2024-01-02");
  EXPECT_EQ(col(out, "close"), std::vector<double>(5, 7.0));
  EXPECT_EQ(MS_FALLBACKS().value({"cap"}), cap + 1);
  EXPECT_EQ(MS_FALLBACKS().value({"outage_or_empty"}), outage);
}

}  // namespace
}  // namespace markettest
