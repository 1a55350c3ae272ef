#include "app/security/headers.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <set>

#include "app/core/logging.hpp"

namespace app::security::headers {

namespace {

const std::vector<std::pair<std::string, std::string>>& base_headers() {
  static const std::vector<std::pair<std::string, std::string>> h = {
      {"x-content-type-options", "nosniff"},
      {"x-frame-options", "DENY"},
      {"referrer-policy", "strict-origin-when-cross-origin"},
      {"cross-origin-opener-policy", "same-origin"},
      {"permissions-policy", "camera=(), microphone=(), geolocation=(), payment=()"},
  };
  return h;
}

const char* const HSTS = "max-age=31536000; includeSubDomains";

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string strip(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(b, e - b + 1);
}

void replace_once(std::string& text, const std::string& from, const std::string& to) {
  auto pos = text.find(from);
  if (pos != std::string::npos) text.replace(pos, from.size(), to);
}

}  // namespace

const std::string& CSP() {
  static const std::string csp = [] {
    std::vector<std::string> d = {
        "default-src 'self'",
        "base-uri 'self'",
        "object-src 'none'",
        "frame-ancestors 'none'",
        "form-action 'self'",
        "img-src 'self' data: blob: https:",
        "font-src 'self' data:",
        "style-src 'self' 'unsafe-inline'",
        std::string("script-src 'self' 'unsafe-inline' 'unsafe-eval' ") + ANALYTICS_SCRIPT_ORIGIN,
        std::string("connect-src 'self' ") + ANALYTICS_SCRIPT_ORIGIN + " " + ANALYTICS_COLLECTOR_ORIGIN,
        "worker-src 'self' blob:",
    };
    std::string out;
    for (const auto& x : d) out += (out.empty() ? "" : "; ") + x;
    return out;
  }();
  return csp;
}

const std::string& SKIN_CSP() {
  static const std::string skin = [] {
    std::string s = CSP();
    replace_once(s, "font-src 'self' data:", std::string("font-src 'self' data: ") + FONTS_FILE_ORIGIN);
    replace_once(s, "style-src 'self' 'unsafe-inline'",
                 std::string("style-src 'self' 'unsafe-inline' ") + FONTS_STYLESHEET_ORIGIN);
    return s;
  }();
  return skin;
}

bool csp_exempt(const std::string& path) { return path == "/docs" || path == "/redoc" || path == "/openapi.json"; }

std::vector<std::pair<std::string, std::string>> extra_headers(const web::Request& request) {
  auto extra = base_headers();
  if (!csp_exempt(request.path)) extra.emplace_back("content-security-policy", CSP());
  // Only the exact word counts: the proxy in front of the hosted server writes it so.
  if (request.headers.last("x-forwarded-proto").value_or("") == "https")
    extra.emplace_back("strict-transport-security", HSTS);
  return extra;
}

void apply(web::Response& response, const std::vector<std::pair<std::string, std::string>>& extra) {
  std::set<std::string> present;
  for (const auto& [name, value] : response.headers) present.insert(lower(name));
  for (const auto& [name, value] : extra)
    if (!present.count(name)) response.headers.add(name, value);
}

web::Layer security_headers_layer() {
  return [](web::Request& req, const web::Next& next) {
    auto extra = extra_headers(req);
    web::Response res = next(req);
    headers::apply(res, extra);
    return res;
  };
}

void install(web::App& app) {
  app.add_layer(security_headers_layer());
  app.set_direct_answer_filter([](const web::Request* req, web::Response& res) {
    static const web::Request none;
    headers::apply(res, extra_headers(req ? *req : none));
  });
}

web::AppOptions docs_kwargs(bool ephemeral, std::optional<std::string> override, web::AppOptions base) {
  if (!override) {
    const char* v = std::getenv("ENABLE_API_DOCS");
    override = v ? v : "";
  }
  if (!ephemeral) return base;
  std::string o = lower(strip(*override));
  if (o == "1" || o == "true" || o == "yes") return base;
  base.docs_url.clear();
  base.redoc_url.clear();
  base.openapi_url.clear();
  return base;
}

std::optional<CorsConfig> cors_config(std::optional<std::string> origins_env, bool /*local_mode*/) {
  std::vector<std::string> origins;
  std::string text = origins_env.value_or("");
  std::size_t start = 0;
  while (true) {
    auto comma = text.find(',', start);
    std::string piece = strip(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!piece.empty()) origins.push_back(piece);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (std::find(origins.begin(), origins.end(), "*") != origins.end()) {
    logging::get("app.security")
        ->warn("[security] ignoring the '*' entry in CORS_ORIGINS \xE2\x80\x94 a wildcard with credentials echoes "
               "any caller's origin; list the origins explicitly");
    origins.erase(std::remove(origins.begin(), origins.end(), "*"), origins.end());
  }
  if (origins.empty()) return std::nullopt;
  CorsConfig c;
  c.allow_origins = std::move(origins);
  return c;
}

}  // namespace app::security::headers
