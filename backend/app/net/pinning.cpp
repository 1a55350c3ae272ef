#include "app/net/pinning.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include "app/net/client.hpp"
#include "app/net/hooks.hpp"

namespace app::net::detail {
namespace {

std::string sockaddr_text(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else if (sa->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

// Every socket the library opens must go to a vetted address.
curl_socket_t open_socket(void* clientp, curlsocktype purpose, curl_sockaddr* address) {
  auto* pinned = static_cast<Pinned*>(clientp);
  std::string text = sockaddr_text(&address->addr);
  if (purpose != CURLSOCKTYPE_IPCXN || text.empty() ||
      std::find(pinned->addresses.begin(), pinned->addresses.end(), text) == pinned->addresses.end()) {
    pinned->refused_address = text.empty() ? "(unknown)" : text;
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype, address->protocol);
}

// The library never resolves a name itself: every name was resolved and vetted by us and pinned.
// A URL that names an address is parsed by the library without any lookup.
int resolver_start(void*, void*, void* clientp) {
  return static_cast<Pinned*>(clientp)->literal ? 0 : 1;
}

}  // namespace

std::string canonical_address(const std::string& text) {
  std::string t = text;
  size_t zone = t.find('%');
  if (zone != std::string::npos) t.resize(zone);
  char buf[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, t.c_str(), &v4) == 1) {
    inet_ntop(AF_INET, &v4, buf, sizeof buf);
    return buf;
  }
  if (inet_pton(AF_INET6, t.c_str(), &v6) == 1) {
    inet_ntop(AF_INET6, &v6, buf, sizeof buf);
    return buf;
  }
  return "";
}

void pin_connection(CURL* easy, const Url& url, bool outside_url, Pinned& pinned) {
  Destination d;
  d.url = url.text;
  d.scheme = url.scheme;
  d.host = url.host;
  d.port = url.port;
  std::string literal = canonical_address(url.host);
  d.host_is_address = !literal.empty();
  d.outside_url = outside_url;
  pinned.literal = d.host_is_address;

  try {
    run_host_checks(d);
    std::vector<std::string> answers;
    if (pinned.literal) {
      answers.push_back(literal);
    } else {
      try {
        answers = resolve(url.host, url.port);
      } catch (const Refusal&) {
        throw;
      } catch (const std::exception& e) {
        throw Unreachable("could not resolve host " + url.host, std::current_exception());
      }
    }
    for (const auto& a : answers) {
      std::string c = canonical_address(a);
      if (c.empty()) throw Unreachable("invalid address for host " + url.host);
      if (std::find(pinned.addresses.begin(), pinned.addresses.end(), c) == pinned.addresses.end()) {
        pinned.addresses.push_back(c);
      }
    }
    if (pinned.addresses.empty()) throw Unreachable("host " + url.host + " has no addresses");
    run_address_checks(d, pinned.addresses);
  } catch (const Refusal& r) {
    throw Unreachable(r.what(), std::current_exception(), true);
  }

  if (!pinned.literal) {
    std::string entry = url.host + ":" + std::to_string(url.port) + ":";
    for (size_t i = 0; i < pinned.addresses.size(); ++i) {
      const auto& a = pinned.addresses[i];
      if (i) entry += ",";
      entry += a.find(':') != std::string::npos ? "[" + a + "]" : a;
    }
    pinned.resolve = curl_slist_append(nullptr, entry.c_str());
    curl_easy_setopt(easy, CURLOPT_RESOLVE, pinned.resolve);
  }
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &pinned);
  curl_easy_setopt(easy, CURLOPT_RESOLVER_START_FUNCTION, resolver_start);
  curl_easy_setopt(easy, CURLOPT_RESOLVER_START_DATA, &pinned);
  // Proxies from the environment would send the request somewhere the guards never saw.
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // No connection is shared between handles or hops: each hop connects anew, vetted.
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
}

}  // namespace app::net::detail
