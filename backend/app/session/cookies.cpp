#include "app/session/cookies.hpp"

#include <set>

#include "app/session/latin1.hpp"
#include "app/session/website.hpp"

namespace app::session {
namespace {

bool token_char(unsigned char c) {
  // The characters a cookie name may hold (RFC 2616 token, as the standard parsers accept them).
  if (c <= 0x20 || c >= 0x7f) return false;
  static const std::string separators = "()<>@,;:\\\"/[]?={}";
  return separators.find(static_cast<char>(c)) == std::string::npos;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

CookieJar parse_cookies(std::string_view header) {
  CookieJar jar;
  std::size_t pos = 0;
  while (pos <= header.size()) {
    auto end = header.find(';', pos);
    if (end == std::string_view::npos) end = header.size();
    std::string_view part = latin1::strip(header.substr(pos, end - pos));
    pos = end + 1;
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) return {};
    std::string_view name = latin1::strip(part.substr(0, eq));
    std::string_view value = latin1::strip(part.substr(eq + 1));
    if (name.empty()) return {};
    for (char c : name)
      if (!token_char(static_cast<unsigned char>(c))) return {};
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    jar[std::string(name)] = std::string(value);
  }
  return jar;
}

std::string guest_cookie(std::string_view id, bool secure) {
  std::string out = std::string(COOKIE) + "=" + std::string(id) + "; Path=/; Max-Age=" +
                    std::to_string(config().cookie_max_age) + "; HttpOnly; SameSite=Lax";
  if (secure) out += "; Secure";
  return out;
}

bool _publicly_cacheable(const app::web::Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (lower(name) != "cache-control") continue;
    const std::string v = lower(value);
    std::size_t pos = 0;
    while (pos <= v.size()) {
      auto end = v.find(',', pos);
      if (end == std::string::npos) end = v.size();
      std::string_view element = latin1::strip(std::string_view(v).substr(pos, end - pos));
      pos = end + 1;
      auto eq = element.find('=');
      std::string_view directive = eq == std::string_view::npos ? element : element.substr(0, eq);
      if (directive == "public" || directive == "s-maxage") return true;
    }
  }
  return false;
}

void CookiePlan::guest_decision(const std::shared_ptr<Session>& s, const std::optional<std::string>& sid,
                                bool website, bool secure, double now) {
  session = s;
  if (website) return;
  const std::string text = guest_cookie(s->id, secure);
  if (!sid || s->id != *sid) {
    s->_cookie_renewed = now;
    set_cookies.push_back(text);
  } else if (now - s->_cookie_renewed.load() >= config().cookie_renew_every) {
    renew_cookie = text;  // _cookie_renewed moves only when the renewal is really sent
  }
}

void CookiePlan::marker_decision(std::string_view path, const CookieJar& jar, std::string_view host, bool secure) {
  marker_header.reset();
  marker_prefix = std::string(SITE_MARKER_COOKIE) + "=";
  if (path.substr(0, 5) != "/api/" || !session) return;
  const bool has_marker = jar.count(SITE_MARKER_COOKIE) > 0;
  if (session->is_auth && !has_marker)
    marker_header = marker_cookie(host, secure, true);
  else if (!session->is_auth && has_marker)
    marker_header = marker_cookie(host, secure, false);
}

void CookiePlan::apply(app::web::Headers& out, double now) const {
  if (set_cookies.empty() && !renew_cookie && !marker_header) return;
  for (const auto& c : set_cookies) out.add("set-cookie", c);
  if (renew_cookie && !_publicly_cacheable(out)) {
    out.add("set-cookie", *renew_cookie);
    if (session) session->_cookie_renewed = now;
  }
  if (marker_header) {
    bool already = false;
    for (const auto& [name, value] : out)
      if (lower(name) == "set-cookie" && value.compare(0, marker_prefix.size(), marker_prefix) == 0) already = true;
    if (!already) out.add("set-cookie", *marker_header);
  }
}

}  // namespace app::session
