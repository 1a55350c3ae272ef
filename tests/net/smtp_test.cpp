#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "app/net/hooks.hpp"
#include "app/net/smtp.hpp"

namespace {

std::string unbase64(const std::string& text) {
  std::string clean;
  for (char c : text) {
    if (c != '\r' && c != '\n') clean.push_back(c);
  }
  std::string out(clean.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
  out.resize(static_cast<size_t>(n) - std::count(clean.end() - std::min<size_t>(2, clean.size()), clean.end(), '='));
  return out;
}

TEST(SmtpMessageTest, BuildsAPlainUtf8Mail) {
  app::net::MailMessage m;
  m.from = "Portfolio <me@example.test>";
  m.to = {"a@example.test", "B <b@example.test>"};
  m.subject = "Dividend received: 12,50 \xE2\x82\xAC";
  m.text = "Line one\nLine two \xE2\x82\xAC\n";
  m.headers = {{"Reply-To", "me@example.test"}};
  std::string msg = app::net::build_message(m, "Mon, 01 Jan 2024 00:00:00 +0000", "<id@example.test>");

  size_t split = msg.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos);
  std::string head = msg.substr(0, split + 2);
  EXPECT_NE(head.find("From: Portfolio <me@example.test>\r\n"), std::string::npos);
  EXPECT_NE(head.find("To: a@example.test, B <b@example.test>\r\n"), std::string::npos);
  EXPECT_NE(head.find("Subject: =?utf-8?b?"), std::string::npos);
  EXPECT_NE(head.find("Date: Mon, 01 Jan 2024 00:00:00 +0000\r\n"), std::string::npos);
  EXPECT_NE(head.find("Message-ID: <id@example.test>\r\n"), std::string::npos);
  EXPECT_NE(head.find("Reply-To: me@example.test\r\n"), std::string::npos);
  EXPECT_NE(head.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
  EXPECT_EQ(unbase64(msg.substr(split + 4)), m.text);
  for (size_t pos = 0, e; (e = msg.find("\r\n", pos)) != std::string::npos; pos = e + 2) {
    EXPECT_LE(e - pos, 78u);
  }
  // The random id sits at the sender's domain.
  std::string generated = app::net::build_message(m);
  EXPECT_NE(generated.find("@example.test>\r\n"), std::string::npos);
}

TEST(SmtpMessageTest, RefusesHeaderInjectionAndBadAddresses) {
  struct Case {
    std::string from, to, subject;
    std::pair<std::string, std::string> extra;
  } cases[] = {
      {"me@example.test", "a@example.test", "Hi\r\nBcc: victim@example.test", {}},
      {"me@example.test", "a@example.test", "Hi\nX: y", {}},
      {"me@example.test", "a@example.test", "ok", {"X-Note", "a\rb"}},
      {"me@example.test", "a@example.test", "ok", {"Bad Name", "v"}},
      {"me@example.test\r\nBcc: x@y", "a@example.test", "ok", {}},
      {"me@example.test", "a@example.test>\r\nRCPT TO:<x@y", "ok", {}},
      {"not-an-address", "a@example.test", "ok", {}},
  };
  for (const auto& c : cases) {
    app::net::MailMessage m;
    m.from = c.from;
    m.to = {c.to};
    m.subject = c.subject;
    if (!c.extra.first.empty()) m.headers = {c.extra};
    EXPECT_THROW(app::net::build_message(m, "d", "<i@x>"), std::invalid_argument) << c.subject << c.extra.first;
  }
}

// A mail server that never offers STARTTLS: the sender must give up before any login, sender,
// recipient or message is sent in the clear.
class PlainSmtpServer {
 public:
  PlainSmtpServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~PlainSmtpServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::string transcript() {
    thread_.join();
    thread_ = std::thread([] {});
    return transcript_;
  }

 private:
  void serve() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    auto say = [c](const std::string& s) { ::send(c, s.data(), s.size(), MSG_NOSIGNAL); };
    say("220 fake ESMTP\r\n");
    std::string pending;
    char buf[1024];
    for (;;) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      size_t e;
      while ((e = pending.find("\r\n")) != std::string::npos) {
        std::string line = pending.substr(0, e);
        pending.erase(0, e + 2);
        transcript_ += line + "\n";
        if (line.rfind("EHLO", 0) == 0) {
          say("250-fake\r\n250 AUTH PLAIN LOGIN\r\n");
        } else if (line == "QUIT") {
          say("221 bye\r\n");
        } else {
          say("250 ok\r\n");
        }
      }
    }
    ::close(c);
  }
  int fd_;
  int port_;
  std::thread thread_;
  std::string transcript_;
};

TEST(SmtpSendTest, NeverSendsInTheClearWhenStarttlsIsMissing) {
  PlainSmtpServer server;
  const app::net::SmtpSettings s{.host = "127.0.0.1",
                                 .port = server.port(),
                                 .security = app::net::SmtpSecurity::starttls,
                                 .username = "me",
                                 .password = "pw-0123456789",
                                 .timeout = std::chrono::milliseconds(5000)};
  try {
    app::net::send_mail(s, "me@example.test", {"a@example.test"}, "Subject: x\r\n\r\nbody\r\n");
    FAIL() << "sent without TLS";
  } catch (const app::net::MailError& e) {
    EXPECT_EQ(std::string(e.what()).find("pw-0123456789"), std::string::npos);
  }
  std::string t = server.transcript();
  EXPECT_NE(t.find("EHLO"), std::string::npos) << t;
  for (const char* verb : {"AUTH", "MAIL FROM", "RCPT", "DATA"}) EXPECT_EQ(t.find(verb), std::string::npos) << t;
}

TEST(SmtpSendTest, RefusedMailHostIsNotContacted) {
  struct Refuse : app::net::Guard {
    void check_host(const app::net::Destination& d) override { throw app::net::Refusal("Blocked: " + d.host); }
  };
  app::net::ScopedGuard guard(std::make_shared<Refuse>());
  int resolved = 0;
  app::net::ScopedResolver resolver([&](const std::string&, int) {
    ++resolved;
    return std::vector<std::string>{"127.0.0.1"};
  });
  app::net::SmtpSettings s;
  s.host = "mail.example.test";
  s.security = app::net::SmtpSecurity::ssl;
  try {
    app::net::send_mail(s, "me@example.test", {"a@example.test"}, "x");
    FAIL();
  } catch (const app::net::Unreachable& e) {
    EXPECT_TRUE(e.refused());
    EXPECT_STREQ(e.what(), "Blocked: mail.example.test");
  }
  EXPECT_EQ(resolved, 0);
}

}  // namespace
