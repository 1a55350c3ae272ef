#include "support/served_app.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "app/security/desktop_security.hpp"
#include "app/limits/identity.hpp"
#include "app/limits/request_limits.hpp"

namespace qvtest {

namespace ds = app::desktop_security;

std::string HttpReply::detail() const {
  if (!body.is_object() || !body.contains("detail")) return "";
  return body["detail"].is_string() ? body["detail"].get<std::string>() : body["detail"].dump();
}

GuardedApp::GuardedApp(std::string secret, const std::function<void(app::web::App&)>& mount,
                       app::web::ServerOptions opts)
    : secret_(std::move(secret)) {
  ds::detail::reset();
  const auto cred = write_dev_credential(dir_.path(), secret_);
  ::setenv("QV_DEV_CREDENTIAL_FILE", cred.c_str(), 1);
  app::limits::identity::set_ephemeral_for_tests(false);
  app::limits::request_limits::install(app_);
  app_.add_layer(ds::DesktopSecurityMiddleware{});
  ds::install_head_check(app_);
  mount(app_);
  server_ = std::make_unique<app::web::Server>(app_, opts);
  server_->start();
  ::setenv("QV_PORT", std::to_string(server_->port()).c_str(), 1);
}

GuardedApp::~GuardedApp() {
  server_->stop();
  ds::detail::reset();
  app::limits::identity::set_ephemeral_for_tests(std::nullopt);
}

namespace {

// The body of an answer in chunked transfer coding, joined.
std::string dechunk(const std::string& payload) {
  std::string plain;
  std::size_t p = 0;
  while (p < payload.size()) {
    auto eol = payload.find("\r\n", p);
    auto len = std::stoul(payload.substr(p, eol - p), nullptr, 16);
    if (!len) break;
    plain += payload.substr(eol + 2, len);
    p = eol + 2 + len + 2;
  }
  return plain;
}

}  // namespace

HttpReply GuardedApp::call(const HttpRequest& rq) const {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    throw std::runtime_error("connect");
  }
  // A refused upload is answered before its body is read: sending then stops, reading goes on.
  timeval tv{rq.timeout_seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string head = rq.method + " " + rq.path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) +
                     "\r\nConnection: close\r\n";
  if (rq.with_secret) head += std::string(ds::SECRET_HEADER) + ": " + secret_ + "\r\n";
  if (!rq.content_type.empty()) head += "Content-Type: " + rq.content_type + "\r\n";
  head += "Content-Length: " + std::to_string(rq.body.size()) + "\r\n";
  for (const auto& h : rq.headers) head += h + "\r\n";
  head += "\r\n";
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  if (!rq.body.empty()) ::send(fd, rq.body.data(), rq.body.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[8192];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  HttpReply r;
  if (out.size() < 12) return r;
  r.status = std::stoi(out.substr(9, 3));
  const auto at = out.find("\r\n\r\n");
  std::string payload = at == std::string::npos ? "" : out.substr(at + 4);
  const auto chunked = out.find("chunked");
  if (chunked != std::string::npos && chunked < at) payload = dechunk(payload);
  r.body = nlohmann::ordered_json::parse(payload, nullptr, false);
  return r;
}

}  // namespace qvtest
