#pragma once
// The request and response values of the web layer and its error type. A `Request` carries one
// canonical, percent-decoded path that every layer and the router use; a `Response` is either a whole
// body or a stream pulled chunk by chunk on a worker, with a close hook that runs once however the
// stream ends. `HttpError` becomes the JSON answer {"detail": ...}.
#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace app::web {

using ordered_json = nlohmann::ordered_json;

// Header fields in arrival order, duplicates kept; names compare without regard to case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;
  Headers() = default;
  Headers(std::initializer_list<Field> fields) : fields_(fields) {}

  std::optional<std::string> get(std::string_view name) const;  // first value
  std::optional<std::string> last(std::string_view name) const;  // last value
  std::vector<std::string> get_all(std::string_view name) const;
  bool contains(std::string_view name) const;
  void add(std::string name, std::string value);  // appends, keeps any earlier value
  void set(std::string name, std::string value);  // replaces every earlier value
  void remove(std::string_view name);
  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

bool iequals(std::string_view a, std::string_view b);

// {"detail": detail} with `status` and extra headers. `detail` may be text or any JSON value.
class HttpError : public std::runtime_error {
 public:
  HttpError(int status, ordered_json detail, Headers headers = {});
  int status;
  ordered_json detail;
  Headers headers;
};

// Standard reason phrase of a status ("Not Found"); "" when unknown.
std::string_view reason_phrase(int status);

// Size of the chunks a streaming reader is handed.
inline constexpr std::size_t BODY_CHUNK = 64 * 1024;

struct Request {
  std::string method;        // upper case as sent
  std::string path;          // canonical path (see url.hpp)
  std::string raw_path;      // the path as it came on the wire, before decoding
  std::string query;         // raw query string, without "?"
  bool has_query = false;    // the target held a "?" (even with nothing after it)
  std::vector<std::pair<std::string, std::string>> query_params;
  Headers headers;
  std::string client_host;   // client address, "" when unknown
  unsigned short client_port = 0;
  std::string http_version = "1.1";
  std::string body;
  std::map<std::string, std::string> path_params;  // filled by the router
  std::map<std::string, std::any> state;           // per-request values of the layers
  // Set when the body was refused on its headers (or while read): the route table answers it
  // instead of running a route, so the outer layers still see the answer.
  std::optional<HttpError> refusal;
  // Kept alive until the answer has been sent (a slot a layer holds for the whole request).
  std::vector<std::shared_ptr<void>> holds;

  Request();

  // First value of a query parameter.
  std::optional<std::string> query_param(std::string_view name) const;
  std::optional<std::string> header(std::string_view name) const { return headers.get(name); }
  // Path then "?" and the raw query when there is one (what the access log shows).
  std::string target() const;

  // Body in chunks of at most BODY_CHUNK bytes: the next chunk, nullopt once all was handed out.
  std::optional<std::string_view> read_chunk();

  // True once the client has closed its connection.
  bool client_gone() const { return gone_->load(); }
  // A flag shared with the connection, for stream sources that outlive the request object.
  std::shared_ptr<const std::atomic<bool>> gone_flag() const { return gone_; }
  void set_gone_flag(std::shared_ptr<std::atomic<bool>> g) { gone_ = std::move(g); }

 private:
  std::size_t body_read_ = 0;
  std::shared_ptr<std::atomic<bool>> gone_;
};

struct Response {
  // Next chunk of a streamed body; nullopt ends the stream. Runs on a worker thread.
  using Source = std::function<std::optional<std::string>()>;

  int status = 200;
  Headers headers;
  std::string body;
  Source stream;                  // set for a streamed body (then `body` is unused)
  std::function<void()> on_close; // streamed only: runs exactly once after the stream ends

  Response() = default;
  Response(int status, std::string body, std::string content_type);

  bool streaming() const { return static_cast<bool>(stream); }

  static Response json(const ordered_json& value, int status = 200);
  static Response text(std::string body, int status = 200);
  static Response html(std::string body, int status = 200);
  static Response empty(int status);
  static Response redirect(std::string location, int status = 307);
  // Newline-delimited JSON: every chunk of `source` is sent as is and flushed.
  static Response ndjson(Source source, std::function<void()> close = {});
  // Server-sent events: each chunk is one event text ("data: ...\n\n").
  static Response sse(Source source, std::function<void()> close = {});
  static Response from_error(const HttpError& e);
};

}  // namespace app::web
