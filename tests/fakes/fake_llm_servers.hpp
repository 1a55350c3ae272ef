#pragma once
// Local stand-ins for the language-model providers on 127.0.0.1, one per provider, speaking the
// parts of their wire formats that the model settings read: Ollama's model list ("/api/tags") and
// model description ("/api/show"), LM Studio's two model lists ("/api/v0/models", "/v1/models"),
// OpenRouter's model list ("/models", the base URL holding "/api/v1"), OpenAI's model description
// ("/v1/models/{id}") and an Anthropic base ("/v1"). Each can be told to fail (a status, a closed
// connection) or to answer slowly, and records every request.
//
//   qvtest::FakeOllama ollama;
//   ollama.set_models({"qwen3:8b"});
//   ollama.set_show("qwen3:8b", {{"model_info", {{"qwen3.context_length", 40960}}}});
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_http_server.hpp"

namespace qvtest {

using LlmJson = nlohmann::ordered_json;

// What every provider fake shares: failure and delay switches and the request log.
class FakeLlmServer {
 public:
  FakeLlmServer();
  virtual ~FakeLlmServer() = default;
  FakeLlmServer(const FakeLlmServer&) = delete;
  FakeLlmServer& operator=(const FakeLlmServer&) = delete;

  // The provider's base URL as the gateway's setting names it.
  virtual std::string base_url() const { return server_.base_url(); }
  FakeHttpServer& server() { return server_; }

  void fail_with(int status, std::string body = "{\"error\": \"unavailable\"}");
  void close_connections();   // every request: the connection is closed without an answer
  void slow(std::chrono::milliseconds delay);
  void heal();                // normal answers, no delay

  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  std::size_t request_count() const { return server_.request_count(); }
  // Requests whose path is exactly `path`.
  std::size_t count(const std::string& path) const;
  void clear_requests() { server_.clear_requests(); }

 protected:
  // The scripted failure or delay applied to a normal answer.
  Reply answer(Reply normal) const;
  static Reply json(const LlmJson& body, int status = 200);

  mutable std::mutex mu_;
  FakeHttpServer server_;

 private:
  std::optional<Reply> failure_;
  std::chrono::milliseconds delay_{0};
};

class FakeOllama : public FakeLlmServer {
 public:
  FakeOllama();
  void set_models(std::vector<std::string> names);         // "/api/tags" entries {"name": ...}
  void set_tags_reply(LlmJson reply);                      // the whole "/api/tags" body
  void set_show(const std::string& model, LlmJson description);  // "/api/show"; others answer 404

 private:
  LlmJson tags_ = {{"models", LlmJson::array()}};
  std::map<std::string, LlmJson> shows_;
};

class FakeLmStudio : public FakeLlmServer {
 public:
  FakeLmStudio();
  // "/api/v0/models" "data" entries ({"id", "type", "state", "max_context_length", ...}).
  void set_v0_models(LlmJson data);
  // Without the native listing, "/api/v0/models" answers 404.
  void drop_v0();
  void set_v1_models(std::vector<std::string> ids);

 private:
  std::optional<LlmJson> v0_ = LlmJson::array();
  LlmJson v1_ = LlmJson::array();
};

class FakeOpenRouter : public FakeLlmServer {
 public:
  FakeOpenRouter();
  std::string base_url() const override { return server_.base_url() + "/api/v1"; }
  void set_models(LlmJson data);  // the "data" list of "/api/v1/models"

 private:
  LlmJson data_ = LlmJson::array();
};

class FakeOpenAI : public FakeLlmServer {
 public:
  FakeOpenAI();
  // "/v1/models/{id}" answers this description (the id percent-encoded as one segment); others 404.
  void set_model(const std::string& id, LlmJson description);

 private:
  std::map<std::string, LlmJson> models_;
};

class FakeAnthropic : public FakeLlmServer {
 public:
  FakeAnthropic();
  std::string base_url() const override { return server_.base_url() + "/v1"; }
};

}  // namespace qvtest
