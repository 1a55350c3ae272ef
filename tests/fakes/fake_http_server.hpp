#pragma once
// A local HTTP/1.1 server on 127.0.0.1 that stands in for an outside service in tests. Routes are
// scripted (method + path -> a canned reply or a handler), every request is recorded, and replies
// can be delayed, streamed in chunks or as server-sent events with pauses, redirected, or broken
// (closed without an answer, or reset). One request per connection; each connection gets its own
// thread. Unknown routes answer 404.
//
//   qvtest::FakeHttpServer server;
//   server.route("GET", "/v1/items", qvtest::Reply::json(R"({"items": []})"));
//   auto r = app::net::get(server.url("/v1/items"));
//   EXPECT_EQ(server.last_request().header("Accept"), "application/json");
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvtest {

struct RecordedRequest {
  std::string method;
  std::string target;   // as sent: path and query, percent-encoding kept
  std::string path;     // target before "?"
  std::string query;    // target after "?" ("" when none)
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;     // de-chunked

  // The first header of that name (any letter case).
  std::optional<std::string> header(std::string_view name) const;
};

struct Reply {
  enum class Failure { none, close, reset };

  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::vector<std::string> chunks;            // when not empty: chunked, written piece by piece
  std::chrono::milliseconds delay{0};         // before anything is written
  std::chrono::milliseconds pause{0};         // between chunks
  Failure failure = Failure::none;            // instead of an answer
  Failure end = Failure::none;                // after the chunks, instead of the body's end
  // When set, chunks are pulled from here (a call may wait) until it answers nullopt.
  std::function<std::optional<std::string>()> source;

  static Reply text(std::string body, int status = 200,
                    std::string content_type = "text/plain; charset=utf-8");
  static Reply json(std::string body, int status = 200);
  static Reply redirect(std::string location, int status = 302);
  // Chunked body written piece by piece with `pause` between pieces.
  static Reply chunked(std::vector<std::string> pieces, std::chrono::milliseconds pause = {},
                       std::string content_type = "text/plain");
  // text/event-stream: each item is one event's text without its blank line ("data: {...}").
  static Reply events(std::vector<std::string> events, std::chrono::milliseconds pause = {});
  static Reply close();   // the connection is closed without an answer
  static Reply reset();   // the connection is reset

  Reply& with_header(std::string name, std::string value);
  Reply& after(std::chrono::milliseconds d);
};

using Handler = std::function<Reply(const RecordedRequest&)>;

class FakeHttpServer {
 public:
  FakeHttpServer();   // listening on 127.0.0.1, a free port
  ~FakeHttpServer();  // stops: pending delays and pauses are cut short
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const;
  std::string base_url() const;                  // "http://127.0.0.1:<port>"
  std::string url(std::string_view target) const;  // base_url() + target

  // Method "*" matches any method; a path ending in "*" matches by prefix. A later route for the
  // same method and path replaces the earlier one.
  void route(std::string method, std::string path, Reply reply);
  void route(std::string method, std::string path, Handler handler);

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  RecordedRequest last_request() const;          // throws std::logic_error when none
  std::size_t connection_count() const;          // connections accepted so far
  // Chunked answers the client hung up on before their end.
  std::size_t hangups() const;
  // Waits until at least `n` hang-ups were seen; false after `limit`.
  bool wait_hangups(std::size_t n, std::chrono::milliseconds limit) const;
  void clear_requests();

  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qvtest
