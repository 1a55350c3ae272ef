#pragma once
// The outbound URL guard: vets and performs outbound HTTP requests to URLs that do not come fixed
// from our own code (article pages of news feeds, filing documents, model-server addresses typed
// into the settings). Such a request reaches only globally routable addresses, over HTTP or HTTPS,
// without credentials in the URL. The name is resolved once per hop, by the outbound client, and
// every answer is vetted (`install` plugs the address rules into the client's guard hooks) before
// the connection is pinned to the vetted addresses. Redirects are followed here, one hop at a
// time: at most `max_redirects`, no https -> http, a method other than GET only on 307/308 to
// the same origin, and across origins no explicit credentials or parameters and only the
// Accept, Accept-Language, Accept-Encoding and User-Agent headers. Answers read whole are capped
// in size and in total time, so a hostile server cannot exhaust memory or hold a thread forever.
// Every refusal is `BlockedURL`.
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/net/client.hpp"

namespace app::security::urlguard {

class BlockedURL : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// "Outbound HTTP is disabled by the operator" while OUTBOUND_HTTP_DISABLED is exactly "1".
void refuse_if_disabled();

// Vets a URL and every address its host resolves to; returns the URL unchanged.
std::string check(const std::string& url);

// The vetted addresses of a URL, in the resolver's order, each once.
std::vector<std::string> addresses(const std::string& url);

// The refused categories of one address, in message order ("is_multicast", "is_loopback",
// "is_private", "is_link_local", "is_reserved", "is_unspecified", "not globally routable");
// empty when it passes. An IPv4-mapped IPv6 address is judged by its IPv4 address first.
std::vector<std::string> categories(const std::string& address);

struct Options {
  std::string method = "GET";
  net::Headers headers;
  std::string body;                                          // sent as is (JSON and the like)
  net::QueryParams params;                                   // added to every hop's URL
  std::optional<std::pair<std::string, std::string>> auth;   // basic credentials
  std::map<std::string, std::string> cookies;
  std::chrono::milliseconds timeout{20'000};                 // per hop
  std::chrono::milliseconds total_timeout{60'000};           // all hops of an answer read whole
  std::chrono::milliseconds idle_timeout{0};                 // per hop: no byte for this long fails it
  std::size_t max_body = 16u << 20;                          // bytes of an answer read whole
  int max_redirects = 3;
};

// Performs the request under the guard and returns the last hop's answer, body read whole.
net::Response safe_request(Options options, const std::string& url);
net::Response safe_get(const std::string& url, net::Headers headers = {},
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(20'000),
                       int max_redirects = 3);
// The last hop's answer as a stream (the caller reads and closes it); size and total time are the
// caller's to bound.
net::Stream safe_stream(Options options, const std::string& url);

// Plugs the address rules into the outbound client's guards for every request marked as coming
// from outside. Idempotent; safe_request calls it itself.
void install();

namespace detail {
// Tests stand local fakes in for public hosts: the address counts as routable while the object
// lives.
class ScopedExempt {
 public:
  explicit ScopedExempt(std::string address);
  ~ScopedExempt();
  ScopedExempt(const ScopedExempt&) = delete;
  ScopedExempt& operator=(const ScopedExempt&) = delete;

 private:
  std::string address_;
};
}  // namespace detail

}  // namespace app::security::urlguard
