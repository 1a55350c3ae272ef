#include "app/netguard/hosts.hpp"

#include <arpa/inet.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "app/security/local_security.hpp"
#include "app/netguard/state.hpp"

namespace app::netguard {
namespace {

// Names under these suffixes live on the local network (the last is the tailnet's DNS domain).
constexpr std::array<std::string_view, 5> LOCAL_SUFFIXES = {".local", ".lan", ".home.arpa",
                                                            ".internal", ".ts.net"};

bool is_space(unsigned char c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f);
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool is_scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

bool in_v4(const Address& a, std::uint8_t b0, std::uint8_t b1, int prefix) {
  std::uint32_t addr = (std::uint32_t(a.bytes[0]) << 24) | (std::uint32_t(a.bytes[1]) << 16) |
                       (std::uint32_t(a.bytes[2]) << 8) | a.bytes[3];
  std::uint32_t net = (std::uint32_t(b0) << 24) | (std::uint32_t(b1) << 16);
  std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t(0) << (32 - prefix);
  return (addr & mask) == (net & mask);
}

// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as its IPv4 address.
std::optional<Address> unmapped(const Address& a) {
  if (!a.v6) return std::nullopt;
  for (int i = 0; i < 10; ++i) {
    if (a.bytes[i] != 0) return std::nullopt;
  }
  if (a.bytes[10] != 0xff || a.bytes[11] != 0xff) return std::nullopt;
  Address v4;
  std::memcpy(v4.bytes.data(), a.bytes.data() + 12, 4);
  return v4;
}

bool is_unspecified(const Address& a) {
  int n = a.v6 ? 16 : 4;
  for (int i = 0; i < n; ++i) {
    if (a.bytes[i] != 0) return false;
  }
  return true;
}

bool is_local_address(const Address& a) {
  if (!a.v6) {
    return in_v4(a, 10, 0, 8) || in_v4(a, 172, 16, 12) || in_v4(a, 192, 168, 16) ||
           in_v4(a, 169, 254, 16) || in_v4(a, 100, 64, 10) || in_v4(a, 127, 0, 8);
  }
  if (auto v4 = unmapped(a)) return is_local_address(*v4);
  if ((a.bytes[0] & 0xfe) == 0xfc) return true;                          // fc00::/7
  if (a.bytes[0] == 0xfe && (a.bytes[1] & 0xc0) == 0x80) return true;    // fe80::/10
  return false;
}

}  // namespace

std::string norm(std::string_view host) {
  std::string s;
  s.reserve(host.size());
  for (char c : host) {
    if (static_cast<unsigned char>(c) < 0x80) s.push_back(c);
  }
  size_t b = 0, e = s.size();
  while (b < e && is_space(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && is_space(static_cast<unsigned char>(s[e - 1]))) --e;
  s = s.substr(b, e - b);
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  b = 0;
  e = s.size();
  while (b < e && (s[b] == '[' || s[b] == ']')) ++b;
  while (e > b && (s[e - 1] == '[' || s[e - 1] == ']')) --e;
  s = s.substr(b, e - b);
  if (auto pct = s.find('%'); pct != std::string::npos) s.resize(pct);
  while (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

std::optional<std::string> url_host(std::string_view input) {
  // Control characters and spaces around the URL, and tabs and line breaks inside it, are not
  // part of it.
  std::string url;
  for (char c : input) {
    if (c != '\t' && c != '\r' && c != '\n') url.push_back(c);
  }
  size_t b = 0, e = url.size();
  while (b < e && static_cast<unsigned char>(url[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(url[e - 1]) <= 0x20) --e;
  std::string_view rest(url.data() + b, e - b);

  if (auto colon = rest.find(':'); colon != std::string_view::npos && colon > 0 &&
                                   std::isalpha(static_cast<unsigned char>(rest[0]))) {
    bool scheme = true;
    for (size_t i = 0; i < colon; ++i) scheme = scheme && is_scheme_char(rest[i]);
    if (scheme) rest.remove_prefix(colon + 1);
  }
  if (rest.substr(0, 2) != "//") return std::string();
  rest.remove_prefix(2);
  std::string_view netloc = rest.substr(0, rest.find_first_of("/?#"));
  bool open = netloc.find('[') != std::string_view::npos;
  bool close = netloc.find(']') != std::string_view::npos;
  if (open != close) return std::nullopt;
  std::string_view hostinfo = netloc;
  if (auto at = hostinfo.rfind('@'); at != std::string_view::npos) hostinfo.remove_prefix(at + 1);
  std::string host;
  if (auto br = hostinfo.find('['); br != std::string_view::npos) {
    std::string_view bracketed = hostinfo.substr(br + 1);
    host = std::string(bracketed.substr(0, bracketed.find(']')));
  } else {
    host = std::string(hostinfo.substr(0, hostinfo.find(':')));
  }
  if (open) {
    // The bracketed host of the whole authority must be an IPv6 address.
    std::string_view whole = netloc.substr(netloc.find('[') + 1);
    whole = whole.substr(0, whole.find(']'));
    auto a = parse_ip(whole);
    if (!a || !a->v6) return std::nullopt;
  }
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return host;
}

std::vector<std::string> env_hosts() {
  std::vector<std::string> out;
  for (const char* name : {"QV_SERVER_URL", "QV_HOSTED_URL"}) {
    auto host = url_host(env(name));
    // A malformed value adds nothing rather than breaking every lookup while it stands.
    if (!host) continue;
    std::string h = norm(*host);
    if (!h.empty()) out.push_back(h);
  }
  return out;
}

std::vector<std::string> hosts_of(const Service& service) {
  std::vector<std::string> out = service.hosts;
  if (service.id != "quorvella") return out;
  for (const auto& h : env_hosts()) {
    bool own = false;
    for (const auto& o : service.hosts) own = own || o == h;
    if (!own) out.push_back(h);
  }
  return out;
}

bool matches(std::string_view host, std::string_view suffix) {
  if (host == suffix) return true;
  return host.size() > suffix.size() && ends_with(host, suffix) &&
         host[host.size() - suffix.size() - 1] == '.';
}

const Service* service_for_host(std::string_view host) {
  std::string h = norm(host);
  if (h.empty()) return nullptr;
  const Service* best = nullptr;
  long best_len = -1;
  for (const auto& service : SERVICES()) {
    for (const auto& suffix : hosts_of(service)) {
      if (matches(h, suffix) && static_cast<long>(suffix.size()) > best_len) {
        best = &service;
        best_len = static_cast<long>(suffix.size());
      }
    }
  }
  return best;
}

std::optional<Address> parse_ip(std::string_view host) {
  std::string text(host.substr(0, host.find('%')));
  Address a;
  if (inet_pton(AF_INET, text.c_str(), a.bytes.data()) == 1) return a;
  a.v6 = true;
  if (inet_pton(AF_INET6, text.c_str(), a.bytes.data()) == 1) return a;
  return std::nullopt;
}

bool is_loopback(std::string_view host) {
  std::string h = norm(host);
  if (h.empty() || ends_with(h, ".localhost")) return true;
  // "localhost" and the loopback addresses (mapped ones included): the same test the local API's
  // Host guard applies, so both sides agree on what this machine is.
  if (app::local_security::is_loopback(h)) return true;
  auto a = parse_ip(h);
  return a && is_unspecified(*a);
}

bool is_local_ai_host(std::string_view host) {
  std::string h = norm(host);
  if (is_loopback(h)) return true;
  if (auto a = parse_ip(h)) return is_local_address(*a);
  if (h.find('.') == std::string::npos) return true;
  for (auto suffix : LOCAL_SUFFIXES) {
    if (ends_with(h, suffix)) return true;
  }
  return false;
}

std::set<std::string> local_ai_hosts_from(const nlohmann::ordered_json* settings) {
  std::vector<std::string> candidates = {env("OLLAMA_URL"), env("LMSTUDIO_URL")};
  if (settings && settings->is_object()) {
    for (const char* key : {"ollamaUrl", "lmstudioUrl"}) {
      auto it = settings->find(key);
      candidates.push_back(it != settings->end() && it->is_string() ? it->get<std::string>() : "");
    }
  }
  std::set<std::string> out;
  for (const auto& url : candidates) {
    auto host = url_host(url);
    if (!host) continue;
    std::string h = norm(*host);
    if (!h.empty() && is_local_ai_host(h) && service_for_host(h) == nullptr) out.insert(h);
  }
  return out;
}

std::set<std::string> read_local_ai_hosts() {
  std::optional<nlohmann::ordered_json> settings;
  try {
    settings = read_settings_document();
  } catch (...) {
    // Unreadable settings leave only the environment's model servers.
  }
  return local_ai_hosts_from(settings ? &*settings : nullptr);
}

std::set<std::string> local_ai_hosts() { return current().local; }

}  // namespace app::netguard
