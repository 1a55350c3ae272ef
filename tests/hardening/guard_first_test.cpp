// The launch guard decides on the request head: a foreign or untrusted upload is answered without
// its body being read and without taking one of the two upload slots, so stalled strangers cannot
// lock the owner out; a stalled transfer of the owner gives its slot back at the read timeout.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "app/security/desktop_security.hpp"
#include "app/limits/request_limits.hpp"
#include "app/web/server.hpp"
#include "support/served_app.hpp"
#include "support/test_support.hpp"

namespace ds = app::desktop_security;
namespace rlim = app::limits::request_limits;
using app::web::Request;
using app::web::Response;

namespace {

const std::string SECRET(48, 'k');

template <class Pred>
void wait_until(Pred pred) {
  while (!pred()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

class Conn {
 public:
  explicit Conn(unsigned short port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect failed");
    timeval tv{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Conn() { ::close(fd_); }
  void send(const std::string& s) { ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
  std::string read_until(const std::string& until) {
    std::string out;
    char buf[4096];
    while (out.find(until) == std::string::npos) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
};

// The desktop's guard, request limits and an upload route, served; QV_PORT names the bound port.
struct GuardedUploads {
  qvtest::GuardedApp served;
  app::web::Server* server;
  std::string host;

  explicit GuardedUploads(app::web::ServerOptions opts = {})
      : served(SECRET,
               [](app::web::App& a) {
                 a.post("/api/sources/upload", [](Request& r) { return Response::json({{"bytes", r.body.size()}}); })
                     .slow = true;
               },
               opts),
        server(&served.server()),
        host("127.0.0.1:" + std::to_string(server->port())) {}

  std::string upload_head(const std::string& host_value, std::size_t length, bool secret) const {
    return "POST /api/sources/upload HTTP/1.1\r\nHost: " + host_value +
           "\r\nContent-Type: application/octet-stream\r\nExpect: 100-continue\r\nContent-Length: " +
           std::to_string(length) + "\r\n" + (secret ? std::string(ds::SECRET_HEADER) + ": " + SECRET + "\r\n" : "") +
           "\r\n";
  }
  // A whole upload by the owner: the status line of the answer.
  std::string owner_upload(std::size_t length) const {
    Conn c(server->port());
    std::string head = upload_head(host, length, true);
    head.replace(head.find("Expect: 100-continue\r\n"), 22, "");
    c.send(head + std::string(length, 'u'));
    std::string answer = c.read_until("}");
    return answer.substr(0, answer.find("\r\n"));
  }
};

}  // namespace

TEST(GuardFirst, StalledStrangersTakeNoUploadSlotAndNoBodyIsRead) {
  app::web::ServerOptions opts;
  opts.read_seconds = 5;
  GuardedUploads g(opts);
  struct Case {
    std::string host;
    std::string status;
    std::string detail;
  };
  const Case cases[] = {
      {"evil.example", "HTTP/1.1 403", R"({"detail":"Invalid desktop origin."})"},
      {"evil.example", "HTTP/1.1 403", R"({"detail":"Invalid desktop origin."})"},
      {g.host, "HTTP/1.1 401", R"({"detail":"Desktop app authentication required."})"},
      {g.host, "HTTP/1.1 401", R"({"detail":"Desktop app authentication required."})"},
  };
  // Each announces a 32 MB upload, sends nothing more and keeps its connection open.
  std::vector<std::unique_ptr<Conn>> stalled;
  for (const auto& c : cases) {
    stalled.push_back(std::make_unique<Conn>(g.server->port()));
    stalled.back()->send(g.upload_head(c.host, 32u << 20, false));
    std::string answer = stalled.back()->read_until("}");
    EXPECT_EQ(answer.rfind(c.status, 0), 0u) << answer;
    EXPECT_NE(answer.find(c.detail), std::string::npos) << answer;
    EXPECT_EQ(answer.find("100 Continue"), std::string::npos) << answer;
  }
  EXPECT_EQ(rlim::uploads_in_progress(), 0);
  EXPECT_EQ(g.server->buffered_body_bytes(), 0u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(g.owner_upload(1000), "HTTP/1.1 200 OK");
}

TEST(GuardFirst, StalledOwnerUploadGivesItsSlotBackAtTheReadTimeout) {
  app::web::ServerOptions opts;
  opts.read_seconds = 1;
  GuardedUploads g(opts);
  Conn a(g.server->port()), b(g.server->port());
  a.send(g.upload_head(g.host, 1000, true));
  b.send(g.upload_head(g.host, 1000, true));
  EXPECT_NE(a.read_until("100 Continue").find("100 Continue"), std::string::npos);
  EXPECT_NE(b.read_until("100 Continue").find("100 Continue"), std::string::npos);
  a.send(std::string(10, 'u'));
  EXPECT_EQ(rlim::uploads_in_progress(), 2);
  EXPECT_EQ(g.owner_upload(100), "HTTP/1.1 503 Service Unavailable");
  wait_until([] { return rlim::uploads_in_progress() == 0; });
  wait_until([&] { return g.server->buffered_body_bytes() == 0; });
  EXPECT_EQ(g.owner_upload(100), "HTTP/1.1 200 OK");
}
