#pragma once
// The desktop service answers only the desktop shell that started it. The shell hands over a launch
// record (JSON object: `secret`, `privateKey`, `nonce`) once, over an inherited pipe named by
// QV_DESKTOP_CONTROL_FD, or in development from a private file named by QV_DEV_CREDENTIAL_FILE.
// The request guard refuses any request whose Host or Origin is not the service's own loopback
// origin (403), marks each other request trusted when its `x-quorvella-desktop` header carries the
// launch secret, and refuses untrusted calls under "/api/" and of "/mcp" (401), except the three
// public paths. `require_trusted` and `instance_proof` build on the mark and the record.
//
// The record is read lazily, at the first request that passes the origin test, and kept for the
// life of the process. The pipe's descriptor is taken on the main thread at start-up
// (`take_control_channel`), before any thread or child process exists, and marked close-on-exec so
// no child inherits it. Errors about the record never quote its text.
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/web/app.hpp"

namespace app::desktop_security {

using Json = nlohmann::ordered_json;

inline constexpr const char* SECRET_HEADER = "x-quorvella-desktop";
inline constexpr const char* TRUST_MARK = "desktop_trusted";
inline constexpr const char* ORIGIN_DETAIL = "Invalid desktop origin.";
inline constexpr const char* AUTH_DETAIL = "Desktop app authentication required.";
inline constexpr const char* TRUSTED_DETAIL = "Use the Quorvella desktop application.";
inline constexpr const char* CHALLENGE_DETAIL = "Invalid instance challenge.";
inline constexpr std::size_t MAX_RECORD = 8192;  // characters of the pipe line, bytes of the file
inline constexpr std::size_t MIN_SECRET = 40;     // characters of a secret that came over the pipe

// The launch record could not be read; the request during which it happened answers 500.
class LaunchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Takes QV_DESKTOP_CONTROL_FD out of the environment and marks its descriptor close-on-exec. Called
// once on the main thread during assembly; launch() calls it itself when nothing took it yet.
void take_control_channel();

// The launch record (an empty object when no source is configured). The first call reads it;
// later calls return the kept record. Throws LaunchError; nothing is kept after a failure.
std::shared_ptr<const Json> launch();

// "http://127.0.0.1:" and QV_PORT (default 8787) as a plain decimal integer; throws
// std::runtime_error when QV_PORT is not an integer.
std::string expected_origin();

// Whether the path is answered without the launch secret.
bool is_public_path(std::string_view path);

// The guard's decision, made on the request line and headers alone: 403 for a foreign Host or
// Origin, 401 for an untrusted call of a guarded path, 500 when the launch record cannot be read;
// leaves the trust mark. Kept on the request, so a second call answers the same without work.
std::optional<web::HttpError> check_head(web::Request& req);
// Lets the server make that decision before it reads a body or takes a slot.
void install_head_check(web::App& app);

// The request guard, an outermost-but-one layer of the desktop application.
class DesktopSecurityMiddleware {
 public:
  web::Response operator()(web::Request& req, const web::Next& next) const;
};

// The trust mark the guard left on the request (false when the request never passed the guard).
bool is_trusted(const web::Request& req);

// Throws web::HttpError 401 TRUSTED_DETAIL unless the request is trusted.
void require_trusted(const web::Request& req);

// {"nonce", "accountId", "signature"}: the record's key signs "nonce:challenge:user_id". 400
// CHALLENGE_DETAIL for a challenge outside 16..200 characters or a record without a key; errors of
// the identity lookup pass through.
Json instance_proof(std::string_view challenge);

// The hosted account the desktop is connected to (`user_id`, `grant_id`, `client_id`). The cloud
// sync module installs the real lookup; until then the lookup answers 401.
using IdentityLookup = std::function<Json()>;
void set_identity_lookup(IdentityLookup lookup);
Json desktop_identity();

namespace detail {
// Forgets the kept record and the taken channel, as a new process would (tests only).
void reset();
}  // namespace detail

}  // namespace app::desktop_security
