#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/compat/dates.hpp"
#include "app/parsers/coverage.hpp"

namespace {

using app::parsers::Date;
using app::parsers::Transaction;
using nlohmann::ordered_json;

Date d(const char* iso) { return *app::compat::dates::parse_iso_date(iso); }

Transaction tx(const char* source, const char* day, const char* broker = "", const char* key = "",
               ordered_json raw = ordered_json::object(), const char* name = "") {
  Transaction t;
  t.source = source;
  t.date = d(day);
  t.broker = broker;
  t.kind = "trade";
  t.instrument_key = key;
  t.name = name;
  t.raw = std::move(raw);
  return t;
}

// The ledger's answer for a live source: its content names the broker.
std::string broker_of(std::string_view, std::string_view content) { return std::string(content); }

const ordered_json SOURCES = ordered_json::parse(R"([
  {"label": "api", "kind": "connector", "content": "kraken"},
  {"label": "csv", "kind": "kraken"},
  {"label": "other", "kind": "xtb"}])");

TEST(Coverage, MonthsAndExportWindows) {
  EXPECT_EQ(app::parsers::add_months_first(d("2021-01-31"), -1), d("2020-12-01"));
  EXPECT_EQ(app::parsers::add_months_first(d("2021-01-15"), -13), d("2019-12-01"));
  EXPECT_EQ(app::parsers::add_months_first(d("2021-05-15"), 0), d("2021-05-01"));
  EXPECT_EQ(app::parsers::export_windows(d("2019-03-15"), d("2021-06-09")),
            (std::vector<std::string>{"2019-03-01 → 2020-02-29", "2020-03-01 → 2021-02-28",
                                      "2021-03-01 → 2021-06-30"}));
  EXPECT_TRUE(app::parsers::export_windows(d("2021-07-01"), d("2021-06-30")).empty());
  EXPECT_EQ(app::parsers::export_windows(d("1900-01-01"), d("2021-06-30")).size(), 40u);
}

TEST(Coverage, HistoryGapNeedsNinetyTwoDays) {
  for (const auto& [upload_day, warned] : {std::pair{"2024-04-01", false}, std::pair{"2024-04-02", true}}) {
    // 2024-01-01 + 92 days = 2024-04-02.
    const std::vector<Transaction> txs{tx("api", "2024-01-01"), tx("api", "2024-02-01"),
                                       tx("csv", upload_day, "kraken")};
    const auto w = app::parsers::coverage_warnings(txs, SOURCES, &broker_of);
    ASSERT_EQ(w.size(), warned ? 1u : 0u) << upload_day;
    if (!warned) continue;
    EXPECT_EQ(w[0],
                "csv: the export starts 2024-04-02 but api shows this account already moving on 2024-01-01 — 2 "
                "transactions in the 3 months before the file begins. Everything earlier is reconstructed from "
                "today's balances instead of read, so those positions carry an assumed cost and an assumed "
                "acquisition date. Export the missing history and upload it as 2024-01-01 → 2024-04-30 — separate "
                "files because a statement export answers at most 12 months at a time.");
  }
  // No live source with a tag: nothing at all.
  const ordered_json no_live = ordered_json::parse(R"([{"label": "api", "kind": "connector", "content": ""},
                                                        {"label": "csv", "kind": "kraken"}])");
  EXPECT_TRUE(app::parsers::coverage_warnings({tx("api", "2020-01-01", "kraken"), tx("csv", "2024-01-01", "kraken")},
                                              no_live, &broker_of)
                  .empty());
}

TEST(Coverage, UnreportedHoldingsNamesTwelve) {
  const ordered_json opening{{"opening", true}};
  std::vector<Transaction> txs{tx("csv", "2024-01-01", "kraken", "XC:BTC"), tx("api", "2024-01-01")};
  txs.push_back(tx("api", "2023-12-31", "", "XC:BTC", opening, "Bitcoin"));  // covered by the upload
  txs.push_back(tx("api", "2023-12-31", "", "US0378331005", opening));        // not a coin
  for (char c = 'A'; c < 'A' + 13; ++c) {
    const std::string key = std::string("XC:C") + c;
    txs.push_back(tx("api", "2023-12-31", "", key.c_str(), opening));  // no name: listed by its key
  }
  auto w = app::parsers::coverage_warnings(txs, SOURCES, &broker_of);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0],
            "api: XC:CA, XC:CB, XC:CC, XC:CD, XC:CE, XC:CF, XC:CG, XC:CH, XC:CI, XC:CJ, XC:CK, XC:CL and 1 more — "
            "reported by the connection, never mentioned by csv. Earn, staking and locked balances live outside the "
            "spot account a statement export covers, so if that is where these are, no re-export will add them and "
            "the connection is the only source that reports them at all.");
  txs.pop_back();
  w = app::parsers::coverage_warnings(txs, SOURCES, &broker_of);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_NE(w[0].find("XC:CL — reported"), std::string::npos);
}

TEST(Coverage, WindowWarnings) {
  const std::vector<Transaction> txs{tx("csv", "2024-02-01"), tx("other", "2023-06-01")};
  const std::string base = "csv: this export was made over 2024-01-01 – 2024-12-31";
  const std::string tail =
      ", and nothing outside that window is in the file — including the deposits and withdrawals returns are "
      "measured from.";
  struct Case {
    const char* window;
    std::vector<Transaction> txs;
    std::vector<std::string> want;
  };
  const std::vector<Transaction> alone{tx("csv", "2024-02-01")};
  const Case cases[] = {
      {R"({"from": "2024-01-01", "to": "2024-12-31", "days": 366})", alone, {base + " (366 days)" + tail}},
      {R"({"from": "2024-01-01", "to": "2024-12-31", "days": 367})", alone, {}},
      {R"({"from": "2024-01-01", "to": "2024-12-31", "days": 367})", txs,
       {base + " (367 days)" + tail + " Your other accounts already reach back to 2023-06-01."}},
      {R"({"from": "2024-01-01", "to": "2024-12-31", "hint": "  "})", alone, {base + tail}},
      {R"({"from": "2024-01-01", "to": "2024-12-31", "hint": " Export again. "})", alone,
       {base + tail + " Export again."}},
      {R"({"from": "2024-01-01"})", alone, {}},
      {R"({})", alone, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(app::parsers::window_warning("csv", ordered_json::parse(c.window), c.txs), c.want) << c.window;
}

TEST(Coverage, OneRecordPerLabel) {
  const ordered_json sources = ordered_json::parse(R"([
    {"label": "a", "kind": "kraken"}, {"label": "b"}, {"label": "a", "kind": "connector"}, {"label": "none"}])");
  std::vector<Transaction> txs{tx("a", "2024-03-01"), tx("a", "2024-02-01"), tx("b", "2024-05-01"),
                               tx("a", "2020-01-01", "", "", {{"synthetic", "opening_balance"}})};
  const auto floor = [](std::span<const Transaction* const> rows) -> std::optional<Date> {
    if (rows.front()->source != "a") return std::nullopt;
    return d("2024-01-31");
  };
  EXPECT_EQ(app::parsers::source_coverage(txs, sources, floor).dump(),
            R"([{"label":"a","kind":"connector","live":true,"firstRow":"2024-02-01","floor":"2024-01-31",)"
            R"("firstTrade":"2024-02-01"},{"label":"b","kind":"","live":false,"firstRow":"2024-05-01",)"
            R"("floor":null,"firstTrade":null}])");
}

}  // namespace
