#pragma once
// The request-body limits of the HTTP application. Body caps are chosen by path and applied on the
// request headers, before any body byte is read (the web layer's body-limit hook): an invalid
// Content-Length answers 400, a declared or received length past the cap 413 (a length equal to
// the cap passes). The two upload routes (POST "/api/sources/upload" and
// "/api/assistant/extract-text") are admitted at most two at a time in the whole process (503 with
// "Retry-After: 2" otherwise, holding the slot until the answer is sent), are charged to the upload
// rate gate, run with the upload admission flag set, and have their multipart structure watched:
// at most 8 parts, at most 8192 header-name and header-value bytes per part, a closing boundary.
#include <cstdint>
#include <string>
#include <string_view>

#include "app/web/app.hpp"

namespace app::limits::request_limits {

inline constexpr std::uint64_t DEFAULT_BYTES = 2097152;
inline constexpr int MAX_PARTS = 8;
inline constexpr std::uint64_t MAX_PART_HEADER_BYTES = 8192;

// The body cap in bytes for a request path (reads UPLOAD_MAX_MB on every call).
std::uint64_t byte_limit(std::string_view path);
bool is_upload(std::string_view method, std::string_view path);

// The web layer's body-limit hook.
web::BodyPolicy body_policy(std::string_view method, std::string_view path, const web::Headers& headers);

// The layer that runs between the session layer and the routes.
web::Layer request_limits_layer();

// Installs the hook and the layer on an application. Layers added later run first, so this comes
// before the session layer is added (the rate gate needs the session bound).
void install(web::App& app);

// Checks a multipart body against the part and header limits; throws web::HttpError (413 for a
// breached limit, 400 for malformed or unterminated input). No-op for other media types.
void watch_multipart(const std::string& content_type, std::string_view body);

// A raw request body, whole; 413 "The request is too large." past `limit` bytes.
std::string read_capped(web::Request& request, std::uint64_t limit);

// Upload slots in use now.
int uploads_in_progress();

}  // namespace app::limits::request_limits
