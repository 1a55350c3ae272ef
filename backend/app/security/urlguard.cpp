#include "app/security/urlguard.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include "app/net/hooks.hpp"
#include "app/net/url.hpp"

namespace app::security::urlguard {

namespace {

using Clock = std::chrono::steady_clock;

std::mutex exempt_mu;
std::multiset<std::string> exempt;

bool is_exempt(const std::string& address) {
  std::lock_guard lk(exempt_mu);
  return exempt.count(address) > 0;
}

struct Block {
  std::array<unsigned char, 16> net;
  int bits;
};

bool in_block(const unsigned char* a, const unsigned char* net, int bits) {
  int full = bits / 8, rest = bits % 8;
  if (std::memcmp(a, net, full) != 0) return false;
  if (rest == 0) return true;
  unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (a[full] & mask) == (net[full] & mask);
}

bool v4_in(const unsigned char* a, std::initializer_list<std::pair<const char*, int>> blocks) {
  for (auto [text, bits] : blocks) {
    unsigned char net[4];
    inet_pton(AF_INET, text, net);
    if (in_block(a, net, bits)) return true;
  }
  return false;
}

bool v6_in(const unsigned char* a, std::initializer_list<std::pair<const char*, int>> blocks) {
  for (auto [text, bits] : blocks) {
    unsigned char net[16];
    inet_pton(AF_INET6, text, net);
    if (in_block(a, net, bits)) return true;
  }
  return false;
}

std::vector<std::string> v4_categories(const unsigned char* a) {
  std::vector<std::string> out;
  bool priv = v4_in(a, {{"0.0.0.0", 8}, {"10.0.0.0", 8}, {"127.0.0.0", 8}, {"169.254.0.0", 16}, {"172.16.0.0", 12},
                        {"192.0.0.0", 24}, {"192.0.2.0", 24}, {"192.168.0.0", 16}, {"198.18.0.0", 15},
                        {"198.51.100.0", 24}, {"203.0.113.0", 24}, {"240.0.0.0", 4}, {"255.255.255.255", 32}});
  if (v4_in(a, {{"224.0.0.0", 4}})) out.push_back("is_multicast");
  if (v4_in(a, {{"127.0.0.0", 8}})) out.push_back("is_loopback");
  if (priv) out.push_back("is_private");
  if (v4_in(a, {{"169.254.0.0", 16}})) out.push_back("is_link_local");
  if (v4_in(a, {{"240.0.0.0", 4}})) out.push_back("is_reserved");
  if (v4_in(a, {{"0.0.0.0", 32}})) out.push_back("is_unspecified");
  if (priv || v4_in(a, {{"100.64.0.0", 10}})) out.push_back("not globally routable");
  return out;
}

std::vector<std::string> v6_categories(const unsigned char* a) {
  std::vector<std::string> out;
  bool priv = v6_in(a, {{"::1", 128}, {"::", 128}, {"::ffff:0:0", 96}, {"100::", 64}, {"2001::", 23},
                        {"2001:db8::", 32}, {"fc00::", 7}, {"fe80::", 10}});
  if (v6_in(a, {{"ff00::", 8}})) out.push_back("is_multicast");
  if (v6_in(a, {{"::1", 128}})) out.push_back("is_loopback");
  if (priv) out.push_back("is_private");
  if (v6_in(a, {{"fe80::", 10}})) out.push_back("is_link_local");
  if (!v6_in(a, {{"2000::", 3}, {"fc00::", 7}, {"fe80::", 10}, {"fec0::", 10}, {"ff00::", 8}}))
    out.push_back("is_reserved");
  if (v6_in(a, {{"::", 128}})) out.push_back("is_unspecified");
  if (priv) out.push_back("not globally routable");
  return out;
}

std::string join(const std::vector<std::string>& v, const char* sep) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : sep) + s;
  return out;
}

// Canonical text of an address answer (zone index cut off); "" when it is no address.
std::string canonical(const std::string& text) {
  std::string t = text.substr(0, text.find('%'));
  unsigned char buf[16];
  char out[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, t.c_str(), buf) == 1) return inet_ntop(AF_INET, buf, out, sizeof out);
  if (inet_pton(AF_INET6, t.c_str(), buf) == 1) return inet_ntop(AF_INET6, buf, out, sizeof out);
  return "";
}

void reject_unroutable(const std::string& addr, const std::string& url) {
  if (is_exempt(addr)) return;
  unsigned char buf[16];
  char out[INET_ADDRSTRLEN];
  if (inet_pton(AF_INET6, addr.c_str(), buf) == 1) {
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(buf, mapped, 12) == 0) reject_unroutable(inet_ntop(AF_INET, buf + 12, out, sizeof out), url);
  }
  auto names = categories(addr);
  if (!names.empty())
    throw BlockedURL("refusing to fetch " + url + " \xE2\x80\x94 " + addr + " is " + join(names, ", "));
}

struct Split {
  net::Url url;
};

net::Url split(const std::string& url) {
  // The scheme and the credentials are judged before the client's own splitter, which knows more
  // schemes than we allow.
  auto colon = url.find("://");
  std::string scheme = colon == std::string::npos ? "" : url.substr(0, colon);
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") throw BlockedURL("Outbound URL must be HTTP(S), without credentials");
  std::string rest = url.substr(colon + 3);
  std::string netloc = rest.substr(0, rest.find_first_of("/?#"));
  if (netloc.find('@') != std::string::npos || netloc.empty())
    throw BlockedURL("Outbound URL must be HTTP(S), without credentials");
  try {
    net::Url u = net::parse_url(url);
    if (u.host.empty() || u.has_userinfo) throw BlockedURL("Outbound URL must be HTTP(S), without credentials");
    return u;
  } catch (const net::BadUrl&) {
    std::throw_with_nested(BlockedURL("Invalid outbound URL"));
  }
}

std::vector<std::string> vetted(const std::string& url, net::Url* parts = nullptr) {
  net::Url u = split(url);
  std::vector<std::string> answers;
  std::string literal = canonical(u.host);
  if (!literal.empty() && u.host.find('%') == std::string::npos) {
    answers.push_back(literal);
  } else {
    try {
      answers = net::detail::resolve(u.host, u.port);
    } catch (const std::exception&) {
      std::throw_with_nested(BlockedURL("Outbound hostname could not be resolved"));
    }
  }
  if (answers.empty()) throw BlockedURL("Outbound hostname has no addresses");
  std::vector<std::string> out;
  for (const auto& a : answers) {
    std::string c = canonical(a);
    if (c.empty()) throw BlockedURL("Invalid outbound DNS answer");
    reject_unroutable(c, url);
    if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
  }
  if (parts) *parts = u;
  return out;
}

// The client's hook: every connection of a request from outside goes only to vetted addresses.
class Guard : public net::Guard {
 public:
  void check_host(const net::Destination& d) override {
    if (!d.outside_url) return;
    try {
      split(d.url);
    } catch (const BlockedURL& e) {
      throw net::Refusal(e.what());
    }
  }
  void check_address(const net::Destination& d, const std::string& address) override {
    if (!d.outside_url) return;
    std::string c = canonical(address);
    try {
      if (c.empty()) throw BlockedURL("Invalid outbound DNS answer");
      reject_unroutable(c, d.url);
    } catch (const BlockedURL& e) {
      throw net::Refusal(e.what());
    }
  }
};

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string base64(const std::string& in) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += {tbl[v >> 18], tbl[(v >> 12) & 63], tbl[(v >> 6) & 63], tbl[v & 63]};
  }
  if (i + 1 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16;
    out += {tbl[v >> 18], tbl[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += {tbl[v >> 18], tbl[(v >> 12) & 63], tbl[(v >> 6) & 63], '='};
  }
  return out;
}

// Follows redirects by hand and returns the stream of the last hop. `deadline` bounds every hop
// (none for a stream handed to the caller, who bounds it).
net::Stream open_hops(Options& o, const std::string& url, std::optional<Clock::time_point> deadline) {
  refuse_if_disabled();
  install();
  std::string method;
  for (char c : o.method) method.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  std::string target = url;
  net::Headers headers = o.headers;
  if (o.auth) headers.set("Authorization", "Basic " + base64(o.auth->first + ":" + o.auth->second));
  if (!o.cookies.empty()) {
    std::string cookie;
    for (const auto& [k, v] : o.cookies) cookie += (cookie.empty() ? "" : "; ") + k + "=" + v;
    headers.set("Cookie", cookie);
  }
  for (int attempt = 0; attempt <= o.max_redirects; ++attempt) {
    net::Url current;
    vetted(target, &current);
    net::Request req;
    req.method = method;
    req.url = target;
    req.query = o.params;
    req.headers = headers;
    req.body = o.body;
    req.timeout = o.timeout;
    req.idle_timeout = o.idle_timeout;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left <= std::chrono::milliseconds(0)) throw net::Timeout("outbound request took longer than allowed");
      if (req.timeout.count() == 0 || left < req.timeout) req.timeout = left;
    }
    req.max_body = o.max_body;
    req.max_redirects = 0;
    req.outside_url = true;
    std::optional<net::Stream> opened;
    try {
      opened.emplace(net::open_stream(req));
    } catch (const net::Unreachable& e) {
      // Refused at connection time: the name answered differently from when it was vetted.
      if (e.refused()) std::throw_with_nested(BlockedURL(e.what()));
      throw;
    }
    net::Stream hop = std::move(*opened);
    int status = hop.status();
    auto location = hop.headers().get("Location");
    if (status < 300 || status > 399 || !location || location->empty()) return hop;
    std::string next;
    try {
      next = net::resolve_reference(target, *location);
    } catch (const net::BadUrl&) {
      std::throw_with_nested(BlockedURL("Invalid outbound URL"));
    }
    hop.cancel();  // the redirect's answer is closed before the next URL is vetted
    net::Url to;
    vetted(next, &to);
    const bool same = net::same_origin(current, to);
    if (method != "GET" && ((status != 307 && status != 308) || !same))
      throw BlockedURL("Refusing outbound POST redirect to another origin or method");
    if (current.scheme == "https" && to.scheme != "https") throw BlockedURL("Refusing outbound TLS downgrade");
    if (!same) {
      if (o.auth || !o.cookies.empty() || !o.params.empty())
        throw BlockedURL("Refusing cross-origin redirect with explicit credentials or parameters");
      net::Headers kept;
      for (const auto& [n, v] : headers.items()) {
        std::string l = lower(n);
        if (l == "accept" || l == "accept-language" || l == "accept-encoding" || l == "user-agent") kept.add(n, v);
      }
      headers = kept;
    }
    target = next;
  }
  throw BlockedURL("Outbound request exceeded " + std::to_string(o.max_redirects) + " redirects");
}

}  // namespace

void refuse_if_disabled() {
  const char* v = std::getenv("OUTBOUND_HTTP_DISABLED");
  if (v && std::string(v) == "1") throw BlockedURL("Outbound HTTP is disabled by the operator");
}

std::string check(const std::string& url) {
  vetted(url);
  return url;
}

std::vector<std::string> addresses(const std::string& url) { return vetted(url); }

std::vector<std::string> categories(const std::string& address) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, address.c_str(), buf) == 1) return v4_categories(buf);
  if (inet_pton(AF_INET6, address.c_str(), buf) == 1) return v6_categories(buf);
  throw BlockedURL("Invalid outbound DNS answer");
}

net::Response safe_request(Options options, const std::string& url) {
  const auto deadline = Clock::now() + options.total_timeout;
  net::Stream s = open_hops(options, url, deadline);
  net::Response r;
  r.status = s.status();
  r.headers = s.headers();
  r.url = s.url();
  r.body = s.read_all();  // capped by max_body; the hop's time-out (at most the deadline) bounds it
  return r;
}

net::Response safe_get(const std::string& url, net::Headers headers, std::chrono::milliseconds timeout,
                       int max_redirects) {
  Options o;
  o.headers = std::move(headers);
  o.timeout = timeout;
  o.max_redirects = max_redirects;
  return safe_request(std::move(o), url);
}

net::Stream safe_stream(Options options, const std::string& url) { return open_hops(options, url, std::nullopt); }

void install() {
  static std::once_flag once;
  std::call_once(once, [] { net::install_guard(std::make_shared<Guard>()); });
}

namespace detail {

ScopedExempt::ScopedExempt(std::string address) : address_(std::move(address)) {
  std::lock_guard lk(exempt_mu);
  exempt.insert(address_);
}

ScopedExempt::~ScopedExempt() {
  std::lock_guard lk(exempt_mu);
  exempt.erase(exempt.find(address_));
}

}  // namespace detail

}  // namespace app::security::urlguard
