#pragma once
// The outbound HTTP client. Every request of the service to an outside service goes through here,
// so the guards of `app/net/hooks.hpp` rule on each connection and tests can point every base URL
// at a fake on 127.0.0.1. Redirects are followed by hand, one checked hop at a time; certificate
// and host-name verification are always on; proxies from the environment are never used; a URL
// in an error text is redacted and known secret values are scrubbed from it.
//
// Errors: `Unreachable` (a guard refused, or no connection could be made), `Timeout`, `TooLarge`
// (the body passed its cap), `Cancelled`, `RedirectError`, `HttpStatusError` (only from
// `raise_for_status`); all derive from `NetError`. A response with any status is returned as is.
// Once the service's stop is requested (`app::shutdown`), every transfer in flight is woken and
// ends with `Cancelled`, and so does every later one.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/net/hooks.hpp"
#include "app/net/url.hpp"

namespace app::net {

class NetError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// No connection: a guard refused the destination (`refused()`, the refusal text as message and
// the refusal as `cause()`), the name did not resolve, or the connect or TLS handshake failed.
class Unreachable : public NetError {
 public:
  explicit Unreachable(const std::string& message, std::exception_ptr cause = nullptr,
                       bool refused = false)
      : NetError(message), cause_(std::move(cause)), refused_(refused) {}
  std::exception_ptr cause() const { return cause_; }
  bool refused() const { return refused_; }

 private:
  std::exception_ptr cause_;
  bool refused_;
};

class Timeout : public NetError {
 public:
  using NetError::NetError;
};

class TooLarge : public NetError {
 public:
  using NetError::NetError;
};

class Cancelled : public NetError {
 public:
  using NetError::NetError;
};

// Too many redirects, a redirect from https to http, or an unusable Location.
class RedirectError : public NetError {
 public:
  using NetError::NetError;
};

class HttpStatusError : public NetError {
 public:
  HttpStatusError(const std::string& message, int status, std::string body)
      : NetError(message), status_(status), body_(std::move(body)) {}
  int status() const { return status_; }
  const std::string& body() const { return body_; }

 private:
  int status_;
  std::string body_;
};

// Header fields in their order; names compare without regard to case.
class Headers {
 public:
  Headers() = default;
  Headers(std::initializer_list<std::pair<std::string, std::string>> items);
  void add(std::string name, std::string value);
  void set(const std::string& name, std::string value);  // replaces every field of that name
  void remove(const std::string& name);
  std::optional<std::string> get(std::string_view name) const;  // the first field of that name
  std::vector<std::string> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }
  bool empty() const { return items_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// Cancels a running request or stream from any thread.
class CancelToken {
 public:
  void cancel();
  bool cancelled() const { return cancelled_.load(); }

  // Used by the client to be woken on cancel.
  void attach(void* multi);
  void detach(void* multi);

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex lock_;
  std::vector<void*> waiting_;
};

struct Request {
  std::string method = "GET";
  std::string url;
  QueryParams query;                 // appended, encoded, to the URL's query
  Headers headers;
  std::string body;                  // sent when not empty (or when the method is POST/PUT/PATCH)
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds timeout{30'000};   // per hop, body included; 0 = none
  std::chrono::milliseconds idle_timeout{0};   // fail when no byte arrives for this long; 0 = none
  std::size_t max_body = 32u << 20;            // bytes of (decoded) body
  int max_redirects = 0;             // 0: a redirect answer is returned as it is
  bool outside_url = false;          // the URL came from outside: the guards judge it as such
  std::shared_ptr<CancelToken> cancel;
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;
  std::string url;                   // the URL of the last hop
  bool ok() const { return status >= 200 && status < 300; }
  void raise_for_status() const;     // HttpStatusError for 4xx and 5xx
};

Response request(const Request& request);
Response get(const std::string& url, Headers headers = {});
Response post(const std::string& url, std::string body, const std::string& content_type,
              Headers headers = {});

// One server-sent event.
struct Event {
  std::string event = "message";
  std::string data;                  // data lines joined by "\n"
  std::string id;
  std::optional<long> retry;
};

// A response whose body is read piece by piece. Created once the headers of the last hop arrived.
class Stream {
 public:
  ~Stream();
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;

  int status() const;
  const Headers& headers() const;
  const std::string& url() const;

  // The next line without its terminator (LF, CRLF or CR); nullopt at the end of the body.
  std::optional<std::string> next_line();
  // The next event of a text/event-stream body; nullopt at the end.
  std::optional<Event> next_event();
  // The rest of the body.
  std::string read_all();
  // Stops the transfer; may be called from any thread. Blocked reads then throw Cancelled.
  void cancel();

  struct Impl;

 private:
  explicit Stream(std::unique_ptr<Impl> impl);
  friend Stream open_stream(const Request&);
  std::unique_ptr<Impl> impl_;
};

Stream open_stream(const Request& request);

// Push forms: the callback gets each line (or event) and returns false to stop early (the
// connection is then closed and the call returns normally). Returns the last hop's status and
// headers (with an empty body).
Response stream_lines(const Request& request, const std::function<bool(const std::string&)>& on_line);
Response stream_events(const Request& request, const std::function<bool(const Event&)>& on_event);

namespace detail {
// Shared with the mail sender: the error text for a URL with secrets removed.
std::string scrub(std::string text, const std::vector<std::string>& secrets);
std::vector<std::string> secrets_of(const std::string& url, const Headers& headers);
}  // namespace detail

}  // namespace app::net
