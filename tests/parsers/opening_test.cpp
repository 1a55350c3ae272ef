#include <gtest/gtest.h>

#include "app/parsers/opening.hpp"
#include "support/records.hpp"

namespace {

using app::parsers::Transaction;
using parsers_test::Want;

app::parsers::Date day(int d) { return {std::chrono::year{2024}, std::chrono::January, std::chrono::day{static_cast<unsigned>(d)}}; }

Transaction trade(int d, const char* coin, double qty) {
  return Transaction{.date = day(d), .source = "s", .broker = "x", .kind = "trade",
                     .instrument_key = std::string("XC:") + coin, .name = coin, .quantity = qty};
}

struct Move {
  int day;
  const char* coin;
  double qty;
};

TEST(OpeningBalances, DeepestShortfallOnFirstDay) {
  struct Case {
    const char* name;
    std::vector<Move> moves;
    std::vector<Want> openings;  // the opening rows expected, in result order
  };
  const Case cases[] = {
      {"empty", {}, {}},
      {"never short, ends at zero", {{1, "BTC", 1}, {2, "BTC", -1}}, {}},
      {"deepest of several", {{1, "BTC", 1}, {2, "BTC", -3}, {3, "BTC", 1}, {4, "BTC", -2}},
       {{"2024-01-01", "trade", "XC:BTC", "BTC", 3, {}, {}, {}, R"({"opening": true})"}}},
      {"later dip deeper", {{1, "ETH", -2}, {2, "ETH", 1}, {3, "ETH", -3}},
       {{"2024-01-01", "trade", "XC:ETH", "ETH", 4, {}, {}, {}, R"({"opening": true})"}}},
      {"noise of exactly 1e-9", {{1, "BTC", -1e-9}}, {}},
      {"1.5e-9 counts", {{1, "BTC", -1.5e-9}},
       {{"2024-01-01", "trade", "XC:BTC", "BTC", 1.5e-9, {}, {}, {}, R"({"opening": true})"}}},
      {"sale before purchase of one day", {{5, "SOL", -1}, {5, "SOL", 1}},
       {{"2024-01-05", "trade", "XC:SOL", "SOL", 1, {}, {}, {}, R"({"opening": true})"}}},
      {"order of going short", {{1, "ETH", 1}, {1, "BTC", -1}, {1, "ETH", -2}},
       {{"2024-01-01", "trade", "XC:BTC", "BTC", 1, {}, {}, {}, R"({"opening": true})"},
        {"2024-01-01", "trade", "XC:ETH", "ETH", 1, {}, {}, {}, R"({"opening": true})"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Transaction> in;
    for (const auto& m : c.moves) in.push_back(trade(m.day, m.coin, m.qty));
    const auto out = app::parsers::with_opening_balances(in, "label", "bro");
    ASSERT_EQ(out.size(), in.size() + c.openings.size());
    std::vector<Transaction> openings(out.begin(), out.begin() + static_cast<long>(c.openings.size()));
    parsers_test::expect_records(openings, c.openings, "label", "bro");
    // The input rows follow in their own order, unchanged.
    for (std::size_t i = 0; i < in.size(); ++i) EXPECT_EQ(out[c.openings.size() + i], in[i]);
  }
}

TEST(OpeningBalances, CashRowsAndOwnFlags) {
  const std::vector<Transaction> in{Transaction{.date = day(1), .source = "s", .broker = "x", .kind = "cash",
                                                .instrument_key = "XC:BTC", .name = "EUR", .quantity = -5},
                                    trade(2, "ETH", -1), trade(3, "BTC", -1), trade(3, "BTC", 1)};
  auto out = app::parsers::with_opening_balances(in, "label", "bro");
  // Cash never goes short, whatever its key and quantity; each opening stands first on its day.
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(out[0], in[0]);
  EXPECT_EQ(out[1].instrument_key, "XC:ETH");
  EXPECT_EQ(out[1].raw, (nlohmann::ordered_json{{"opening", true}}));
  EXPECT_EQ(out[2], in[1]);
  EXPECT_EQ(out[3].instrument_key, "XC:BTC");
  EXPECT_EQ(out[3].date, day(3));
  EXPECT_DOUBLE_EQ(out[3].quantity, 1.0);
  EXPECT_EQ(out[4], in[2]);
  EXPECT_EQ(out[5], in[3]);
  out[1].raw["x"] = 1;
  EXPECT_EQ(out[3].raw.size(), 1u);
}

}  // namespace
