// The one translation unit that sees Boost.Beast and Boost.Asio.
#include "app/web/server.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <typeinfo>

#include <boost/asio.hpp>
#include <boost/range/iterator_range.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "app/web/access_log.hpp"
#include "app/core/logging.hpp"
#include "app/net/url.hpp"
#include "app/web/url.hpp"

namespace app::web {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

std::shared_ptr<spdlog::logger> log() {
  static auto l = app::logging::get("app.web.server");
  return l;
}

constexpr const char* BUSY_DETAIL = "The server is busy; retry shortly.";
// Pause before accepting again when descriptors have run out.
constexpr int ACCEPT_BACKOFF_MS = 75;

// Fixed threads taking tasks from a bounded queue; a task that does not fit is refused, never queued.
class WorkerPool {
 public:
  WorkerPool(std::size_t threads, std::size_t queue) : capacity_(threads + queue) {
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { loop(); });
  }
  ~WorkerPool() { shutdown(); }

  bool try_submit(std::function<void()> fn) {
    {
      std::lock_guard lk(mu_);
      if (stopping_ || pending_ >= capacity_) return false;
      ++pending_;
      queue_.push_back(std::move(fn));
    }
    cv_.notify_one();
    return true;
  }

  // Lets the queued tasks finish, then joins the threads.
  void shutdown() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    threads_.clear();
  }

 private:
  void loop() {
    while (true) {
      std::function<void()> fn;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      try {
        fn();
      } catch (const std::exception& e) {
        log()->error("Worker task failed: {}", e.what());
      } catch (...) {
        log()->error("Worker task failed");
      }
      std::lock_guard lk(mu_);
      --pending_;
    }
  }

  std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::size_t pending_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

class Connection;

std::size_t io_thread_count(std::size_t wanted) {
  if (wanted > 0) return wanted;
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<std::size_t>(cores / 2, 2, 8);
}

}  // namespace

struct Server::Impl {
  Impl(App& a, ServerOptions o)
      : app(a),
        opts(std::move(o)),
        threads(io_thread_count(opts.io_threads)),
        contexts(make_contexts(threads)),
        load(std::make_unique<std::atomic<std::size_t>[]>(threads)),
        acceptor(*contexts[0]),
        accept_timer(*contexts[0]) {}

  // One event loop per I/O thread: a connection lives on one loop and its handlers run on that
  // loop's thread alone, so a completed read or write never wakes another thread to run the next
  // step. (One loop shared by several threads hands every completion to whichever thread sleeps,
  // a futex wake per step of every request.)
  static std::vector<std::unique_ptr<net::io_context>> make_contexts(std::size_t n) {
    std::vector<std::unique_ptr<net::io_context>> v;
    for (std::size_t i = 0; i < n; ++i) v.push_back(std::make_unique<net::io_context>(1));
    return v;
  }
  // The loop of the listening socket, the signals and the server's own bookkeeping.
  net::io_context& main_context() { return *contexts[0]; }
  // The loop with the fewest open connections takes the next one.
  std::size_t pick_context() const {
    std::size_t best = 0;
    for (std::size_t i = 1; i < threads; ++i)
      if (load[i].load(std::memory_order_relaxed) < load[best].load(std::memory_order_relaxed)) best = i;
    return best;
  }

  App& app;
  ServerOptions opts;
  std::size_t threads;
  std::vector<std::unique_ptr<net::io_context>> contexts;
  std::unique_ptr<std::atomic<std::size_t>[]> load;  // open connections per loop
  tcp::acceptor acceptor;
  net::steady_timer accept_timer;
  bool descriptors_short = false;  // main loop only: a burst of EMFILE/ENFILE is being ridden out
  std::vector<std::optional<net::executor_work_guard<net::io_context::executor_type>>> guards;  // one per loop
  std::optional<net::signal_set> signals;
  std::unique_ptr<WorkerPool> pool;
  std::mutex conns_mu;
  std::map<Connection*, std::weak_ptr<Connection>> conns;
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> open{0};
  std::atomic<std::uint64_t> body_bytes{0};  // body bytes buffered or promised across connections
  std::thread drainer;
  std::thread background;
  std::vector<std::thread> io;
  std::atomic<unsigned short> bound_port{0};
  std::atomic<bool> running{false};

  bool reserve_body(std::uint64_t n) {
    std::uint64_t cur = body_bytes.load(std::memory_order_relaxed);
    do {
      if (n > opts.body_budget || cur > opts.body_budget - n) return false;
    } while (!body_bytes.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
    return true;
  }
  void release_body(std::uint64_t n) { body_bytes.fetch_sub(n, std::memory_order_relaxed); }

  void listen();
  void accept();
  void do_stop();
};

namespace {

ordered_json detail_json(const ordered_json& detail) {
  ordered_json o = ordered_json::object();
  o["detail"] = detail;
  return o;
}

// Body bytes a request holds against the service-wide budget, given back when the request ends.
struct BodyCharge {
  Server::Impl& srv;
  std::uint64_t bytes = 0;
  explicit BodyCharge(Server::Impl& s) : srv(s) {}
  ~BodyCharge() { srv.release_body(bytes); }
  bool add(std::uint64_t n) {
    if (!srv.reserve_body(n)) return false;
    bytes += n;
    return true;
  }
};

// A Content-Length of the head just read that is a plain decimal number too large for 64 bits:
// the request is too large, not malformed. (The parser stops at such a field and leaves the bytes
// from that field on unconsumed.)
bool declared_length_overflows(std::string_view head) {
  std::size_t end = head.find("\r\n\r\n");
  if (end != std::string_view::npos) head = head.substr(0, end + 2);
  while (!head.empty()) {
    std::size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !iequals(line.substr(0, colon), "content-length")) continue;
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    if (v.size() < 20) continue;
    if (std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) return true;
  }
  return false;
}

// The origin-form target of an absolute-form one ("http://host:port/path?q" -> "/path?q"); other
// targets are returned as they are. The authority is not used: the Host header is what is checked.
std::string_view origin_form(std::string_view target) {
  std::size_t sep = target.find("://");
  if (sep == std::string_view::npos || (!iequals(target.substr(0, sep), "http") && !iequals(target.substr(0, sep), "https")))
    return target;
  std::string_view rest = target.substr(sep + 3);
  std::size_t at = rest.find_first_of("/?");
  if (at == std::string_view::npos) return "/";
  return rest.substr(at);
}

bool contains_websocket(std::string_view v) {
  constexpr std::string_view word = "websocket";
  for (std::size_t i = 0; i + word.size() <= v.size(); ++i)
    if (iequals(v.substr(i, word.size()), word)) return true;
  return false;
}

// A TCP socket whose reads and writes time out like Beast's tcp_stream (a deadline set before an
// operation applies to the operations started after it; one that runs past it closes the socket and
// ends with beast::error::timeout), but with one timer per connection that is re-armed only when it
// fires while an operation still has time left, or when an operation needs an earlier deadline. A
// keep-alive connection thus arms no timer per request (each re-arm is a timer-queue change and, on
// a quiet loop, a system call).
class TimedSocket {
 public:
  using executor_type = tcp::socket::executor_type;
  using clock = std::chrono::steady_clock;

  explicit TimedSocket(tcp::socket sock) : sock_(std::move(sock)), timer_(sock_.get_executor()) {}

  executor_type get_executor() noexcept { return sock_.get_executor(); }
  tcp::socket& socket() { return sock_; }
  // The object whose life the timer's handler must not outlast (the connection).
  void set_owner(std::weak_ptr<void> owner) { owner_ = std::move(owner); }

  void expires_after(clock::duration d) { next_ = clock::now() + d; }
  void expires_at(clock::time_point t) { next_ = t; }
  void expires_never() { next_ = clock::time_point::max(); }

  // Closes the socket and lets go of the timer (pending operations end with an error).
  void close(beast::error_code& ec) {
    timer_.cancel();
    armed_ = false;
    sock_.close(ec);
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return net::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          read_deadline_ = next_;
          watch(read_deadline_);
          sock_.async_read_some(b, [this, h = std::move(handler)](beast::error_code ec, std::size_t n) mutable {
            read_deadline_ = clock::time_point::max();
            if (ec && timed_out_) ec = beast::error::timeout;
            h(ec, n);
          });
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return net::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          write_deadline_ = next_;
          watch(write_deadline_);
          sock_.async_write_some(b, [this, h = std::move(handler)](beast::error_code ec, std::size_t n) mutable {
            write_deadline_ = clock::time_point::max();
            if (ec && timed_out_) ec = beast::error::timeout;
            h(ec, n);
          });
        },
        token, buffers);
  }

 private:
  void watch(clock::time_point deadline) {
    if (deadline == clock::time_point::max() || (armed_ && armed_at_ <= deadline)) return;
    arm(deadline);
  }

  void arm(clock::time_point at) {
    armed_ = true;
    armed_at_ = at;
    timer_.expires_at(at);  // an earlier wait ends as aborted
    timer_.async_wait([this, owner = owner_](beast::error_code ec) {
      if (ec) return;
      auto alive = owner.lock();
      if (!alive) return;
      on_timer();
    });
  }

  void on_timer() {
    armed_ = false;
    if (!sock_.is_open()) return;
    const auto due = std::min(read_deadline_, write_deadline_);
    if (due == clock::time_point::max()) return;
    if (clock::now() < due) return arm(due);
    timed_out_ = true;
    beast::error_code ec;
    sock_.close(ec);
  }

  tcp::socket sock_;
  net::steady_timer timer_;
  std::weak_ptr<void> owner_;
  clock::time_point next_ = clock::time_point::max();
  clock::time_point read_deadline_ = clock::time_point::max();
  clock::time_point write_deadline_ = clock::time_point::max();
  clock::time_point armed_at_{};
  bool armed_ = false;
  bool timed_out_ = false;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server::Impl& srv, tcp::socket sock, std::size_t loop, bool over_cap)
      : srv_(srv), stream_(std::move(sock)), idle_(stream_.get_executor()), loop_(loop), over_cap_(over_cap) {
    ++srv_.open;
    srv_.load[loop_].fetch_add(1, std::memory_order_relaxed);
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      client_host_ = ep.address().to_string();
      client_port_ = ep.port();
    }
  }
  ~Connection() {
    srv_.load[loop_].fetch_sub(1, std::memory_order_relaxed);
    --srv_.open;
  }

  void start() {
    stream_.set_owner(weak_from_this());
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      if (self->over_cap_)
        return self->reply_direct(503, BUSY_DETAIL, Headers{{"retry-after", "2"}});
      self->read_header(true);
    });
  }

  // Server stop: the client counts as gone and every pending operation ends with an error.
  void shutdown_now() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      self->closed_ = true;
      self->idle_.cancel();
      if (self->gone_) self->gone_->store(true);
      beast::error_code ec;
      self->stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
      self->stream_.close(ec);
    });
  }

 private:
  // ---- reading

  void read_header(bool first) {
    if (closed_ || srv_.stopping) return close();
    gone_ = std::make_shared<std::atomic<bool>>(false);
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(srv_.opts.max_header_bytes));
    // The cap is settled on the headers, below. (An empty optional would compare as "exceeded" in
    // this Beast version, so "no limit yet" is the largest value.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    stream_.expires_after(std::chrono::seconds(first ? srv_.opts.read_seconds : srv_.opts.keep_alive_seconds));
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
  }

  void on_header(beast::error_code ec) {
    if (ec == http::error::header_limit) return reply_direct(431, "Request Header Fields Too Large");
    if (ec == http::error::bad_content_length) {
      auto data = buffer_.data();
      std::string_view head(static_cast<const char*>(data.data()), data.size());
      if (declared_length_overflows(head)) return reply_direct(413, "The request is too large.");
      return reply_direct(400, "Invalid Content-Length.");
    }
    if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == net::error::operation_aborted ||
        ec == net::error::eof || ec == net::error::connection_reset)
      return close();
    if (ec.category() == http::make_error_code(http::error::bad_method).category()) {
      log()->warn("Malformed request head: {}", ec.message());
      return reply_direct(400, "Bad Request");
    }
    if (ec) return close();

    auto& h = parser_->get();
    keep_alive_ = h.keep_alive();
    method_ = std::string(h.method_string());
    std::string_view target(h.target().data(), h.target().size());
    target_ = std::string(target.substr(0, 512));
    version_ = h.version() == 10 ? "1.0" : "1.1";
    if (target.size() > srv_.opts.max_target) return reply_direct(414, "Request-URI Too Long");
    std::size_t count = 0;
    for (auto it = h.begin(); it != h.end(); ++it) ++count;
    if (count > srv_.opts.max_header_count) return reply_direct(431, "Request Header Fields Too Large");
    for (const auto& f : boost::make_iterator_range(h.equal_range(http::field::upgrade)))
      if (contains_websocket(std::string_view(f.value().data(), f.value().size())))
        return reply_direct(403, "WebSocket connections are not accepted.");

    target = origin_form(target);
    auto req = std::make_shared<Request>();
    req->method = method_;
    std::size_t q = target.find('?');
    req->raw_path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) {
      req->has_query = true;
      req->query = std::string(target.substr(q + 1));
    }
    auto path = canonical_path(req->raw_path);
    if (!path) return reply_direct(400, "Invalid request path.");
    req->path = std::move(*path);
    target_ = logged_target(*req);
    req->query_params = parse_query(req->query);
    for (const auto& f : h) req->headers.add(std::string(f.name_string()), std::string(f.value()));
    req->client_host = client_host_;
    req->client_port = client_port_;
    req->http_version = version_;
    req->set_gone_flag(gone_);

    // Everything decided on the head is decided here, before any body byte is read or any
    // "100 Continue" is sent: the guards first, so a refused request takes no slot.
    BodyPolicy policy;
    try {
      policy = srv_.app.head_policy(*req);
    } catch (const HttpError& e) {
      policy.refuse = e;
    } catch (const std::exception& e) {
      log()->error("Request head check failed: {}", e.what());
      policy.refuse = HttpError(500, "Internal Server Error");
    }
    if (policy.hold) req->holds.push_back(policy.hold);
    slow_ = !policy.refuse && srv_.app.is_slow(req->method, req->path);

    if (policy.refuse) {
      req->refusal = policy.refuse;
      if (parser_->is_done()) return dispatch(std::move(req), true);
      keep_alive_ = false;  // the body stays unread: the connection cannot carry another request
      return dispatch(std::move(req), false);
    }
    if (parser_->is_done()) return dispatch(std::move(req), true);
    auto declared = parser_->content_length();
    if (declared && *declared > policy.cap) {
      req->refusal = HttpError(413, policy.too_large);
      keep_alive_ = false;
      return dispatch(std::move(req), false);
    }
    // The body is charged to the service-wide budget before it is read: all of a declared length
    // at once, a chunked body as it arrives.
    auto charge = std::make_shared<BodyCharge>(srv_);
    req->holds.push_back(charge);
    if (declared && !charge->add(*declared)) {
      req->refusal = HttpError(503, BUSY_DETAIL, Headers{{"retry-after", "2"}});
      keep_alive_ = false;
      return dispatch(std::move(req), false);
    }
    charge_ = charge.get();
    chunked_ = !declared;
    parser_->body_limit(policy.cap);
    pending_ = std::move(req);
    too_large_ = policy.too_large;
    body_deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(srv_.opts.read_seconds);
    auto expect = h[http::field::expect];
    if (iequals(std::string_view(expect.data(), expect.size()), "100-continue")) {
      auto cont = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
      stream_.expires_after(std::chrono::seconds(srv_.opts.write_seconds));
      net::async_write(stream_, net::buffer(*cont),
                       [self = shared_from_this(), cont](beast::error_code ec, std::size_t) {
                         if (ec) return self->close();
                         self->read_body();
                       });
      return;
    }
    read_body();
  }

  // One deadline for the whole body: a connection that stalls past it is closed, and the request
  // with whatever slot it holds is let go.
  void read_body() {
    stream_.expires_at(body_deadline_);
    http::async_read_some(stream_, buffer_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_body_part(ec); });
  }

  void on_body_part(beast::error_code ec) {
    if (!ec && chunked_) {
      const std::uint64_t have = parser_->get().body().size();
      if (have > charge_->bytes && !charge_->add(have - charge_->bytes)) {
        auto req = std::move(pending_);
        req->refusal = HttpError(503, BUSY_DETAIL, Headers{{"retry-after", "2"}});
        parser_.reset();  // what was buffered goes now, not when the connection ends
        charge_ = nullptr;
        keep_alive_ = false;
        return dispatch(std::move(req), false);
      }
    }
    if (!ec && !parser_->is_done()) return read_body();
    on_body(ec);
  }

  void on_body(beast::error_code ec) {
    auto req = std::move(pending_);
    charge_ = nullptr;
    if (ec == http::error::body_limit) {
      req->refusal = HttpError(413, too_large_);
      parser_.reset();
      keep_alive_ = false;
      return dispatch(std::move(req), false);
    }
    if (ec && ec != http::error::partial_message &&
        ec.category() == http::make_error_code(http::error::bad_chunk).category()) {
      // A malformed chunked body (or a chunk size past 64 bits): answered, then the connection ends.
      req->refusal = HttpError(400, "Malformed request body.");
      parser_.reset();
      keep_alive_ = false;
      return dispatch(std::move(req), false);
    }
    if (ec) return close();
    req->body = std::move(parser_->get().body());
    dispatch(std::move(req), true);
  }

  // ---- answering

  // A cheap request is answered here, on the I/O thread that read it; a slow one (a route declared
  // slow, or a streamed answer) goes to the bounded pool, which refuses with 503 when full.
  void dispatch(std::shared_ptr<Request> req, bool body_read) {
    busy_ = true;
    if (!slow_ || req->refusal) {
      Response res = srv_.app.handle(*req);
      if (!res.streaming()) return write_whole(std::move(res), req);
      return hand_over(std::move(req), body_read, std::make_shared<Response>(std::move(res)));
    }
    hand_over(std::move(req), body_read, nullptr);
  }

  void hand_over(std::shared_ptr<Request> req, bool body_read, std::shared_ptr<Response> ready) {
    auto self = shared_from_this();
    bool keep = keep_alive_;
    bool ok = srv_.pool->try_submit([self, req, keep, ready] {
      if (ready) return self->stream(req, std::move(*ready), keep);
      self->work(req, keep);
    });
    if (!ok) {
      if (ready && ready->on_close) run_close_hook(*req, *ready);
      Response busy = Response::json(detail_json(BUSY_DETAIL), 503);
      busy.headers.set("retry-after", "2");
      srv_.app.filter_direct_answer(req.get(), busy);
      return write_whole(std::move(busy), req);
    }
    // Bytes already buffered are a pipelined request: the client is evidently there, and a read now
    // would wait for data that may never come.
    if (body_read && keep_alive_ && buffer_.size() == 0) start_watch();
  }

  // Reads while the handler runs: an end of stream means the client left; bytes that arrive are the
  // next request and stay in the buffer for the parser (the watch ends there).
  void start_watch() {
    if (watching_ || closed_) return;
    watching_ = true;
    stream_.expires_never();
    stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->on_watch(ec, n);
    });
  }

  void on_watch(beast::error_code ec, std::size_t n) {
    watching_ = false;
    idle_.cancel();
    if (ec) {
      gone_->store(true);
      keep_alive_ = false;
      want_next_ = false;
      if (!busy_) close();
      return;
    }
    buffer_.commit(n);
    if (want_next_) {
      want_next_ = false;
      return read_header(false);
    }
    // Data while the handler runs is the next request; it waits in the buffer and the watch ends.
  }

  // ---- worker side

  template <class Start>
  beast::error_code on_io(Start start) {
    auto done = std::make_shared<std::promise<beast::error_code>>();
    auto fut = done->get_future();
    net::post(stream_.get_executor(), [self = shared_from_this(), start = std::move(start), done]() mutable {
      if (self->closed_) return done->set_value(net::error::operation_aborted);
      start([done](beast::error_code ec) { done->set_value(ec); });
    });
    return fut.get();
  }

  void work(std::shared_ptr<Request> req, bool keep) {
    Response res = srv_.app.handle(*req);
    if (!res.streaming()) {
      net::post(stream_.get_executor(), [self = shared_from_this(), res = std::move(res), req]() mutable {
        self->write_whole(std::move(res), req);
      });
      return;
    }
    stream(req, std::move(res), keep);
  }

  static void run_close_hook(const Request& req, Response& res) {
    try {
      res.on_close();
    } catch (const std::exception& e) {
      log()->error("Stream close hook failed for {} {}: {}", req.method, req.path, e.what());
    } catch (...) {
      log()->error("Stream close hook failed for {} {}", req.method, req.path);
    }
  }

  void stream(const std::shared_ptr<Request>& req, Response res, bool keep) {
    const bool head = req->method == "HEAD";
    auto msg = std::make_shared<http::response<http::empty_body>>();
    msg->version(req->http_version == "1.0" ? 10 : 11);
    msg->result(static_cast<unsigned>(res.status));
    auto reason = reason_phrase(res.status);
    if (!reason.empty()) msg->reason(beast::string_view(reason.data(), reason.size()));
    for (const auto& [k, v] : res.headers) msg->insert(k, v);
    msg->keep_alive(keep && msg->version() == 11 && !iequals(res.headers.get("connection").value_or(""), "close"));
    msg->chunked(true);
    auto sr = std::make_shared<http::response_serializer<http::empty_body>>(*msg);
    const bool keep_after = msg->keep_alive();

    bool clean = false;
    beast::error_code ec = on_io([this, sr](auto done) {
      stream_.expires_after(std::chrono::seconds(srv_.opts.write_seconds));
      http::async_write_header(stream_, *sr, [done](beast::error_code e, std::size_t) { done(e); });
    });
    if (!ec && head) clean = true;
    if (!ec && !head) {
      try {
        while (!req->client_gone()) {
          std::optional<std::string> chunk = res.stream();
          if (!chunk) {
            ec = on_io([this](auto done) {
              stream_.expires_after(std::chrono::seconds(srv_.opts.write_seconds));
              net::async_write(stream_, http::make_chunk_last(), [done](beast::error_code e, std::size_t) { done(e); });
            });
            clean = !ec;
            break;
          }
          if (chunk->empty()) continue;
          ec = on_io([this, &chunk](auto done) {
            stream_.expires_after(std::chrono::seconds(srv_.opts.write_seconds));
            net::async_write(stream_, http::make_chunk(net::buffer(*chunk)),
                             [done](beast::error_code e, std::size_t) { done(e); });
          });
          if (ec) break;
        }
      } catch (const std::exception& e) {
        log()->error("Exception in stream of {} {}: {}", req->method, req->path, e.what());
      } catch (...) {
        log()->error("Exception in stream of {} {}", req->method, req->path);
      }
    }
    if (res.on_close) run_close_hook(*req, res);
    int status = res.status;
    net::post(stream_.get_executor(), [self = shared_from_this(), req, status, clean, keep_after, msg, sr] {
      if (!clean || !keep_after) self->keep_alive_ = false;
      self->after_response(status, req, clean);
    });
  }

  // ---- writing (I/O thread)

  // The head and the body leave in one gathered write.
  void write_whole(Response res, std::shared_ptr<Request> req) {
    auto msg = std::make_shared<http::response<http::string_body>>();
    msg->version(version_ == "1.0" ? 10 : 11);
    msg->result(static_cast<unsigned>(res.status));
    auto reason = reason_phrase(res.status);
    if (!reason.empty()) msg->reason(beast::string_view(reason.data(), reason.size()));
    for (const auto& [k, v] : res.headers) {
      if (iequals(k, "content-length") || iequals(k, "transfer-encoding")) continue;
      msg->insert(k, v);
    }
    if (iequals(res.headers.get("connection").value_or(""), "close")) keep_alive_ = false;
    bool no_body = res.status < 200 || res.status == 204 || res.status == 304;
    if (!no_body) {
      msg->content_length(res.body.size());
      if (!req || req->method != "HEAD") msg->body() = std::move(res.body);
    }
    msg->keep_alive(keep_alive_);
    int status = res.status;
    stream_.expires_after(std::chrono::seconds(srv_.opts.write_seconds));
    http::async_write(stream_, *msg, [self = shared_from_this(), msg, req, status](beast::error_code ec, std::size_t) {
      self->after_response(status, req, !ec);
    });
  }

  // An answer made here, before any layer ran (malformed or oversized request heads, a connection
  // past the cap).
  void reply_direct(int status, const char* detail, Headers extra = {}) {
    keep_alive_ = false;
    busy_ = true;
    if (method_.empty()) method_ = "-";
    Response res = Response::json(detail_json(detail), status);
    for (const auto& [k, v] : extra) res.headers.set(k, v);
    srv_.app.filter_direct_answer(nullptr, res);
    write_whole(std::move(res), nullptr);
  }

  // The target as the access log shows it: the path the request was served under, percent-encoded
  // again so that a decoded "?" or "&" cannot pose as the start of the query (and slip a secret
  // past the redaction), then the query exactly as it came. Built in a buffer the thread reuses.
  static std::string_view logged_target(const Request& req) {
    thread_local std::string t;
    t.clear();
    app::net::percent_encode_to(t, req.path, "/");
    if (req.has_query) {
      t += '?';
      t += req.query;
    }
    return t;
  }

  void after_response(int status, const std::shared_ptr<Request>& req, bool ok) {
    if (req)
      app::access_log::write_request(client_host_, client_port_, req->method, logged_target(*req), req->http_version,
                                     status);
    else
      app::access_log::write_request(client_host_, client_port_, method_, target_, version_, status);
    busy_ = false;
    slow_ = false;
    if (!ok || !keep_alive_ || closed_ || srv_.stopping) return close();
    if (watching_) {
      // The watch read doubles as the wait for the next request; it gets the keep-alive limit.
      want_next_ = true;
      idle_.expires_after(std::chrono::seconds(srv_.opts.keep_alive_seconds));
      idle_.async_wait([self = shared_from_this()](beast::error_code ec) {
        if (!ec && self->want_next_ && !self->closed_) {
          self->closed_ = true;
          self->finish();
        }
      });
      return;
    }
    read_header(false);
  }

  // Ends the connection. The sending side is shut first and whatever the client still sends is read
  // and dropped for a moment, so an answer sent ahead of an unread body is not lost to a reset.
  void close() {
    if (closed_) return;
    closed_ = true;
    pending_.reset();
    if (gone_) gone_->store(true);
    idle_.cancel();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec || watching_ || srv_.stopping) return finish();
    drain(0);
  }

  void drain(std::size_t total) {
    stream_.expires_after(std::chrono::seconds(2));
    stream_.async_read_some(net::buffer(drain_buf_),
                            [self = shared_from_this(), total](beast::error_code ec, std::size_t n) {
                              if (ec || total + n > 1024 * 1024) return self->finish();
                              self->drain(total + n);
                            });
  }

  void finish() {
    beast::error_code ec;
    stream_.close(ec);
    std::lock_guard lk(srv_.conns_mu);
    srv_.conns.erase(this);
  }

  Server::Impl& srv_;
  TimedSocket stream_;
  net::steady_timer idle_;
  std::array<char, 8192> drain_buf_{};
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<Request> pending_;
  BodyCharge* charge_ = nullptr;  // the pending request's charge (it holds it)
  std::chrono::steady_clock::time_point body_deadline_;
  std::string too_large_;
  std::string client_host_;
  unsigned short client_port_ = 0;
  std::string method_, target_, version_ = "1.1";
  std::shared_ptr<std::atomic<bool>> gone_;
  std::size_t loop_;
  bool over_cap_ = false;
  bool chunked_ = false;
  bool slow_ = false;
  bool keep_alive_ = true;
  bool watching_ = false;
  bool want_next_ = false;
  bool busy_ = false;
  bool closed_ = false;
};

bool out_of_descriptors(const beast::error_code& ec) {
  return ec == net::error::no_descriptors || ec == net::error::no_buffer_space || ec == net::error::no_memory ||
         (ec.category() == boost::system::system_category() && ec.value() == ENFILE);
}

}  // namespace

AddressInUse::AddressInUse(std::string h, unsigned short p)
    : std::runtime_error("port " + std::to_string(p) + " on " + h + " is in use"), host(std::move(h)), port(p) {}

void Server::Impl::listen() {
  auto address = net::ip::make_address(opts.host);
  tcp::endpoint ep(address, opts.port);
  // Failures are told in words: the library's own exceptions carry its type names.
  beast::error_code ec;
  auto fail = [&](const char* step) {
    if (ec == net::error::address_in_use) throw AddressInUse(opts.host, opts.port);
    throw std::runtime_error(std::string("cannot ") + step + " on " + opts.host + ":" + std::to_string(opts.port) +
                             ": " + ec.message());
  };
  acceptor.open(ep.protocol(), ec);
  if (ec) fail("open a socket");
  acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (ec) fail("set up the socket");
  acceptor.bind(ep, ec);
  if (ec) fail("bind");
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) fail("listen");
  bound_port = acceptor.local_endpoint().port();
  log()->info("Serving on http://{}:{}", opts.host, bound_port.load());
}

void Server::Impl::accept() {
  const std::size_t loop = pick_context();
  acceptor.async_accept(*contexts[loop], [this, loop](beast::error_code ec, tcp::socket sock) {
    if (stopping) return;
    if (!ec) {
      if (descriptors_short) {
        descriptors_short = false;
        log()->info("Accepting connections again");
      }
      beast::error_code ignored;
      sock.set_option(tcp::no_delay(true), ignored);  // streamed chunks go out as soon as written
      const bool over_cap = open.load() >= opts.max_connections;
      auto c = std::make_shared<Connection>(*this, std::move(sock), loop, over_cap);
      {
        std::lock_guard lk(conns_mu);
        conns[c.get()] = c;
      }
      c->start();
    } else if (ec == net::error::operation_aborted) {
      return;
    } else if (out_of_descriptors(ec)) {
      // The pending connection stays queued and the listening socket stays readable: accepting again
      // at once would spin. Wait, then try again; one line per burst.
      if (!descriptors_short) {
        descriptors_short = true;
        log()->error("Cannot accept connections: {}; retrying every {} ms", ec.message(), ACCEPT_BACKOFF_MS);
      }
      accept_timer.expires_after(std::chrono::milliseconds(ACCEPT_BACKOFF_MS));
      accept_timer.async_wait([this](beast::error_code e) {
        if (!e && !stopping) accept();
      });
      return;
    }
    accept();
  });
}

void Server::Impl::do_stop() {
  if (stopping.exchange(true)) return;
  log()->info("Shutting down");
  beast::error_code ec;
  acceptor.close(ec);
  accept_timer.cancel();
  if (signals) signals->cancel(ec);
  std::map<Connection*, std::weak_ptr<Connection>> all;
  {
    std::lock_guard lk(conns_mu);
    all.swap(conns);
  }
  for (auto& [p, w] : all)
    if (auto c = w.lock()) c->shutdown_now();
  if (opts.on_stopping) {
    try {
      opts.on_stopping();
    } catch (const std::exception& e) {
      log()->error("Stop hook failed: {}", e.what());
    }
  }
  // Handlers still running finish on the pool; their last writes need the I/O threads, so they keep
  // running until the pool has drained.
  drainer = std::thread([this] {
    pool->shutdown();
    for (std::size_t i = 0; i < threads; ++i) net::post(*contexts[i], [this, i] { guards[i].reset(); });
  });
}

Server::Server(App& app, ServerOptions options) : impl_(std::make_unique<Impl>(app, std::move(options))) {}

Server::~Server() {
  if (impl_->background.joinable()) stop();
}

unsigned short Server::port() const { return impl_->bound_port.load(); }

std::size_t Server::open_connections() const { return impl_->open.load(); }

std::uint64_t Server::buffered_body_bytes() const { return impl_->body_bytes.load(); }

namespace {
void serve(Server::Impl& s, bool handle_signals, std::shared_ptr<std::promise<void>> ready) {
  try {
    s.app.run_start_hooks();
    // Stop signals are taken before the port listens: a stop sent as soon as the port answers is
    // a graceful stop, never the default end of the process.
    if (handle_signals) {
      s.signals.emplace(s.main_context(), SIGINT, SIGTERM);
      s.signals->async_wait([&s](beast::error_code ec, int) {
        if (!ec) s.do_stop();
      });
    }
    s.listen();
    app::access_log::install();
    s.pool = std::make_unique<WorkerPool>(std::max<std::size_t>(1, s.opts.workers), s.opts.queue);
    s.guards.resize(s.threads);
    for (std::size_t i = 0; i < s.threads; ++i) s.guards[i].emplace(net::make_work_guard(*s.contexts[i]));
    net::post(s.main_context(), [&s] { s.accept(); });
    s.running = true;
  } catch (...) {
    if (ready) {
      ready->set_exception(std::current_exception());
      return;
    }
    throw;
  }
  if (ready) ready->set_value();
  auto run_io = [&s](std::size_t i) {
    while (true) {
      try {
        s.contexts[i]->run();
        return;
      } catch (const std::exception& e) {
        log()->error("I/O thread caught: {}", e.what());
      }
    }
  };
  for (std::size_t i = 1; i < s.threads; ++i) s.io.emplace_back(run_io, i);
  run_io(0);
  for (auto& t : s.io) t.join();
  s.io.clear();
  if (s.drainer.joinable()) s.drainer.join();
  s.running = false;
  s.app.run_stop_hooks();
  log()->info("Stopped");
  app::access_log::flush();
}
}  // namespace

void Server::run(bool handle_signals) { serve(*impl_, handle_signals, nullptr); }

void Server::start() {
  auto ready = std::make_shared<std::promise<void>>();
  auto fut = ready->get_future();
  impl_->background = std::thread([this, ready] { serve(*impl_, false, ready); });
  try {
    fut.get();
  } catch (...) {
    impl_->background.join();
    throw;
  }
}

void Server::stop() {
  net::post(impl_->main_context(), [this] { impl_->do_stop(); });
  if (impl_->background.joinable()) impl_->background.join();
}

}  // namespace app::web
