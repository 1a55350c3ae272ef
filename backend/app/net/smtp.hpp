#pragma once
// Outgoing mail through libcurl: implicit TLS (smtps://) or STARTTLS that must succeed, optional
// login, certificate and host-name checks always on, and the same guards as every HTTP request
// (the mail server's name is checked, resolved by us and pinned). `build_message` writes the
// RFC 5322 text of a plain UTF-8 mail, refusing header values that would inject header lines.
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/net/client.hpp"

namespace app::net {

enum class SmtpSecurity {
  ssl,       // implicit TLS from the first byte (smtps://, usually port 465)
  starttls,  // plain connect, then STARTTLS, which must succeed (usually port 587)
};

struct SmtpSettings {
  std::string host;
  int port = 0;                      // 0: 465 for ssl, 587 for starttls
  SmtpSecurity security = SmtpSecurity::starttls;
  std::string username;              // no login when empty
  std::string password;
  std::chrono::milliseconds timeout{30'000};
};

// The server refused the login, a sender or recipient, or the message, or would not speak TLS.
class MailError : public NetError {
 public:
  using NetError::NetError;
};

// Sends message bytes (CRLF line ends) from `from` to every address of `to`. Throws Unreachable,
// Timeout or MailError; the password never appears in an error text.
void send_mail(const SmtpSettings& settings, const std::string& from, const std::vector<std::string>& to,
               const std::string& message);

struct MailMessage {
  std::string from;                  // "Name <addr@host>" or "addr@host"
  std::vector<std::string> to;
  std::string subject;
  std::string text;                  // UTF-8 body
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers (Reply-To, ...)
};

// RFC 5322 text: From, To, Subject (RFC 2047 encoded when not ASCII), Date, Message-ID,
// MIME-Version, a UTF-8 text/plain body in base64. Throws std::invalid_argument for a header name
// or value with a line break or control character. `date` is the Date header value (now when
// absent); `message_id` likewise (random at the sender's domain when absent).
std::string build_message(const MailMessage& message, std::optional<std::string> date = std::nullopt,
                          std::optional<std::string> message_id = std::nullopt);

// The bare address of "Name <addr@host>" or "addr@host"; throws std::invalid_argument.
std::string mail_address(const std::string& text);

}  // namespace app::net
