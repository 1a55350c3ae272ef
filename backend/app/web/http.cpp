#include "app/web/http.hpp"

#include <algorithm>
#include <cctype>

#include "app/core/ctx.hpp"

namespace app::web {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

std::optional<std::string> Headers::last(std::string_view name) const {
  for (auto it = fields_.rbegin(); it != fields_.rend(); ++it)
    if (iequals(it->first, name)) return it->second;
  return std::nullopt;
}

std::vector<std::string> Headers::get_all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_)
    if (iequals(k, name)) out.push_back(v);
  return out;
}

bool Headers::contains(std::string_view name) const { return get(name).has_value(); }

void Headers::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::set(std::string name, std::string value) {
  auto it = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return iequals(f.first, name); });
  if (it == fields_.end()) {
    fields_.emplace_back(std::move(name), std::move(value));
    return;
  }
  it->second = std::move(value);
  fields_.erase(std::remove_if(std::next(it), fields_.end(), [&](const Field& f) { return iequals(f.first, name); }),
                fields_.end());
}

void Headers::remove(std::string_view name) {
  fields_.erase(
      std::remove_if(fields_.begin(), fields_.end(), [&](const Field& f) { return iequals(f.first, name); }),
      fields_.end());
}

namespace {
// Answers carry text the client sent (a bad query value, a path): bytes that are not UTF-8 are
// written as U+FFFD instead of failing the answer.
std::string answer_text(const ordered_json& value) {
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::string error_text(const ordered_json& detail) {
  return detail.is_string() ? detail.get<std::string>() : answer_text(detail);
}
}  // namespace

HttpError::HttpError(int status_, ordered_json detail_, Headers headers_)
    : std::runtime_error(error_text(detail_)), status(status_), detail(std::move(detail_)),
      headers(std::move(headers_)) {}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request-URI Too Long";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

Request::Request() : gone_(std::make_shared<std::atomic<bool>>(false)) {}

std::optional<std::string> Request::query_param(std::string_view name) const {
  for (const auto& [k, v] : query_params)
    if (k == name) return v;
  return std::nullopt;
}

std::string Request::target() const { return has_query ? path + "?" + query : path; }

std::optional<std::string_view> Request::read_chunk() {
  if (body_read_ >= body.size()) return std::nullopt;
  std::size_t n = std::min(BODY_CHUNK, body.size() - body_read_);
  std::string_view chunk(body.data() + body_read_, n);
  body_read_ += n;
  return chunk;
}

Response::Response(int status_, std::string body_, std::string content_type) : status(status_), body(std::move(body_)) {
  if (!content_type.empty()) headers.set("content-type", std::move(content_type));
}

Response Response::json(const ordered_json& value, int status) {
  return Response(status, answer_text(value), "application/json");
}

Response Response::text(std::string body, int status) {
  return Response(status, std::move(body), "text/plain; charset=utf-8");
}

Response Response::html(std::string body, int status) {
  return Response(status, std::move(body), "text/html; charset=utf-8");
}

Response Response::empty(int status) { return Response(status, "", ""); }

Response Response::redirect(std::string location, int status) {
  Response r(status, "", "");
  r.headers.set("location", std::move(location));
  return r;
}

Response Response::ndjson(Source source, std::function<void()> close) {
  Response r(200, "", "application/x-ndjson");
  // The stream is pulled after the layers returned; it keeps the context the route built it in.
  r.stream = app::ctx::wrap(std::move(source));
  if (close) r.on_close = app::ctx::wrap(std::move(close));
  return r;
}

Response Response::sse(Source source, std::function<void()> close) {
  Response r(200, "", "text/event-stream; charset=utf-8");
  r.headers.set("cache-control", "no-cache");
  // The stream is pulled after the layers returned; it keeps the context the route built it in.
  r.stream = app::ctx::wrap(std::move(source));
  if (close) r.on_close = app::ctx::wrap(std::move(close));
  return r;
}

Response Response::from_error(const HttpError& e) {
  ordered_json body = ordered_json::object();
  body["detail"] = e.detail;
  Response r = json(body, e.status);
  for (const auto& [k, v] : e.headers) r.headers.add(k, v);
  return r;
}

}  // namespace app::web
