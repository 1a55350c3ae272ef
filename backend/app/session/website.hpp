#pragma once
// The product web site seen from the hosted service: its origins, whether a request comes from it
// (such a request never gets a new guest session), and the cookies shared with it: the signed-in
// marker and the tester cookie, whose Domain is the site's host when the service runs on one of
// its subdomains. Pure functions; the environment (CORS_ORIGINS, SITE_BASE_URL) is read at each call.
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/web/http.hpp"

namespace app::session {

// Built-in origins of the product web site (a deployment setting; none configured here).
std::vector<std::string> WEBSITE_ORIGINS();

// "scheme://host[:port]" lower-cased, trailing dots of the host removed; "" when the URL has none
// (no "://", empty scheme or host, user information).
std::string _origin_of(std::string_view url);
// WEBSITE_ORIGINS, the CORS_ORIGINS entries and SITE_BASE_URL, as origins.
std::set<std::string> website_origins();
// The sign-in start path with "return=site" in its query, or an Origin from another host that is a
// website origin.
bool from_website(std::string_view path, std::string_view query, const app::web::Headers& headers);
bool from_website(const app::web::Request& req);

// The web site's host from SITE_BASE_URL ("" when none or a bracketed IPv6 host).
std::string _site_host();
// The cookie Domain for a request to `request_host`: the site host when the request host is a
// subdomain of it, else "".
std::string marker_domain(std::string_view request_host);

// Set-Cookie values (without the header name); `on` false gives the clearing form.
std::string marker_cookie(std::string_view host, bool secure, bool on);
std::string tester_cookie(std::string_view host, bool secure, bool on);

}  // namespace app::session
