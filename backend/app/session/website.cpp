#include "app/session/website.hpp"

#include <cstdlib>
#include <string>

#include "app/compat/text.hpp"
#include "app/session/hooks.hpp"
#include "app/session/latin1.hpp"
#include "app/session/record.hpp"

namespace app::session {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string rstrip_dots(std::string s) {
  while (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

bool ipish(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || c == '.')) return false;
  return true;
}

// "/api/auth/oauth/<provider>/start" with a provider of [a-z0-9_-]+.
bool oauth_start(std::string_view path) {
  constexpr std::string_view head = "/api/auth/oauth/", tail = "/start";
  if (path.size() <= head.size() + tail.size()) return false;
  if (path.substr(0, head.size()) != head || path.substr(path.size() - tail.size()) != tail) return false;
  auto provider = path.substr(head.size(), path.size() - head.size() - tail.size());
  for (char c : provider)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  return true;
}

std::string cookie_text(const char* name, const char* value, std::string_view host, bool secure, bool on,
                        std::int64_t max_age) {
  std::string out = std::string(name) + "=" + (on ? value : "");
  out += "; Path=/";
  auto domain = marker_domain(host);
  if (!domain.empty()) out += "; Domain=" + domain;
  out += "; Max-Age=" + std::to_string(on ? max_age : 0);
  out += "; SameSite=Lax";
  if (secure) out += "; Secure";
  return out;
}

}  // namespace

std::vector<std::string> WEBSITE_ORIGINS() { return {}; }

std::string _origin_of(std::string_view url) {
  std::string u = app::compat::text::strip(url);
  auto sep = u.find("://");
  if (sep == std::string::npos) return "";
  std::string scheme = u.substr(0, sep);
  std::string rest = u.substr(sep + 3);
  for (char stop : {'/', '?', '#'}) {
    auto p = rest.find(stop);
    if (p != std::string::npos) rest.resize(p);
  }
  if (scheme.empty() || rest.empty() || rest.find('@') != std::string::npos) return "";
  return lower(scheme) + "://" + rstrip_dots(lower(rest));
}

std::set<std::string> website_origins() {
  std::set<std::string> out;
  for (const auto& o : WEBSITE_ORIGINS()) out.insert(_origin_of(o));
  for (const auto& item : app::compat::text::split(env("CORS_ORIGINS"), ",")) {
    auto t = app::compat::text::strip(item);
    if (!t.empty() && t != "*") out.insert(_origin_of(t));
  }
  out.insert(_origin_of(env(SITE_BASE_URL_ENV)));
  out.erase("");
  return out;
}

bool from_website(std::string_view path, std::string_view query, const app::web::Headers& headers) {
  if (oauth_start(path)) {
    for (const auto& part : app::compat::text::split(query, "&"))
      if (part == "return=site") return true;
  }
  std::string origin = _origin_of(latin1::strip(headers.last("origin").value_or("")));
  if (origin.empty()) return false;
  std::string host = lower(latin1::strip(headers.last("host").value_or("")));
  if (!host.empty() && host == origin.substr(origin.find("://") + 3)) return false;
  return website_origins().count(origin) > 0;
}

bool from_website(const app::web::Request& req) { return from_website(req.path, req.query, req.headers); }

std::string _site_host() {
  std::string base = app::compat::text::strip(env(SITE_BASE_URL_ENV));
  if (base.empty()) return "";
  auto sep = base.find("://");
  std::string h = sep == std::string::npos ? base : base.substr(sep + 3);
  if (auto slash = h.find('/'); slash != std::string::npos) h.resize(slash);
  if (auto at = h.rfind('@'); at != std::string::npos) h = h.substr(at + 1);
  if (!h.empty() && h.front() == '[') return "";
  if (auto colon = h.find(':'); colon != std::string::npos) h.resize(colon);
  return rstrip_dots(lower(app::compat::text::strip(h)));
}

std::string marker_domain(std::string_view request_host) {
  const std::string site = _site_host();
  if (site.empty() || site.find('.') == std::string::npos || ipish(site)) return "";
  std::string_view h = request_host;
  if (auto colon = h.find(':'); colon != std::string_view::npos) h = h.substr(0, colon);
  const std::string host = rstrip_dots(lower(latin1::strip(h)));
  if (host.empty() || host == site) return "";
  const std::string suffix = "." + site;
  if (host.size() >= suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0)
    return site;
  return "";
}

std::string marker_cookie(std::string_view host, bool secure, bool on) {
  const auto max_age = static_cast<std::int64_t>(hooks().ttl_days() * 86400.0);
  return cookie_text(SITE_MARKER_COOKIE, SITE_MARKER_VALUE, host, secure, on, max_age);
}

std::string tester_cookie(std::string_view host, bool secure, bool on) {
  return cookie_text(TESTER_COOKIE, "1", host, secure, on, TESTER_MAX_AGE);
}

}  // namespace app::session
