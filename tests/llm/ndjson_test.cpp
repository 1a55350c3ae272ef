// The NDJSON answer over HTTP, served the way the desktop serves it (launch secret, guards) from a
// route of the test's own: the worked example byte for byte, error frames, the context refusal.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/compat/json.hpp"
#include "app/db/db.hpp"
#include "app/llm/ndjson.hpp"
#include "app/net/client.hpp"
#include "llm/gateway_fixture.hpp"
#include "support/served_app.hpp"

namespace llmtest {
namespace {

class NdjsonAnswer : public GatewayTest {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    served = std::make_unique<qvtest::GuardedApp>("launch-secret-for-tests", [this](app::web::App& a) {
      a.post("/api/test/llm-stream", [this](app::web::Request&) {
        return app::llm::_stream_llm_response(question, finish);
      });
      a.post("/api/test/llm-done", [](app::web::Request&) { return app::llm::_ndjson_done({{"reply", "cached"}, {"usage", {{"in", 1}}}}); });
    });
  }
  void TearDown() override {
    served.reset();
    GatewayTest::TearDown();
  }
  app::net::Response call(const std::string& path) {
    app::net::Request r;
    r.method = "POST";
    r.url = "http://127.0.0.1:" + std::to_string(served->port()) + path;
    r.headers.set("x-quorvella-desktop", served->secret());
    r.headers.set("Content-Type", "application/json");
    r.body = "{}";
    return app::net::request(r);
  }
  std::int64_t booked_calls() {
    return app::db::with_session([](app::db::Session& s) {
      auto v = s.query("SELECT COALESCE(SUM(calls), 0) FROM llm_call_stats")[0][0];
      return v.get<std::int64_t>();
    });
  }

  std::vector<app::llm::LlmMessage> question = {msg("user", "Hi")};
  app::llm::FinishFn finish;
  std::unique_ptr<qvtest::GuardedApp> served;
};

TEST_F(NdjsonAnswer, TheWorkedExampleByteForByte) {
  use("openai");
  qvtest::ChatScript s;
  s.text = {"Hel", "lo"};
  s.usage = {{"in", 12}, {"out", 3}};
  openai.script(s);
  auto r = call("/api/test/llm-stream");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("content-type"), "application/x-ndjson");
  EXPECT_EQ(r.headers.get("cache-control"), "no-store");
  EXPECT_EQ(r.headers.get("x-accel-buffering"), "no");
  EXPECT_EQ(r.body,
            "{\"delta\": \"Hel\"}\n{\"delta\": \"lo\"}\n"
            "{\"done\": true, \"usage\": {\"in\": 12, \"out\": 3}, \"model\": \"gpt-5.6-luna\"}\n");
  EXPECT_EQ(booked_calls(), 1);
}

TEST_F(NdjsonAnswer, FinishMembersAndTheOneFrameAnswer) {
  use("ollama");
  qvtest::ChatScript s;
  s.text = {"ok"};
  s.usage = {{"in", 2}, {"out", 1}};
  ollama.script(s);
  finish = [](const std::string& text, const Json&, const std::string&) {
    return Json{{"usage", {{"in", 99}}}, {"contextTokens", 1834}, {"text", text}};
  };
  auto r = call("/api/test/llm-stream");
  EXPECT_EQ(r.body, "{\"delta\": \"ok\"}\n{\"done\": true, \"usage\": {\"in\": 99}, \"model\": \"llama3.1:8b\", "
                    "\"contextTokens\": 1834, \"text\": \"ok\"}\n");
  auto d = call("/api/test/llm-done");
  EXPECT_EQ(d.body, "{\"done\": true, \"usage\": {\"in\": 1}, \"reply\": \"cached\"}\n");
  EXPECT_EQ(d.headers.get("cache-control"), "no-store");
  EXPECT_FALSE(d.headers.get("x-accel-buffering"));
}

TEST_F(NdjsonAnswer, ErrorFramesEscapeWhileDeltasStayRaw) {
  use("lmstudio");
  qvtest::ChatScript s;
  s.text = {"\u00e9"};
  s.error = Json{{"type", "server_error"}, {"message", "bad \u2014 thing"}};
  lmstudio.script(s);
  auto r = call("/api/test/llm-stream");
  const std::string first = "{\"delta\": \"\u00e9\"}\n";
  ASSERT_EQ(r.body.substr(0, first.size()), first);
  const std::string rest = r.body.substr(first.size());
  EXPECT_EQ(rest.rfind("{\"error\": \"LM Studio error mid-answer (server_error): bad \\u2014 thing [ref ", 0), 0u) << rest;
  EXPECT_EQ(std::count(r.body.begin(), r.body.end(), '\n'), 2);
  EXPECT_EQ(booked_calls(), 0);
}

TEST_F(NdjsonAnswer, AContextRefusalCarriesItsSizes) {
  use("ollama");
  ollama.set_show("llama3.1:8b", {{"model_info", {{"llama.context_length", 2048}}}});
  question = {msg("user", std::string(40'000, 'x'))};
  auto r = call("/api/test/llm-stream");
  Json frame = app::compat::json::loads(r.body);
  ASSERT_TRUE(frame.contains("error")) << r.body;
  EXPECT_EQ(frame["contextWindow"], 2048);
  EXPECT_TRUE(frame.contains("contextTokens"));
  EXPECT_TRUE(frame.contains("contextBudget"));
  EXPECT_FALSE(frame.contains("contextStage"));
  EXPECT_EQ(ollama.chat_bodies().size(), 0u);
}

}  // namespace
}  // namespace llmtest

namespace llmtest {
namespace {

// A browser that reads the first frame and goes away.
std::string read_first_frame_and_leave(unsigned short port, const std::string& secret) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "";
  }
  const std::string req = "POST /api/test/llm-stream HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nx-quorvella-desktop: " + secret +
                          "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[4096];
  while (got.find("{\"delta\": \"one\"}") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got;
}

TEST_F(NdjsonAnswer, AClientThatLeavesClosesTheProviderAndBooksNothing) {
  use("ollama");
  qvtest::ChatScript s;
  s.text = {"one", "two", "three", "four"};
  s.usage = {{"in", 5}, {"out", 4}};
  s.pause = std::chrono::milliseconds(150);
  ollama.script(s);
  const std::string got = read_first_frame_and_leave(served->port(), served->secret());
  EXPECT_NE(got.find("{\"delta\": \"one\"}"), std::string::npos) << got;
  EXPECT_TRUE(ollama.wait_hangups(1));
  EXPECT_EQ(booked_calls(), 0);
}

}  // namespace
}  // namespace llmtest
