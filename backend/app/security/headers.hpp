#pragma once
// Response hardening of the HTTP service and two small configuration decisions:
// - `security_headers_layer()`: the outermost layer of the application. It adds five fixed
//   security headers, the content security policy (except on the API documentation paths) and,
//   for requests forwarded as HTTPS, strict transport security to every answer that lacks them,
//   refusals of inner layers included. A header the answer already carries (any letter case) is
//   never changed or doubled; that is how pages that send SKIN_CSP keep it.
// - `docs_kwargs`: whether the API documentation pages are served (always on the desktop; on the
//   hosted server only when ENABLE_API_DOCS is "1", "true" or "yes").
// - `cors_config`: the cross-origin options for a comma-separated origin list.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/web/app.hpp"

namespace app::security::headers {

// Outside origins the policy admits.
inline constexpr const char* ANALYTICS_SCRIPT_ORIGIN = "https://analytics.quorvella.app";
inline constexpr const char* ANALYTICS_COLLECTOR_ORIGIN = "https://collect.quorvella.app";
inline constexpr const char* FONTS_STYLESHEET_ORIGIN = "https://fonts.googleapis.com";
inline constexpr const char* FONTS_FILE_ORIGIN = "https://fonts.gstatic.com";

// The page policy and the policy of pages that load a skin (web fonts admitted).
const std::string& CSP();
const std::string& SKIN_CSP();

// Paths served without a policy (the documentation pages load their own assets).
bool csp_exempt(const std::string& path);

// The header pairs (lower-case names) the layer adds to an answer for this request, in order.
std::vector<std::pair<std::string, std::string>> extra_headers(const web::Request& request);

// Adds every pair of `extra` whose name the answer lacks, after the answer's own headers.
void apply(web::Response& response, const std::vector<std::pair<std::string, std::string>>& extra);

web::Layer security_headers_layer();

// `base` with the three documentation URLs emptied when the pages are to be off. `override`
// stands in for ENABLE_API_DOCS when given (the variable is read either way).
web::AppOptions docs_kwargs(bool ephemeral, std::optional<std::string> override = std::nullopt,
                            web::AppOptions base = {});

struct CorsConfig {
  std::vector<std::string> allow_origins;
  bool allow_credentials = true;
  std::vector<std::string> allow_methods{"*"};
  std::vector<std::string> allow_headers{"*"};
};

// Null when no origin remains; a "*" entry is dropped with a warning (a wildcard with
// credentials would echo any caller's origin). `local_mode` does not change the answer.
std::optional<CorsConfig> cors_config(std::optional<std::string> origins_env, bool local_mode);

}  // namespace app::security::headers
