#include "app/net/client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>

#include "app/core/logging.hpp"
#include "app/core/shutdown.hpp"
#include "app/net/breaker.hpp"
#include "app/net/pinning.hpp"

namespace app::net {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return std::string(s.substr(b, e - b));
}

// The multi handles of the transfers in flight: the service's stop wakes each, so a request that
// waits on a silent host ends at once instead of holding the stop up. Never destroyed: a transfer
// may still end while the process exits.
struct InFlight {
  std::mutex mu;
  std::vector<CURLM*> multis;
};
InFlight& in_flight() {
  static auto* f = new InFlight();
  return *f;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    shutdown::on_request([] {
      auto& f = in_flight();
      std::lock_guard lk(f.mu);
      for (CURLM* m : f.multis) curl_multi_wakeup(m);
    });
  });
}

// Never destroyed: a transfer may still log while the process exits.
const std::shared_ptr<spdlog::logger>& log() {
  static const auto* logger = new std::shared_ptr<spdlog::logger>(logging::get("app.net"));
  return *logger;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Headers

Headers::Headers(std::initializer_list<std::pair<std::string, std::string>> items) : items_(items) {}

void Headers::add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }

void Headers::set(const std::string& name, std::string value) {
  remove(name);
  add(name, std::move(value));
}

void Headers::remove(const std::string& name) {
  std::erase_if(items_, [&](const auto& item) { return iequals(item.first, name); });
}

std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& [n, v] : items_) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> Headers::get_all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : items_) {
    if (iequals(n, name)) out.push_back(v);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Cancellation

void CancelToken::cancel() {
  cancelled_ = true;
  std::lock_guard lock(lock_);
  for (void* m : waiting_) curl_multi_wakeup(static_cast<CURLM*>(m));
}

void CancelToken::attach(void* multi) {
  std::lock_guard lock(lock_);
  waiting_.push_back(multi);
}

void CancelToken::detach(void* multi) {
  std::lock_guard lock(lock_);
  std::erase(waiting_, multi);
}

void Response::raise_for_status() const {
  if (status >= 400) {
    throw HttpStatusError("HTTP " + std::to_string(status) + " from " + redact_url(url), status, body);
  }
}

namespace detail {

std::string scrub(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    if (s.size() < 3) continue;
    size_t pos = 0;
    while ((pos = text.find(s, pos)) != std::string::npos) {
      text.replace(pos, s.size(), "***");
      pos += 3;
    }
  }
  return text;
}

std::vector<std::string> secrets_of(const std::string& url, const Headers& headers) {
  std::vector<std::string> out;
  for (const auto& [name, value] : headers.items()) {
    if (!is_secret_header(name)) continue;
    out.push_back(value);
    size_t space = value.find(' ');
    if (space != std::string::npos) out.push_back(trim(value.substr(space + 1)));
  }
  size_t q = url.find('?');
  if (q != std::string::npos) {
    std::string query = url.substr(q + 1);
    size_t pos = 0;
    while (pos < query.size()) {
      size_t amp = query.find('&', pos);
      if (amp == std::string::npos) amp = query.size();
      std::string pair = query.substr(pos, amp - pos);
      size_t eq = pair.find('=');
      if (eq != std::string::npos && is_secret_name(percent_decode(pair.substr(0, eq)))) {
        out.push_back(pair.substr(eq + 1));
        out.push_back(percent_decode(pair.substr(eq + 1)));
      }
      pos = amp + 1;
    }
  }
  // Longer secrets first, so a secret containing another is removed whole.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return out;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// One hop: a libcurl transfer driven step by step through a multi handle, so a reader can pull the
// body as it arrives and another thread can wake and cancel it.

namespace {

struct Hop {
  const Request* request = nullptr;
  std::string method;
  std::string url;            // the URL sent (may hold secrets)
  Headers headers;
  std::string body;
  bool send_body = false;
  std::vector<std::string> secrets;
  std::shared_ptr<CancelToken> token;

  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* header_list = nullptr;
  detail::Pinned pinned;
  char errbuf[CURL_ERROR_SIZE] = {};

  int status = 0;
  Headers response_headers;
  bool head_done = false;
  bool done = false;
  bool aborted = false;       // we stopped the transfer (cap reached)
  bool too_large = false;
  CURLcode result = CURLE_OK;
  std::string buffer;         // body received and not yet consumed
  std::size_t body_total = 0;
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
  std::uint64_t arrivals = 0;  // header and body callbacks so far: whether a step brought anything
  bool registered = false;     // `multi` is in in_flight()

  Hop() = default;
  Hop(const Hop&) = delete;
  Hop& operator=(const Hop&) = delete;

  ~Hop() {
    if (registered) {
      auto& f = in_flight();
      std::lock_guard lk(f.mu);
      std::erase(f.multis, multi);
    }
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (token && multi) token->detach(multi);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    curl_slist_free_all(header_list);
  }

  std::string where() const { return method + " " + redact_url(url); }

  [[noreturn]] void fail_with(const std::string& what, int kind) const {
    std::string message = detail::scrub(where() + ": " + what, secrets);
    log()->debug("{}", message);
    switch (kind) {
      case 0: throw Unreachable(message);
      case 1: throw Timeout(message);
      case 2: throw TooLarge(message);
      case 3: throw Cancelled(message);
      default: throw NetError(message);
    }
  }

  static size_t on_header(char* data, size_t size, size_t n, void* self_ptr) {
    auto* self = static_cast<Hop*>(self_ptr);
    self->last_activity = std::chrono::steady_clock::now();
    ++self->arrivals;
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
      // A new status line (after 1xx, or the next response): start afresh.
      self->response_headers = Headers();
      size_t sp = line.find(' ');
      self->status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
      self->head_done = false;
    } else if (trim(line).empty()) {
      if (self->status >= 200) self->head_done = true;
    } else {
      size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        self->response_headers.add(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
      }
    }
    return size * n;
  }

  static size_t on_body(char* data, size_t size, size_t n, void* self_ptr) {
    auto* self = static_cast<Hop*>(self_ptr);
    size_t len = size * n;
    self->last_activity = std::chrono::steady_clock::now();
    ++self->arrivals;
    self->head_done = true;
    self->body_total += len;
    if (self->body_total > self->request->max_body) {
      self->too_large = true;
      self->aborted = true;
      return 0;
    }
    self->buffer.append(data, len);
    return len;
  }

  void start() {
    Url parsed = parse_url(url);
    if (parsed.scheme != "http" && parsed.scheme != "https") throw BadUrl("Unsupported URL scheme");
    if (parsed.has_userinfo) throw BadUrl("URLs with user information are not sent");
    url = parsed.text;
    // A host that failed several times in a row is not asked again for a while: the request fails
    // here at once, before any name is resolved.
    detail::BreakerTicket ticket(parsed.host, parsed.port);
    try {
      connect(parsed);
    } catch (const Unreachable& e) {
      if (!e.refused()) ticket.failed();
      throw;
    } catch (const Timeout&) {
      ticket.failed();
      throw;
    }
    ticket.answered();
  }

  // Resolves, connects and sends the hop, and waits for the answer's head.
  void connect(const Url& parsed) {
    easy = curl_easy_init();
    multi = curl_multi_init();
    if (!easy || !multi) throw std::bad_alloc();
    detail::pin_connection(easy, parsed, request->outside_url, pinned);

    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Hop::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Hop::on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request->connect_timeout.count()));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request->timeout.count()));
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request->max_body));
    if (!headers.contains("Accept-Encoding")) curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");

    if (method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (method != "GET") {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (send_body) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    }
    for (const auto& [name, value] : headers.items()) {
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      if (line.find_first_of("\r\n") != std::string::npos) throw std::invalid_argument("header with a line break");
      header_list = curl_slist_append(header_list, line.c_str());
    }
    // No "Expect: 100-continue" round trip, and no form content type unless the caller sets one.
    header_list = curl_slist_append(header_list, "Expect:");
    if (send_body && !headers.contains("Content-Type")) header_list = curl_slist_append(header_list, "Content-Type:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list);

    curl_multi_add_handle(multi, easy);
    if (token) token->attach(multi);
    {
      auto& f = in_flight();
      std::lock_guard lk(f.mu);
      f.multis.push_back(multi);
      registered = true;
    }
    while (!head_done && !done) pump();
    if (done && result != CURLE_OK) raise_result();
    if (!head_done) fail_with("no response", 4);
    log()->debug("{} -> {}", where(), status);
  }

  // Moves the transfer on. When libcurl delivered nothing new it waits on the socket (up to the
  // idle time-out), whatever the buffer already holds: a reader waiting for the rest of a line must
  // sleep, not spin. Throws on cancel and when no byte came for the idle time-out.
  void pump() {
    if (token && token->cancelled()) fail_with("cancelled", 3);
    if (shutdown::requested()) fail_with("cancelled (the service is stopping)", 3);
    const std::uint64_t before = arrivals;
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        done = true;
        result = msg->data.result;
      }
    }
    if (done || arrivals != before) return;
    int wait_ms = 1000;
    auto idle = request->idle_timeout;
    if (idle.count() > 0) {
      auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - last_activity);
      if (quiet >= idle) fail_with("timed out (no data for " + std::to_string(idle.count()) + " ms)", 1);
      wait_ms = static_cast<int>(std::min<long>(wait_ms, (idle - quiet).count() + 1));
    }
    curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
    if (token && token->cancelled()) fail_with("cancelled", 3);
    if (shutdown::requested()) fail_with("cancelled (the service is stopping)", 3);
  }

  // Pulls until the buffer holds more data, or the body ended. False at the end.
  bool fill() {
    size_t before = buffer.size();
    while (buffer.size() == before) {
      if (done) {
        if (result != CURLE_OK) raise_result();
        return false;
      }
      pump();
    }
    return true;
  }

  [[noreturn]] void raise_result() const {
    if (!pinned.refused_address.empty()) {
      fail_with("connection to " + pinned.refused_address + " was not vetted", 0);
    }
    if (too_large || result == CURLE_FILESIZE_EXCEEDED) {
      fail_with("response body exceeds " + std::to_string(request->max_body) + " bytes", 2);
    }
    std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(result);
    switch (result) {
      case CURLE_OPERATION_TIMEDOUT:
        fail_with("timed out (" + detail + ")", 1);
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_CONNECT:
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CACERT_BADFILE:
        fail_with("unreachable (" + detail + ")", 0);
      default:
        fail_with("transfer failed (" + detail + ")", 4);
    }
  }
};

bool method_has_body(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

// Headers kept when a redirect leaves the origin: nothing that could carry a credential.
bool kept_across_origins(const std::string& name) {
  std::string n = lower(name);
  return n == "accept" || n == "accept-language" || n == "accept-encoding" || n == "user-agent" ||
         n == "content-type";
}

// Runs hops until one answers with something other than a followed redirect.
std::unique_ptr<Hop> open_hops(const Request& req) {
  global_init();
  std::string method;
  for (char c : req.method) method.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  if (method.empty() || method.find_first_of(" \r\n\t") != std::string::npos) {
    throw std::invalid_argument("invalid HTTP method");
  }
  std::string url = with_query(req.url, req.query);
  Headers headers = req.headers;
  std::string body = req.body;
  bool send_body = !body.empty() || method_has_body(method);
  std::vector<std::string> secrets = detail::secrets_of(url, headers);

  for (int hop = 0;; ++hop) {
    auto h = std::make_unique<Hop>();
    h->request = &req;
    h->method = method;
    h->url = url;
    h->headers = headers;
    h->body = body;
    h->send_body = send_body;
    h->secrets = secrets;
    h->token = req.cancel;
    try {
      h->start();
    } catch (const BadUrl& e) {
      throw BadUrl(std::string(e.what()) + ": " + detail::scrub(redact_url(url), secrets));
    }
    auto location = h->response_headers.get("Location");
    if (req.max_redirects <= 0 || h->status < 300 || h->status > 399 || !location || location->empty()) {
      return h;
    }
    if (hop >= req.max_redirects) {
      throw RedirectError(detail::scrub(h->where() + ": more than " + std::to_string(req.max_redirects) +
                                            " redirects", secrets));
    }
    std::string next;
    Url from, to;
    try {
      from = parse_url(h->url);
      next = resolve_reference(h->url, *location);
      to = parse_url(next);
    } catch (const BadUrl&) {
      throw RedirectError(detail::scrub(h->where() + ": unusable redirect location", secrets));
    }
    if (to.scheme != "http" && to.scheme != "https") {
      throw RedirectError(detail::scrub(h->where() + ": redirect to an unsupported scheme", secrets));
    }
    if (from.scheme == "https" && to.scheme == "http") {
      throw RedirectError(detail::scrub(h->where() + ": refusing redirect from https to http", secrets));
    }
    RedirectHop r{method, h->status, h->url, to.text, hop + 1, req.outside_url};
    try {
      detail::run_redirect_checks(r);
    } catch (const Refusal& refusal) {
      throw Unreachable(refusal.what(), std::current_exception(), true);
    }
    int status = h->status;
    h.reset();  // closes the redirect's connection before the next hop opens one
    if ((status == 303 && method != "HEAD") || ((status == 301 || status == 302) && method == "POST")) {
      method = "GET";
      body.clear();
      send_body = false;
      headers.remove("Content-Type");
    }
    if (!same_origin(from, to)) {
      Headers kept;
      for (const auto& [n, v] : headers.items()) {
        if (kept_across_origins(n)) kept.add(n, v);
      }
      headers = kept;
    }
    url = to.text;
    secrets = detail::secrets_of(url, headers);
    for (const auto& s : detail::secrets_of(req.url, req.headers)) secrets.push_back(s);
  }
}

// Takes the line that starts at `from` in buf (LF, CRLF or CR) and moves `from` past it; at_end
// lets a lone trailing CR end it. The buffer is not shifted per line (a body of many short lines
// would be copied once per line); `compact` drops what was read once it is the larger part.
std::optional<std::string> take_line(const std::string& buf, size_t& from, bool at_end) {
  size_t pos = buf.find_first_of("\r\n", from);
  if (pos == std::string::npos) return std::nullopt;
  if (buf[pos] == '\r' && pos + 1 == buf.size() && !at_end) return std::nullopt;  // CRLF may follow
  std::string line = buf.substr(from, pos - from);
  size_t skip = (buf[pos] == '\r' && pos + 1 < buf.size() && buf[pos + 1] == '\n') ? 2 : 1;
  from = pos + skip;
  return line;
}

void compact(std::string& buf, size_t& from) {
  if (from == buf.size()) {
    buf.clear();
    from = 0;
  } else if (from > 4096 && from * 2 > buf.size()) {
    buf.erase(0, from);
    from = 0;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Stream

struct Stream::Impl {
  std::shared_ptr<Request> request;  // the hop reads its limits; it lives as long as the stream
  std::unique_ptr<Hop> hop;
  size_t read = 0;                   // bytes of the hop's buffer already handed out as lines
};

Stream::Stream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Stream::~Stream() = default;
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;

int Stream::status() const { return impl_->hop->status; }
const Headers& Stream::headers() const { return impl_->hop->response_headers; }
const std::string& Stream::url() const { return impl_->hop->url; }

std::optional<std::string> Stream::next_line() {
  Hop& h = *impl_->hop;
  size_t& from = impl_->read;
  for (;;) {
    if (auto line = take_line(h.buffer, from, false)) {
      compact(h.buffer, from);
      return line;
    }
    compact(h.buffer, from);
    if (!h.fill()) break;
  }
  if (auto line = take_line(h.buffer, from, true)) {
    compact(h.buffer, from);
    return line;
  }
  if (from >= h.buffer.size()) {
    h.buffer.clear();
    from = 0;
    return std::nullopt;
  }
  std::string rest = h.buffer.substr(from);
  h.buffer.clear();
  from = 0;
  return rest;
}

std::optional<Event> Stream::next_event() {
  Event event;
  bool has_data = false;
  while (auto line = next_line()) {
    if (line->empty()) {
      if (has_data) {
        if (!event.data.empty() && event.data.back() == '\n') event.data.pop_back();
        return event;
      }
      event = Event();
      continue;
    }
    if ((*line)[0] == ':') continue;
    size_t colon = line->find(':');
    std::string field = line->substr(0, colon);
    std::string value;
    if (colon != std::string::npos) {
      value = line->substr(colon + 1);
      if (!value.empty() && value[0] == ' ') value.erase(0, 1);
    }
    if (field == "data") {
      event.data += value + "\n";
      has_data = true;
    } else if (field == "event") {
      event.event = value.empty() ? "message" : value;
    } else if (field == "id") {
      if (value.find('\0') == std::string::npos) event.id = value;
    } else if (field == "retry") {
      if (!value.empty() && std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        event.retry = std::stol(value);
      }
    }
  }
  return std::nullopt;  // an event without its closing blank line is dropped
}

std::string Stream::read_all() {
  Hop& h = *impl_->hop;
  while (h.fill()) {
  }
  std::string out = impl_->read ? h.buffer.substr(impl_->read) : std::move(h.buffer);
  h.buffer.clear();
  impl_->read = 0;
  return out;
}

void Stream::cancel() { impl_->hop->token->cancel(); }

Stream open_stream(const Request& request) {
  auto impl = std::make_unique<Stream::Impl>();
  impl->request = std::make_shared<Request>(request);
  if (!impl->request->cancel) impl->request->cancel = std::make_shared<CancelToken>();
  impl->hop = open_hops(*impl->request);
  return Stream(std::move(impl));
}

Response request(const Request& request) {
  Stream s = open_stream(request);
  Response r;
  r.body = s.read_all();
  r.status = s.status();
  r.headers = s.headers();
  r.url = s.url();
  return r;
}

Response get(const std::string& url, Headers headers) {
  Request r;
  r.url = url;
  r.headers = std::move(headers);
  return request(r);
}

Response post(const std::string& url, std::string body, const std::string& content_type, Headers headers) {
  Request r;
  r.method = "POST";
  r.url = url;
  r.headers = std::move(headers);
  r.headers.set("Content-Type", content_type);
  r.body = std::move(body);
  return request(r);
}

namespace {
Response head_of(const Stream& s) {
  Response r;
  r.status = s.status();
  r.headers = s.headers();
  r.url = s.url();
  return r;
}
}  // namespace

Response stream_lines(const Request& request, const std::function<bool(const std::string&)>& on_line) {
  Stream s = open_stream(request);
  Response head = head_of(s);
  while (auto line = s.next_line()) {
    if (!on_line(*line)) break;
  }
  return head;
}

Response stream_events(const Request& request, const std::function<bool(const Event&)>& on_event) {
  Stream s = open_stream(request);
  Response head = head_of(s);
  while (auto event = s.next_event()) {
    if (!on_event(*event)) break;
  }
  return head;
}

}  // namespace app::net
