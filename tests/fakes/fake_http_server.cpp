#include "fakes/fake_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace qvtest {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return std::string(s.substr(b, e - b));
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

struct Route {
  std::string method;
  std::string path;
  Handler handler;
};

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

Reply Reply::text(std::string body, int status, std::string content_type) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", std::move(content_type));
  return r;
}

Reply Reply::json(std::string body, int status) { return text(std::move(body), status, "application/json"); }

Reply Reply::redirect(std::string location, int status) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

Reply Reply::chunked(std::vector<std::string> pieces, std::chrono::milliseconds pause, std::string content_type) {
  Reply r;
  r.chunks = std::move(pieces);
  r.pause = pause;
  r.headers.emplace_back("Content-Type", std::move(content_type));
  return r;
}

Reply Reply::events(std::vector<std::string> events, std::chrono::milliseconds pause) {
  for (auto& e : events) e += "\n\n";
  Reply r = chunked(std::move(events), pause, "text/event-stream");
  r.headers.emplace_back("Cache-Control", "no-cache");
  return r;
}

Reply Reply::close() {
  Reply r;
  r.failure = Failure::close;
  return r;
}

Reply Reply::reset() {
  Reply r;
  r.failure = Failure::reset;
  return r;
}

Reply& Reply::with_header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

Reply& Reply::after(std::chrono::milliseconds d) {
  delay = d;
  return *this;
}

struct FakeHttpServer::State {
  int listen_fd = -1;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::thread acceptor;

  mutable std::mutex lock;
  std::condition_variable wake;  // cuts delays and pauses short on stop
  std::vector<Route> routes;
  std::vector<RecordedRequest> recorded;
  std::set<int> open_fds;
  std::vector<std::thread> workers;
  std::size_t accepted = 0;
  std::size_t hung_up = 0;

  // True when the client closed its side of the connection.
  static bool peer_gone(int fd) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
    char c;
    return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  }

  // Waits for d unless the server stops or the client hangs up; false in either case.
  bool pause_for(int fd, std::chrono::milliseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    for (;;) {
      if (stopping || peer_gone(fd)) return false;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return true;
      pollfd p{fd, POLLRDHUP, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 20)));
    }
  }

  void note_hangup() {
    std::lock_guard l(lock);
    ++hung_up;
    wake.notify_all();
  }

  // Waits for d unless the server stops first; false when stopping.
  bool sleep(std::chrono::milliseconds d) {
    if (d.count() <= 0) return !stopping;
    std::unique_lock l(lock);
    wake.wait_for(l, d, [&] { return stopping.load(); });
    return !stopping;
  }

  bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads the request head and body; false when the peer went away or sent nonsense.
  bool read_request(int fd, RecordedRequest& req) {
    std::string data;
    char buf[8192];
    size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      if (data.size() > (1u << 20)) return false;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      data.append(buf, static_cast<size_t>(n));
    }
    std::string head = data.substr(0, head_end);
    std::string rest = data.substr(head_end + 4);
    size_t line_end = head.find("\r\n");
    std::string request_line = head.substr(0, line_end);
    size_t sp1 = request_line.find(' ');
    size_t sp2 = request_line.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) return false;
    req.method = request_line.substr(0, sp1);
    req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    req.query = q == std::string::npos ? "" : req.target.substr(q + 1);
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) req.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
      pos = e + 2;
    }
    auto more = [&]() {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      rest.append(buf, static_cast<size_t>(n));
      return true;
    };
    if (auto expect = req.header("Expect"); expect && iequals(*expect, "100-continue")) {
      send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    }
    if (auto te = req.header("Transfer-Encoding"); te && iequals(*te, "chunked")) {
      for (;;) {
        size_t e;
        while ((e = rest.find("\r\n")) == std::string::npos) {
          if (!more()) return false;
        }
        size_t size = std::stoul(rest.substr(0, e), nullptr, 16);
        rest.erase(0, e + 2);
        while (rest.size() < size + 2) {
          if (!more()) return false;
        }
        req.body += rest.substr(0, size);
        rest.erase(0, size + 2);
        if (size == 0) break;
      }
    } else if (auto cl = req.header("Content-Length")) {
      size_t size = std::stoul(*cl);
      while (rest.size() < size) {
        if (!more()) return false;
      }
      req.body = rest.substr(0, size);
    }
    return true;
  }

  Reply answer(const RecordedRequest& req) {
    Handler handler;
    {
      std::lock_guard l(lock);
      for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
        bool method_ok = it->method == "*" || it->method == req.method;
        bool path_ok = !it->path.empty() && it->path.back() == '*'
                           ? req.path.compare(0, it->path.size() - 1, it->path, 0, it->path.size() - 1) == 0
                           : req.path == it->path;
        if (method_ok && path_ok) {
          handler = it->handler;
          break;
        }
      }
    }
    if (!handler) return Reply::text("no route for " + req.method + " " + req.path, 404);
    try {
      return handler(req);
    } catch (const std::exception& e) {
      return Reply::text(std::string("handler failed: ") + e.what(), 500);
    }
  }

  void serve(int fd) {
    RecordedRequest req;
    if (read_request(fd, req)) {
      {
        std::lock_guard l(lock);
        recorded.push_back(req);
      }
      Reply reply = answer(req);
      if (sleep(reply.delay)) write_reply(fd, reply, req.method == "HEAD");
    }
    std::lock_guard l(lock);
    open_fds.erase(fd);
    ::close(fd);
  }

  void write_reply(int fd, const Reply& reply, bool head_only) {
    if (reply.failure == Reply::Failure::reset) {
      linger lg{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      return;
    }
    if (reply.failure == Reply::Failure::close) return;
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
    bool has_length = false;
    for (const auto& [n, v] : reply.headers) {
      out += n + ": " + v + "\r\n";
      if (iequals(n, "Content-Length")) has_length = true;
    }
    bool chunked = !reply.chunks.empty() || static_cast<bool>(reply.source);
    if (chunked) {
      out += "Transfer-Encoding: chunked\r\n";
    } else if (!has_length) {
      out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    }
    out += "Connection: close\r\n\r\n";
    if (!chunked) {
      if (!head_only) out += reply.body;
      send_all(fd, out);
      return;
    }
    if (!send_all(fd, out)) return;
    auto write_piece = [&](const std::string& piece) {
      if (piece.empty()) return true;
      char size[32];
      snprintf(size, sizeof size, "%zx\r\n", piece.size());
      return send_all(fd, std::string(size) + piece + "\r\n");
    };
    for (size_t i = 0;; ++i) {
      std::optional<std::string> piece;
      if (reply.source) {
        piece = reply.source();
      } else if (i < reply.chunks.size()) {
        piece = reply.chunks[i];
      }
      if (!piece) break;
      if (i > 0 && reply.pause.count() > 0 && !pause_for(fd, reply.pause)) {
        if (!stopping) note_hangup();
        return;
      }
      if (i > 0 && peer_gone(fd)) {
        note_hangup();
        return;
      }
      if (!write_piece(*piece)) {
        note_hangup();
        return;
      }
    }
    if (reply.end == Reply::Failure::reset) {
      linger lg{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      return;
    }
    if (reply.end == Reply::Failure::close) return;
    send_all(fd, "0\r\n\r\n");
  }

  void accept_loop() {
    while (!stopping) {
      pollfd p{listen_fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept(listen_fd, nullptr, nullptr);
      if (fd < 0) continue;
      std::lock_guard l(lock);
      if (stopping) {
        ::close(fd);
        break;
      }
      ++accepted;
      open_fds.insert(fd);
      workers.emplace_back([this, fd] { serve(fd); });
    }
  }
};

FakeHttpServer::FakeHttpServer() : state_(std::make_shared<State>()) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("fake server: socket failed");
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("fake server: cannot listen on 127.0.0.1");
  }
  state_->listen_fd = fd;
  state_->port = ntohs(addr.sin_port);
  state_->acceptor = std::thread([s = state_.get()] { s->accept_loop(); });
}

FakeHttpServer::~FakeHttpServer() { stop(); }

void FakeHttpServer::stop() {
  State& s = *state_;
  if (s.stopping.exchange(true)) return;
  s.wake.notify_all();
  if (s.acceptor.joinable()) s.acceptor.join();
  ::close(s.listen_fd);
  std::vector<std::thread> workers;
  {
    std::lock_guard l(s.lock);
    for (int fd : s.open_fds) ::shutdown(fd, SHUT_RDWR);
    workers.swap(s.workers);
  }
  s.wake.notify_all();
  for (auto& t : workers) t.join();
}

int FakeHttpServer::port() const { return state_->port; }

std::string FakeHttpServer::base_url() const { return "http://127.0.0.1:" + std::to_string(state_->port); }

std::string FakeHttpServer::url(std::string_view target) const { return base_url() + std::string(target); }

void FakeHttpServer::route(std::string method, std::string path, Reply reply) {
  route(std::move(method), std::move(path), Handler([reply](const RecordedRequest&) { return reply; }));
}

void FakeHttpServer::route(std::string method, std::string path, Handler handler) {
  std::lock_guard l(state_->lock);
  state_->routes.push_back({std::move(method), std::move(path), std::move(handler)});
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard l(state_->lock);
  return state_->recorded;
}

std::size_t FakeHttpServer::request_count() const {
  std::lock_guard l(state_->lock);
  return state_->recorded.size();
}

RecordedRequest FakeHttpServer::last_request() const {
  std::lock_guard l(state_->lock);
  if (state_->recorded.empty()) throw std::logic_error("fake server: no request recorded");
  return state_->recorded.back();
}

std::size_t FakeHttpServer::connection_count() const {
  std::lock_guard l(state_->lock);
  return state_->accepted;
}

std::size_t FakeHttpServer::hangups() const {
  std::lock_guard l(state_->lock);
  return state_->hung_up;
}

bool FakeHttpServer::wait_hangups(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock l(state_->lock);
  return state_->wake.wait_for(l, limit, [&] { return state_->hung_up >= n; });
}

void FakeHttpServer::clear_requests() {
  std::lock_guard l(state_->lock);
  state_->recorded.clear();
}

}  // namespace qvtest
