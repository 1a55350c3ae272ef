#pragma once
// The cookies of the hosted session layer: reading the request's Cookie header, the guest-session
// cookie (given out once with a new guest id, re-sent when the browser's copy is due to be refreshed,
// never on a publicly cacheable response) and the signed-in marker for the product web site.
// The layer never writes the sign-in or tester cookie and never clears the guest cookie.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/session/record.hpp"
#include "app/web/http.hpp"

namespace app::session {

using CookieJar = std::map<std::string, std::string>;

// Name=value pairs separated by ";", blanks around pairs ignored, a double-quoted value unquoted;
// a repeated name keeps its last value. A header with a malformed pair carries no cookies at all.
CookieJar parse_cookies(std::string_view header);

// "qv_sid=<id>; Path=/; Max-Age=<COOKIE_MAX_AGE>; HttpOnly; SameSite=Lax" plus "; Secure" when secure.
std::string guest_cookie(std::string_view id, bool secure);

// True when a Cache-Control header of the list names "public" or "s-maxage".
bool _publicly_cacheable(const app::web::Headers& headers);

// What one resolved request adds to its response.
struct CookiePlan {
  std::vector<std::string> set_cookies;     // at most one: a newly given guest id
  std::optional<std::string> renew_cookie;  // sent unless the response is publicly cacheable
  std::optional<std::string> marker_header;
  std::string marker_prefix = std::string(SITE_MARKER_COOKIE) + "=";
  std::shared_ptr<Session> session;

  // Guest requests only: a new id gets the cookie now; an id whose cookie was last sent at least
  // cookie_renew_every seconds before `now` gets a renewal. Website requests get neither.
  void guest_decision(const std::shared_ptr<Session>& s, const std::optional<std::string>& sid, bool website,
                      bool secure, double now);
  // "/api/" requests: set the marker for a signed-in session that lacks it, clear it for a guest
  // that carries it.
  void marker_decision(std::string_view path, const CookieJar& jar, std::string_view host, bool secure);
  // Adds the chosen Set-Cookie fields after the response's own: new guest cookie, renewal (then
  // the session's _cookie_renewed = now), marker (unless the response already sets the marker).
  void apply(app::web::Headers& response_headers, double now) const;
};

}  // namespace app::session
