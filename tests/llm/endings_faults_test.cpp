// Turn endings, provider refusals and fault records.
#include <gtest/gtest.h>

#include <cmath>

#include "app/llm/endings.hpp"
#include "app/llm/errors.hpp"
#include "app/llm/faults.hpp"
#include "app/compat/regex.hpp"
#include "llm/llm_fixture.hpp"

namespace llmtest {
namespace {

using namespace app::llm;

const std::string CUT(CUT_OFF_MARK);
const std::string DECLINED(DECLINED_TEXT);
const std::string EMPTY(EMPTY_TEXT);

TEST(Endings, KindsAndResponsesStops) {
  EXPECT_EQ(_ending_kind(true, "length"), "cut_off");
  EXPECT_EQ(_ending_kind(false, "content_filter"), "declined");
  EXPECT_EQ(_ending_kind(true, std::nullopt), std::nullopt);
  EXPECT_EQ(_ending_kind(true, "stop"), std::nullopt);
  EXPECT_EQ(_ending_kind(false, std::nullopt), "empty");
  EXPECT_EQ(_ending_kind(false, "tool_calls"), "empty");

  EXPECT_EQ(_responses_stop(std::nullopt, "max_output_tokens", false, true), "length");
  EXPECT_EQ(_responses_stop(std::nullopt, std::nullopt, true, false), "refusal");
  EXPECT_EQ(_responses_stop(std::nullopt, std::nullopt, true, true), std::nullopt);
  EXPECT_EQ(_responses_stop("incomplete", "", false, false), "incomplete");
  EXPECT_EQ(_responses_stop("completed", "content_filter", false, true), "content_filter");
}

TEST(Endings, TailsAndWholeTexts) {
  EXPECT_EQ(_finish_tail(true, "max_tokens"), "\n\n" + CUT);
  EXPECT_EQ(_finish_tail(false, "max_tokens"), CUT);
  EXPECT_EQ(_finish_tail(false, std::nullopt), EMPTY);
  EXPECT_EQ(_finish_tail(true, "stop"), "");
  EXPECT_EQ(_finish_text("  word\n", "stop"), "  word");
  EXPECT_EQ(_finish_text(" \n\t", "stop"), EMPTY);
  EXPECT_EQ(_finish_text(" \n\t", "refusal"), DECLINED);
  EXPECT_EQ(_finish_text("Half an answ", "length"), "Half an answ\n\n" + CUT);
}

TEST(Endings, SplitFinishTable) {
  struct Case {
    std::optional<std::string> text;
    std::string body;
    std::optional<std::string> kind;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "", "empty"},
      {"", "", "empty"},
      {" \n ", "", "empty"},
      {EMPTY, "", "empty"},
      {"word\n\n" + EMPTY, "word\n\n" + EMPTY, std::nullopt},
      {"A sentence.\n\n" + CUT, "A sentence.", "cut_off"},
      {"A sentence. " + CUT, "A sentence. " + CUT, std::nullopt},
      {"A sentence.\n\n" + CUT + "  \n", "A sentence.", "cut_off"},
      {"A sentence.  \n\n" + CUT, "A sentence.", "cut_off"},
      {"Text\n\n" + DECLINED + "\n\n" + CUT, "Text\n\n" + DECLINED, "cut_off"},
      {DECLINED, "", "declined"},
      {"No.\n\n" + DECLINED, "No.", "declined"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("<absent>"));
    auto [body, kind] = split_finish(c.text);
    EXPECT_EQ(body, c.body);
    EXPECT_EQ(kind, c.kind);
  }
  // Round trips: the note of a whole answer comes off again with the kind it was written for.
  struct Trip {
    std::string text;
    Stop stop;
  };
  for (const auto& t : std::vector<Trip>{{"  An answer\n", "length"}, {"Fine.", "stop"}, {"", std::nullopt},
                                         {"Nope", "content_filter"}, {"x", "refusal"}}) {
    SCOPED_TRACE(t.text);
    auto [body, kind] = split_finish(_finish_text(t.text, t.stop));
    const bool had = !t.text.empty() && t.text.find_first_not_of(" \n\t") != std::string::npos;
    EXPECT_EQ(body, had ? t.text.substr(t.text.find_first_not_of(" \n\t"), t.text.find_last_not_of(" \n\t") -
                                                                          t.text.find_first_not_of(" \n\t") + 1)
                        : "");
    EXPECT_EQ(kind, _ending_kind(had, t.stop));
  }
}

TEST(RetryAfter, Table) {
  const double now = 1'700'000'000.0;
  struct Case {
    std::string raw;
    std::optional<double> want;
  };
  const std::vector<Case> cases = {
      {"30", 30.0},  {"120", 120.0}, {"1.5", 1.5},         {" 2e1 ", 20.0}, {"+7", 7.0},
      {"7200", 3600.0}, {"5000", 3600.0}, {"0", std::nullopt}, {"-5", std::nullopt},
      {"inf", std::nullopt}, {"nan", std::nullopt}, {"soon", std::nullopt}, {"", std::nullopt},
      {std::string(129, '1'), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto got = _retry_after_seconds(c.raw, now);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.want);
    }
  }
  // HTTP dates: 90 seconds ahead (unrounded), and one in the past.
  auto ahead = _retry_after_seconds("Tue, 14 Nov 2023 22:14:50 GMT", 1699999999.5);
  ASSERT_TRUE(ahead);
  EXPECT_NEAR(*ahead, 90.5, 1e-6);
  EXPECT_FALSE(_retry_after_seconds("Tue, 14 Nov 2023 22:14:50 GMT", 1700000000.0 + 3600));
  EXPECT_EQ(_rfc5322_seconds("Tue, 14 Nov 2023 23:14:50 +0100"), 1700000090.0);
}

TEST(ProviderRejected, StatusAndRetryAfter) {
  app::net::Response r;
  r.status = 429;
  r.headers.add("Retry-After", "30");
  ProviderRejected e("Too many", &r);
  EXPECT_EQ(e.status, 502);
  EXPECT_EQ(e.upstream_status, 429);
  EXPECT_EQ(e.retry_after, 30.0);
  r.status = 600;
  EXPECT_FALSE(ProviderRejected("x", &r).upstream_status);
  ProviderRejected none("x");
  EXPECT_FALSE(none.upstream_status);
  EXPECT_FALSE(none.retry_after);

  ContextTooLarge big("too big", 300000, 200000);
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.budget, 200000);
  EXPECT_EQ(big.stage, "request");
}

class FaultTest : public LlmTest {
 protected:
  void SetUp() override {
    LlmTest::SetUp();
    install_fault_recorder([this](const Json& f) { records_.push_back(f); });
  }
  Json where() const { return {{"provider", "Anthropic"}, {"api", "messages"}, {"model", "m"}, {"tools", 2}, {"fast", false}}; }
  std::vector<Json> records_;
};

const app::compat::regex::Regex REF_RE(".* \\[ref [0-9a-f]{8}\\]");

TEST_F(FaultTest, RejectedRecordsAFaultWithTheReference) {
  app::net::Response r;
  r.status = 429;
  r.headers.add("Retry-After", "30");
  r.headers.add("x-request-id", "req-9");
  ProviderRejected e = _rejected(where(), "Anthropic error (429): slow down", &r);
  ASSERT_EQ(records_.size(), 1u);
  const Json& f = records_[0];
  EXPECT_EQ(f["kind"], "provider_rejected");
  EXPECT_EQ(f["stop"], "http_429");
  EXPECT_EQ(f["errorType"], "http");
  EXPECT_EQ(f["errorCode"], 429);
  EXPECT_EQ(f["requestId"], "req-9");
  EXPECT_EQ(f["provider"], "Anthropic");
  const std::string detail = e.detail.get<std::string>();
  EXPECT_TRUE(REF_RE.fullmatch(detail)) << detail;
  EXPECT_EQ(detail, "Anthropic error (429): slow down [ref " + f["ref"].get<std::string>() + "]");
  EXPECT_EQ(e.retry_after, 30.0);

  records_.clear();
  ProviderRejected u = _rejected(where(), "Could not reach Anthropic: refused");
  EXPECT_EQ(records_[0]["stop"], "unreachable");
  EXPECT_EQ(records_[0]["errorType"], "unreachable");
  EXPECT_EQ(records_[0]["requestId"], "");
  EXPECT_FALSE(u.upstream_status);
}

TEST_F(FaultTest, OfflineRefusalIsExplainedInTheGuardsWords) {
  ProviderRejected e = _rejected(where(), "Could not reach OpenAI: Blocked by Offline mode: Cloud AI (api.openai.com)");
  const std::string detail = e.detail.get<std::string>();
  EXPECT_EQ(detail.rfind("Blocked by Offline mode", 0), 0u) << detail;
  EXPECT_EQ(records_[0]["errorMessage"], detail.substr(0, detail.rfind(" [ref ")));
}

TEST_F(FaultTest, ProviderFailedTexts) {
  auto detail_of = [](const app::web::HttpError& e) {
    std::string d = e.detail.get<std::string>();
    return d.substr(0, d.rfind(" [ref "));
  };
  EXPECT_EQ(detail_of(_provider_failed(where(), "overloaded_error", nullptr, "busy")),
            "Anthropic error mid-answer (overloaded_error): busy");
  EXPECT_EQ(detail_of(_provider_failed(where(), "server_error", 500, "")), "Anthropic error mid-answer (server_error / 500): no detail");
  EXPECT_EQ(detail_of(_provider_failed(Json::object(), nullptr, nullptr, nullptr)), "LLM error mid-answer (error): no detail");
  EXPECT_EQ(detail_of(_provider_failed(where(), "x", nullptr, std::string(1000, 'a'))),
            "Anthropic error mid-answer (x): " + std::string(300, 'a'));
  auto u = _unfinished(where());
  EXPECT_EQ(u.status, 502);
  EXPECT_EQ(detail_of(u), "Anthropic error mid-answer (unfinished_stream): " + std::string(UNFINISHED_STREAM));
  EXPECT_EQ(records_.back()["errorType"], "unfinished_stream");
}

TEST_F(FaultTest, EndingsRecordOnlyWithAPlace) {
  _finish_tail(true, "length");
  _finish_text("fine", "stop", where());
  EXPECT_TRUE(records_.empty());
  _finish_text("partial", "length", where(), {{"requestId", "r1"}});
  ASSERT_EQ(records_.size(), 1u);
  EXPECT_EQ(records_[0]["kind"], "cut_off");
  EXPECT_EQ(records_[0]["stop"], "length");
  EXPECT_EQ(records_[0]["textChars"], 7);
  EXPECT_EQ(records_[0]["requestId"], "r1");
  _record_ending(false, std::nullopt, where());
  EXPECT_EQ(records_.back()["kind"], "empty");
}

TEST_F(FaultTest, ARecorderThatFailsCostsOnlyAWarning) {
  install_fault_recorder([](const Json&) { throw std::runtime_error("disk full"); });
  std::string ref = _turn_fault("provider_error", where());
  EXPECT_TRUE(app::compat::regex::Regex("[0-9a-f]{8}").fullmatch(ref).has_value());
  EXPECT_NE(log_text().find("[llm] fault " + ref + " (provider_error) not recorded: disk full"), std::string::npos);
}

TEST_F(FaultTest, NoKeyReachesAFaultRecordOrTheLog) {
  const std::string key = "sk-test-0123456789abcdef";
  settings({{"openaiApiKey", key}});
  _rejected(where(), "OpenAI error (401): Incorrect API key provided: " + key);
  EXPECT_EQ(records_[0]["errorMessage"], "OpenAI error (401): Incorrect API key provided: ***");
  install_fault_recorder({});  // the default recorder logs the record
  _rejected(where(), "OpenAI error (401): bad key " + key);
  EXPECT_EQ(log_text().find(key), std::string::npos);
  EXPECT_NE(log_text().find("llm-fault"), std::string::npos);
}

TEST(Faults, CutFieldsAndLines) {
  Json cut = _cut_fault_fields({{"ref", "abcdef12"}, {"kind", "cut_off"}, {"model", std::string(100, 'm')}, {"stop", " "},
                                {"errorCode", 429}, {"tools", 3}, {"fast", true}, {"textChars", 1.5}, {"secret", "x"}});
  EXPECT_EQ(cut["model"].get<std::string>().size(), 80u);
  EXPECT_FALSE(cut.contains("stop"));
  EXPECT_EQ(cut["errorCode"], "429");
  EXPECT_EQ(cut["tools"], 3);
  EXPECT_FALSE(cut.contains("textChars"));
  EXPECT_FALSE(cut.contains("secret"));

  app::net::Response r;
  r.headers.add("Request-Id", "a");
  r.headers.add("x-request-id", "b");
  EXPECT_EQ(_request_id(&r), "a");
  app::net::Response r2;
  r2.headers.add("request-id", "");
  r2.headers.add("x-request-id", "b");
  EXPECT_EQ(_request_id(&r2), "b");
  EXPECT_EQ(_request_id(nullptr), "");
  EXPECT_EQ(_usage_line(LlmUsage{1200, 85, 1024, 0}), "in=1200 out=85 cached=1024");
  EXPECT_EQ(_usage_line(Json()), "");
}

}  // namespace
}  // namespace llmtest
