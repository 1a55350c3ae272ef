#pragma once
// Local stand-ins for the language-model providers on 127.0.0.1, one per provider. Each speaks its
// chat wire, whole and streamed, from a `ChatScript` (text pieces, tool-call pieces, usage, the
// finish reason, an error after the text), and can cut the streamed body anywhere (inside a UTF-8
// character too), pause, stop without finishing, answer an error status (with Retry-After), echo
// the request's key, and tell whether the client hung up early. They also speak the parts of their
// wire formats that the model settings read: Ollama's model list ("/api/tags") and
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
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_http_server.hpp"

namespace qvtest {

using LlmJson = nlohmann::ordered_json;

// One tool-call piece as a provider streams it: `index` names the call; id and name may come in
// the first piece only, or (the name) split over several.
struct ToolPiece {
  int index = 0;
  std::string id;
  std::string name;
  std::string args;  // a piece of the arguments' JSON text
};

// One scripted answer. Whole answers carry the joined pieces; streamed ones carry each piece.
struct ChatScript {
  std::vector<std::string> text;
  std::vector<ToolPiece> tools;
  LlmJson usage = LlmJson::object();      // {"in", "out", "cached"}; empty: the wire's usage is left out
  std::string finish = "stop";            // the provider's stop reason; "" for none
  std::string model;                      // the model the answer names; "" for none
  std::optional<LlmJson> error;           // an error object after the text ({"type", "code", "message"})
  int status = 200;                       // another status: `error_body` is the whole answer
  std::string error_body;
  std::vector<std::pair<std::string, std::string>> headers;  // added to the answer
  bool echo_key = false;                  // the error body quotes the request's key
  std::vector<std::string> raw;           // when set: the streamed body's lines exactly (each + "\n")
  std::size_t cut = 0;                    // when > 0: the streamed body is written in pieces of this many bytes
  std::chrono::milliseconds pause{0};     // between written pieces
  Reply::Failure end = Reply::Failure::none;  // close or reset instead of ending the body
  std::function<std::optional<std::string>()> source;  // the streamed body's pieces, pulled
};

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

  // The answers of the chat endpoint, one per request; the last one stays for further requests.
  void script(ChatScript s);
  void script(std::vector<ChatScript> scripts);
  // Requests to the chat endpoint, their bodies parsed.
  std::vector<LlmJson> chat_bodies() const;
  std::size_t hangups() const { return server_.hangups(); }
  bool wait_hangups(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    return server_.wait_hangups(n, limit);
  }

  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  std::size_t request_count() const { return server_.request_count(); }
  // Requests whose path is exactly `path`.
  std::size_t count(const std::string& path) const;
  void clear_requests() { server_.clear_requests(); }

 protected:
  // The wire of one chat endpoint: whole and streamed bodies of a script.
  struct Wire {
    std::string path;
    std::function<LlmJson(const ChatScript&, const LlmJson& request)> whole;
    std::function<std::vector<std::string>(const ChatScript&, const LlmJson& request)> lines;
    std::string content_type = "text/event-stream";
    // Whether a request asks for a stream; the default reads "stream": true.
    std::function<bool(const LlmJson& request)> streamed;
  };
  void add_wire(Wire wire);
  // kind: "chat" (chat completions), "responses", "anthropic" or "ollama".
  void add_chat_wire(const std::string& kind, const std::string& path);
  ChatScript next_script(const std::string& path);
  std::vector<LlmJson> bodies(const std::string& path) const;
  std::string chat_path_;
  std::map<std::string, std::vector<ChatScript>> scripts_;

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

// OpenAI: "/v1/chat/completions" with `script`, "/v1/responses" with `script_responses`.
class FakeOpenAI : public FakeLlmServer {
 public:
  FakeOpenAI();
  void script_responses(std::vector<ChatScript> scripts);
  std::vector<LlmJson> responses_bodies() const;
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
