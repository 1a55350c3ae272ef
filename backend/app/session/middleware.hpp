#pragma once
// The layer that ties each request to its owner.
//
// Desktop (local mode): every request whose path starts with "/api/" must pass the loopback Host and
// Origin guard, else it is answered 403 {"detail": "Invalid local API Host or Origin."} before any
// route runs; nothing is bound and no cookie is read or written, so everything runs as the local
// owner. WebSocket upgrades get the same check as plain requests.
//
// Hosted: a fixed list of service, public-page and agent-protocol paths passes through untouched;
// every other request is resolved (sign-in cookie through the registered resolver, else the guest
// cookie, a new guest id when there is none) on the session gate, bound with the client address and
// guest flags for the request's duration, and answered with the session cookies added. An HttpError
// that escapes the layer (the gate's 503 included) is answered {"detail": ...} without cookies.
#include <functional>
#include <memory>
#include <string>

#include "app/session/gate.hpp"
#include "app/session/record.hpp"
#include "app/web/app.hpp"

namespace app::session {

inline constexpr const char* LOCAL_REFUSAL_DETAIL = "Invalid local API Host or Origin.";

struct MiddlewareOptions {
  // Local (desktop) or hosted behaviour; by default the process's LOCAL_MODE.
  bool local_mode = config().local_mode;
  // The session gate; by default session_gate() at each request.
  std::shared_ptr<Gate> gate{};
};

class SessionMiddleware {
 public:
  explicit SessionMiddleware(MiddlewareOptions options = {});
  app::web::Response operator()(app::web::Request& req, const app::web::Next& next) const;

 private:
  app::web::Response dispatch(app::web::Request& req, const app::web::Next& next) const;
  app::web::Response hosted(app::web::Request& req, const app::web::Next& next) const;
  MiddlewareOptions options_;
};

// Whether the loopback guard lets a request to the local API through.
bool local_request_allowed(const app::web::Request& req);

// Hosted paths that bypass session resolution.
bool hosted_pass_through(const std::string& path);

// Paths where a request without a guest cookie gets no new guest session.
bool no_mint_path(const std::string& path);

}  // namespace app::session
