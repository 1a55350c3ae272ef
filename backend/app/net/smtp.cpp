#include "app/net/smtp.hpp"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <mutex>

#include "app/net/pinning.hpp"

namespace app::net {
namespace {

std::string base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

void check_header(const std::string& name, const std::string& value) {
  if (name.empty() || name.find_first_of(": \t") != std::string::npos) {
    throw std::invalid_argument("invalid mail header name");
  }
  for (char c : name + value) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) throw std::invalid_argument("line break or control character in mail header");
  }
}

// RFC 2047 encoded words of at most 75 characters, never splitting a UTF-8 sequence.
std::string encode_words(const std::string& text) {
  if (is_ascii(text)) return text;
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t len = std::min<size_t>(45, text.size() - pos);
    while (pos + len < text.size() && (static_cast<unsigned char>(text[pos + len]) & 0xC0) == 0x80) --len;
    if (!out.empty()) out += "\r\n ";
    out += "=?utf-8?b?" + base64(std::string_view(text).substr(pos, len)) + "?=";
    pos += len;
  }
  return out;
}

struct Upload {
  const std::string* data;
  size_t pos = 0;
};

size_t read_message(char* buffer, size_t size, size_t n, void* userp) {
  auto* up = static_cast<Upload*>(userp);
  size_t len = std::min(size * n, up->data->size() - up->pos);
  std::memcpy(buffer, up->data->data() + up->pos, len);
  up->pos += len;
  return len;
}

std::string now_rfc5322() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return buf;
}

}  // namespace

std::string mail_address(const std::string& text) {
  std::string addr = text;
  size_t lt = text.rfind('<');
  if (lt != std::string::npos) {
    size_t gt = text.find('>', lt);
    if (gt == std::string::npos) throw std::invalid_argument("invalid mail address");
    addr = text.substr(lt + 1, gt - lt - 1);
  }
  size_t at = addr.find('@');
  if (addr.empty() || at == std::string::npos || at == 0 || at + 1 == addr.size() ||
      addr.find_first_of("<>\r\n\t ,;\"") != std::string::npos) {
    throw std::invalid_argument("invalid mail address");
  }
  return addr;
}

std::string build_message(const MailMessage& message, std::optional<std::string> date,
                          std::optional<std::string> message_id) {
  if (message.to.empty()) throw std::invalid_argument("mail without recipients");
  std::string from_addr = mail_address(message.from);
  for (const auto& t : message.to) mail_address(t);
  if (!message_id) {
    unsigned char rnd[16];
    if (RAND_bytes(rnd, sizeof rnd) != 1) throw std::runtime_error("no random bytes");
    static constexpr char HEX[] = "0123456789abcdef";
    std::string id;
    for (unsigned char b : rnd) {
      id.push_back(HEX[b >> 4]);
      id.push_back(HEX[b & 15]);
    }
    message_id = "<" + id + "@" + from_addr.substr(from_addr.find('@') + 1) + ">";
  }
  std::string to_line;
  for (const auto& t : message.to) to_line += (to_line.empty() ? "" : ", ") + t;

  std::vector<std::pair<std::string, std::string>> headers = {
      {"From", message.from},
      {"To", to_line},
      {"Subject", message.subject},
      {"Date", date ? *date : now_rfc5322()},
      {"Message-ID", *message_id},
  };
  for (const auto& h : message.headers) headers.push_back(h);
  headers.emplace_back("MIME-Version", "1.0");
  headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  headers.emplace_back("Content-Transfer-Encoding", "base64");

  std::string out;
  for (const auto& [name, value] : headers) {
    check_header(name, value);
    out += name + ": " + (name == "Subject" ? encode_words(value) : value) + "\r\n";
  }
  out += "\r\n";
  std::string body = base64(message.text);
  for (size_t i = 0; i < body.size(); i += 76) out += body.substr(i, 76) + "\r\n";
  return out;
}

void send_mail(const SmtpSettings& settings, const std::string& from, const std::vector<std::string>& to,
               const std::string& message) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (to.empty()) throw std::invalid_argument("mail without recipients");
  bool ssl = settings.security == SmtpSecurity::ssl;
  int port = settings.port > 0 ? settings.port : (ssl ? 465 : 587);
  std::string host = settings.host.find(':') != std::string::npos ? "[" + settings.host + "]" : settings.host;
  std::string url = std::string(ssl ? "smtps://" : "smtp://") + host + ":" + std::to_string(port);
  Url parsed = parse_url(url);
  std::vector<std::string> secrets;
  if (!settings.password.empty()) secrets.push_back(settings.password);
  auto fail = [&](const std::string& what) { return detail::scrub("mail to " + url + ": " + what, secrets); };

  std::unique_ptr<CURL, void (*)(CURL*)> easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) throw std::bad_alloc();
  detail::Pinned pinned;
  detail::pin_connection(easy.get(), parsed, false, pinned);

  std::unique_ptr<curl_slist, void (*)(curl_slist*)> rcpt(nullptr, curl_slist_free_all);
  for (const auto& t : to) {
    curl_slist* next = curl_slist_append(rcpt.get(), ("<" + mail_address(t) + ">").c_str());
    rcpt.release();
    rcpt.reset(next);
  }
  std::string mail_from = "<" + mail_address(from) + ">";
  Upload upload{&message};
  char errbuf[CURL_ERROR_SIZE] = {};

  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, parsed.text.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  // Both modes require TLS: STARTTLS that fails or is not offered ends the session.
  curl_easy_setopt(e, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  if (!settings.username.empty()) {
    curl_easy_setopt(e, CURLOPT_USERNAME, settings.username.c_str());
    curl_easy_setopt(e, CURLOPT_PASSWORD, settings.password.c_str());
  }
  curl_easy_setopt(e, CURLOPT_MAIL_FROM, mail_from.c_str());
  curl_easy_setopt(e, CURLOPT_MAIL_RCPT, rcpt.get());
  curl_easy_setopt(e, CURLOPT_READFUNCTION, read_message);
  curl_easy_setopt(e, CURLOPT_READDATA, &upload);
  curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min<long>(settings.timeout.count(), 30'000)));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.timeout.count()));

  CURLcode rc = curl_easy_perform(e);
  if (rc == CURLE_OK) return;
  std::string detail_text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  if (!pinned.refused_address.empty()) throw Unreachable(fail("connection to " + pinned.refused_address + " was not vetted"));
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
      throw Unreachable(fail("unreachable (" + detail_text + ")"));
    case CURLE_OPERATION_TIMEDOUT:
      throw Timeout(fail("timed out (" + detail_text + ")"));
    case CURLE_LOGIN_DENIED:
      throw MailError(fail("login refused"));
    case CURLE_USE_SSL_FAILED:
      throw MailError(fail("the server does not offer TLS"));
    default:
      throw MailError(fail(detail_text));
  }
}

}  // namespace app::net
