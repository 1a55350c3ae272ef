#pragma once
// Internal to app/net: prepares a libcurl handle so that it connects only where the guards allowed.
#include <curl/curl.h>

#include <string>
#include <vector>

#include "app/net/url.hpp"

namespace app::net::detail {

struct Pinned {
  std::vector<std::string> addresses;  // vetted addresses in canonical text
  bool literal = false;                // the URL names an address
  std::string refused_address;         // set when the library tried another address
  curl_slist* resolve = nullptr;
  Pinned() = default;
  Pinned(const Pinned&) = delete;
  Pinned& operator=(const Pinned&) = delete;
  ~Pinned() { curl_slist_free_all(resolve); }
};

// Runs the host checks, our own resolution and the address checks, then pins the addresses into
// the handle, refuses every other socket and every resolution by the library, and turns proxies
// off. Throws Unreachable (refused or not resolvable). `pinned` must outlive the transfer.
void pin_connection(CURL* easy, const Url& url, bool outside_url, Pinned& pinned);

// The canonical text of an IP address, or "" when the text is not one.
std::string canonical_address(const std::string& text);

}  // namespace app::net::detail
