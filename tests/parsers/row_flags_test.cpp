#include <gtest/gtest.h>

#include <string>

#include "app/parsers/row_flags.hpp"

namespace {

using app::parsers::Transaction;
using nlohmann::ordered_json;

Transaction with_raw(ordered_json raw) {
  Transaction t;
  t.kind = "cash";
  t.raw = std::move(raw);
  return t;
}

TEST(RowFlags, PredicatesAndCashFlowKinds) {
  struct Case {
    const char* raw;  // JSON text
    bool correction, cost, income, internal, action;
    const char* flow;
  };
  const Case cases[] = {
      {"null", false, false, false, false, false, ""},
      {"{}", false, false, false, false, false, ""},
      {R"({"synthetic": 0, "opening": false, "closing": "", "fee": [], "reward": {}})", false, false, false, false,
       false, ""},
      {R"({"synthetic": "anything"})", true, false, false, false, false, "correction"},
      {R"({"opening": 1})", true, false, false, false, false, "correction"},
      {R"({"fee": true, "transfer": true})", false, true, false, false, false, ""},
      {R"({"reward": true, "synthetic": "opening_cash"})", true, false, true, false, false, ""},
      {R"({"closing": true, "transfer": true})", true, false, false, false, false, "correction"},
      {R"({"synthetic": "x", "stType": "CONTRIBUTION"})", true, false, false, false, false, "correction"},
      {R"({"stType": "CONTRIBUTION"})", false, false, false, false, false, "transfer"},
      {R"({"stType": "contribution"})", false, false, false, false, false, ""},
      {R"({"stType": "TRANSFER", "internalTransfer": true})", false, false, false, true, false, "internal"},
      {R"({"transfer": 1})", false, false, false, false, false, "transfer"},
      {R"({"transfer": 1, "internalTransfer": 1})", false, false, false, true, false, "internal"},
      {R"({"internalTransfer": true})", false, false, false, true, false, ""},
      {R"({"corporateAction": "split"})", false, false, false, false, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    const auto t = with_raw(ordered_json::parse(c.raw));
    EXPECT_EQ(app::parsers::is_correction(t), c.correction);
    EXPECT_EQ(app::parsers::is_in_kind_cost(t), c.cost);
    EXPECT_EQ(app::parsers::is_income(t), c.income);
    EXPECT_EQ(app::parsers::is_internal_transfer(t), c.internal);
    EXPECT_EQ(app::parsers::is_corporate_action(t), c.action);
    EXPECT_EQ(app::parsers::cash_flow_kind(t), c.flow);
  }
}

TEST(RowFlags, SplitCreditAsksTheSplitTestOnlyWhenNeeded) {
  int asked = 0;
  const auto near = [&](app::parsers::Date) {
    ++asked;
    return true;
  };
  const auto never = [](app::parsers::Date) { return false; };
  EXPECT_TRUE(app::parsers::is_split_credit(with_raw({{"corporateAction", true}}), never));
  EXPECT_TRUE(app::parsers::is_split_credit(with_raw({{"corporateAction", true}}), near));
  EXPECT_EQ(asked, 0);
  EXPECT_TRUE(app::parsers::is_split_credit(with_raw(nullptr), near));
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(app::parsers::is_split_credit(with_raw(nullptr), never));
}

}  // namespace
