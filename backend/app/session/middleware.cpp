#include "app/session/middleware.hpp"

#include <cstdlib>
#include <exception>
#include <optional>

#include "app/security/local_security.hpp"
#include "app/session/client.hpp"
#include "app/session/cookies.hpp"
#include "app/session/hooks.hpp"
#include "app/session/registry.hpp"
#include "app/session/website.hpp"

namespace app::session {
namespace {

bool starts_with(const std::string& s, std::string_view prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

}  // namespace

bool local_request_allowed(const app::web::Request& req) {
  // Only the last Host and Origin fields and two settings decide, and a client sends the same ones
  // on every request: each thread keeps its last verdict and judges again only when one changed.
  struct Verdict {
    std::optional<std::string> host, origin, base_url, cors;
    bool allowed = false;
    bool known = false;
  };
  thread_local Verdict last;
  auto setting = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
  auto host = req.headers.last("host");
  auto origin = req.headers.last("origin");
  auto base_url = setting("APP_BASE_URL");
  auto cors = setting("CORS_ORIGINS");
  if (last.known && last.host == host && last.origin == origin && last.base_url == base_url && last.cors == cors)
    return last.allowed;
  app::local_security::Scope scope;
  if (host) scope.headers.emplace_back("host", *host);
  if (origin) scope.headers.emplace_back("origin", *origin);
  scope.scheme = "http";  // the local service listens on plain HTTP only
  const bool allowed = app::local_security::allowed(scope);
  last = Verdict{std::move(host), std::move(origin), std::move(base_url), std::move(cors), allowed, true};
  return allowed;
}

bool hosted_pass_through(const std::string& path) {
  static const char* const service[] = {"/api/health", "/api/health/database", "/api/telemetry/database",
                                        "/api/snaptrade/webhook", "/api/visit"};
  static const char* const agent[] = {"/mcp", "/token", "/register", "/revoke", "/mcp/demo"};
  for (const char* p : service)
    if (path == p) return true;
  if (starts_with(path, "/brand/") || starts_with(path, "/share/")) return true;
  for (const char* p : agent)
    if (path == p) return true;
  return starts_with(path, "/.well-known/");
}

bool no_mint_path(const std::string& path) {
  return path == "/api/interacted" || path == "/api/client-error" || path == "/api/telemetry";
}

SessionMiddleware::SessionMiddleware(MiddlewareOptions options) : options_(std::move(options)) {}

app::web::Response SessionMiddleware::operator()(app::web::Request& req, const app::web::Next& next) const {
  try {
    return dispatch(req, next);
  } catch (const app::web::HttpError& e) {
    // Answered here, outside the binding, so the answer carries no session cookie.
    return app::web::Response::from_error(e);
  }
}

app::web::Response SessionMiddleware::dispatch(app::web::Request& req, const app::web::Next& next) const {
  if (options_.local_mode) {
    // Every request that reaches the layers is checked alike, a WebSocket upgrade included: a page of
    // another site must not reach the local API through either.
    if (starts_with(req.path, "/api/") && !local_request_allowed(req))
      return app::web::Response::json({{"detail", LOCAL_REFUSAL_DETAIL}}, 403);
    return next(req);
  }
  if (hosted_pass_through(req.path)) return next(req);
  return hosted(req, next);
}

app::web::Response SessionMiddleware::hosted(app::web::Request& req, const app::web::Next& next) const {
  const auto& headers = req.headers;  // a repeated header counts by its last field
  const std::string host = headers.last("host").value_or("");
  const CookieJar jar = parse_cookies(headers.last("cookie").value_or(""));
  const bool secure = headers.last("x-forwarded-proto").value_or("") == "https";
  const auto gate = options_.gate ? options_.gate : session_gate();
  const auto gone = [&req] { return req.client_gone(); };
  const Hooks h = hooks();

  GuestFlags flags;
  flags.tester = jar.count(TESTER_COOKIE) > 0;
  flags.bot = h.is_bot(headers.last("user-agent").value_or(""));
  // Bound before resolution, so the guest-visit record sees the address and the flags.
  app::ctx::Bind request_values(with_request_values(request_ip(req), flags));

  CookiePlan plan;
  std::shared_ptr<Session> s;
  auto auth = jar.find(AUTH_COOKIE);
  if (auth != jar.end()) {
    if (auto resolver = auth_resolver()) {
      std::optional<Account> user;
      try {
        gate->run([&] { user = resolver(auth->second); }, gone);
      } catch (const app::web::HttpError&) {
        throw;
      } catch (const std::exception&) {
        user.reset();  // a sign-in that cannot be read leaves the request a guest request
      }
      if (user) gate->run([&] { s = resolve_auth(user->id, user->email); }, gone);
    }
  }
  if (!s) {
    std::optional<std::string> sid;
    if (auto c = jar.find(COOKIE); c != jar.end()) sid = c->second;
    const bool website = from_website(req) || (!sid && no_mint_path(req.path));
    if (website)
      s = peek(sid);
    else
      gate->run([&] { s = resolve(sid); }, gone);
    plan.guest_decision(s, sid, website, secure, now_seconds());
  }
  plan.session = s;
  plan.marker_decision(req.path, jar, host, secure);

  Bind owner(s);
  app::web::Response resp = next(req);
  plan.apply(resp.headers, now_seconds());
  return resp;
}

}  // namespace app::session
