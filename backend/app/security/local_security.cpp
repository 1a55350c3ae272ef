#include "app/security/local_security.hpp"

#include <cctype>
#include <cstdlib>
#include <map>
#include <set>

#include "app/compat/text.hpp"
#include "app/security/ipaddr.hpp"

namespace app::local_security {

namespace {

struct BadUrl {};

std::string lower_ascii(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}


std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

struct Split {
  std::string scheme;
  std::string netloc;
  std::string path;
  std::optional<std::string> hostname;  // lower-cased, brackets removed
  std::optional<std::string> port_text;  // what follows ":" (empty becomes none)
  std::optional<std::string> username;
  std::optional<std::string> password;
};

// A bracketed host must be an IPv6 literal (or an IPvFuture form "v<hex>.<...>").
void check_bracketed(const std::string& host) {
  if (!host.empty() && host[0] == 'v') {
    std::size_t i = 1;
    while (i < host.size() && std::isxdigit(static_cast<unsigned char>(host[i]))) ++i;
    if (i == 1 || i >= host.size() || host[i] != '.' || i + 1 >= host.size()) throw BadUrl{};
    return;
  }
  auto a = app::ipaddr::parse(host);
  if (!a || !a->v6) throw BadUrl{};
}

// RFC 3986 splitting as the standard URL splitter does it.
Split split_url(std::string url) {
  std::string cleaned;
  for (char c : url)
    if (c != '\t' && c != '\r' && c != '\n') cleaned += c;
  url = cleaned;
  std::size_t lead = 0;
  while (lead < url.size() && static_cast<unsigned char>(url[lead]) <= 0x20) ++lead;
  url.erase(0, lead);
  Split s;
  auto colon = url.find(':');
  if (colon != std::string::npos && colon > 0 && is_ascii_alpha(url[0])) {
    bool ok = true;
    for (std::size_t i = 0; i < colon; ++i) {
      char c = url[i];
      if (!(is_ascii_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) ok = false;
    }
    if (ok) {
      s.scheme = lower_ascii(url.substr(0, colon));
      url = url.substr(colon + 1);
    }
  }
  if (url.rfind("//", 0) == 0) {
    auto end = url.find_first_of("/?#", 2);
    if (end == std::string::npos) end = url.size();
    s.netloc = url.substr(2, end - 2);
    url = url.substr(end);
    bool open = s.netloc.find('[') != std::string::npos, close = s.netloc.find(']') != std::string::npos;
    if (open != close) throw BadUrl{};
    if (open && close) {
      auto after = s.netloc.substr(s.netloc.find('[') + 1);
      check_bracketed(after.substr(0, after.find(']')));
    }
  }
  auto end = url.find_first_of("?#");
  s.path = url.substr(0, end);

  auto at = s.netloc.rfind('@');
  std::string hostinfo = at == std::string::npos ? s.netloc : s.netloc.substr(at + 1);
  if (at != std::string::npos) {
    std::string userinfo = s.netloc.substr(0, at);
    auto c = userinfo.find(':');
    s.username = userinfo.substr(0, c);
    if (c != std::string::npos) s.password = userinfo.substr(c + 1);
  }
  std::string host, port;
  auto br = hostinfo.find('[');
  if (br != std::string::npos) {
    auto rest = hostinfo.substr(br + 1);
    auto close = rest.find(']');
    host = rest.substr(0, close);
    std::string after = close == std::string::npos ? "" : rest.substr(close + 1);
    auto c = after.find(':');
    port = c == std::string::npos ? "" : after.substr(c + 1);
  } else {
    auto c = hostinfo.find(':');
    host = hostinfo.substr(0, c);
    port = c == std::string::npos ? "" : hostinfo.substr(c + 1);
  }
  if (!host.empty()) s.hostname = lower_ascii(host);
  if (!port.empty()) s.port_text = port;
  return s;
}

void check_port(const Split& s) {
  if (!s.port_text) return;
  long value = 0;
  for (char c : *s.port_text) {
    if (c < '0' || c > '9') throw BadUrl{};
    value = value * 10 + (c - '0');
    if (value > 65535) throw BadUrl{};  // leading zeros are fine, the number is what counts
  }
}

}  // namespace

bool is_loopback(std::string_view host) {
  if (host == "localhost") return true;
  auto a = app::ipaddr::parse(host);
  if (!a) return false;
  if (a->is_v4_mapped()) return a->embedded_v4().is_loopback();
  return a->is_loopback();
}

bool allowed(const Scope& scope) {
  std::map<std::string, std::string> headers;
  for (const auto& [name, value] : scope.headers) headers[lower_ascii(name)] = compat::text::decode_latin1(value);
  std::string authority = headers.count("host") ? headers["host"] : "";
  Split target;
  std::string configured;
  try {
    target = split_url(scope.scheme + "://" + authority);
    check_port(target);
    configured = env("APP_BASE_URL");
    while (!configured.empty() && configured.back() == '/') configured.pop_back();
    Split canonical = split_url(configured);
    bool valid_host = is_loopback(target.hostname.value_or(""));
    if (!valid_host) valid_host = !configured.empty() && target.netloc == canonical.netloc;
    if (!valid_host || (target.username && !target.username->empty()) ||
        (target.password && !target.password->empty()) || !target.path.empty())
      return false;
  } catch (const BadUrl&) {
    return false;
  } catch (const std::exception&) {
    return false;
  }
  auto origin = headers.find("origin");
  if (origin == headers.end()) return true;
  std::set<std::string> allowed_origins;
  allowed_origins.insert(target.scheme + "://" + target.netloc);
  std::string list = env("CORS_ORIGINS");
  std::size_t start = 0;
  while (start <= list.size()) {
    auto comma = list.find(',', start);
    std::string entry = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    auto b = entry.find_first_not_of(" \t\r\n\v\f");
    auto e = entry.find_last_not_of(" \t\r\n\v\f");
    entry = b == std::string::npos ? "" : entry.substr(b, e - b + 1);
    if (!entry.empty() && entry != "*") allowed_origins.insert(entry);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (!configured.empty()) allowed_origins.insert(configured);
  return allowed_origins.count(origin->second) > 0;
}

}  // namespace app::local_security
