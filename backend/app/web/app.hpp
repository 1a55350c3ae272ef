#pragma once
// The HTTP application: an ordered stack of layers (the last added runs first), a route table matched
// in registration order with "{name}" and "{name:path}" parameters, mounts for whole path prefixes,
// the body-limit hook the server asks before it reads a body, start and stop hooks, and the generated
// API description with its two documentation pages.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/web/http.hpp"

namespace app::web {

using Handler = std::function<Response(Request&)>;

// What the API description says of one parameter a handler reads. Path parameters the route does
// not describe are listed as required strings.
struct ParamDoc {
  std::string name;
  std::string in = "query";  // "query", "path" or "header"
  ordered_json schema;       // JSON Schema of the value: type, bounds, default, enum
  bool required = false;
  std::string description;
};
using Next = std::function<Response(Request&)>;
// A layer answers by itself or calls `next`; it may edit the inner answer's headers before returning.
using Layer = std::function<Response(Request&, const Next& next)>;

struct Route {
  std::vector<std::string> methods;  // upper case; a GET route answers HEAD too
  std::string path;                  // pattern, e.g. "/api/report/{symbol}" or "/x/{key:path}"
  Handler handler;
  std::string name;
  std::string summary;
  bool mount = false;                // matches `path` and everything below it, any method
  bool in_schema = true;
  // Blocking work (imports, builds, heavy analytics): run on the server's bounded handler pool,
  // which refuses with 503 when full. Other routes answer on the thread that read the request.
  bool slow = false;

  // The API description of the operation: the parameters the handler reads, the JSON Schema of its
  // request body (null: it reads none) under `body_type`, and the schema of its main answer (null:
  // not described).
  std::vector<ParamDoc> params;
  ordered_json body_schema;
  std::string body_type = "application/json";
  ordered_json answer_schema;
  Route& query(std::string name, ordered_json schema, std::string description = "", bool required = false);
  Route& header(std::string name, ordered_json schema, std::string description = "");
  Route& path_param(std::string name, ordered_json schema, std::string description = "");
  Route& body(ordered_json schema, std::string content_type = "application/json");
  Route& answers(ordered_json schema);
  Route& describe(std::string text);

  // The pattern split into literal text and parameters; built by compile() (the adders call it).
  struct Token {
    std::string text;  // literal text, or the parameter's name
    int kind = 0;      // 0 literal, 1 "{name}" (one segment), 2 "{name:path}" (the rest, "/" included)
  };
  std::vector<Token> tokens;
  void compile();

  // Parameters when the path matches the pattern, nullopt otherwise.
  std::optional<std::map<std::string, std::string>> match(std::string_view path) const;
};

// A list of routes declared with their full paths, mounted on an App with include_flat.
class Router {
 public:
  Route& add(std::vector<std::string> methods, std::string path, Handler handler, std::string name = "");
  Route& get(std::string path, Handler h, std::string name = "") { return add({"GET"}, std::move(path), std::move(h), std::move(name)); }
  Route& post(std::string path, Handler h, std::string name = "") { return add({"POST"}, std::move(path), std::move(h), std::move(name)); }
  Route& put(std::string path, Handler h, std::string name = "") { return add({"PUT"}, std::move(path), std::move(h), std::move(name)); }
  Route& del(std::string path, Handler h, std::string name = "") { return add({"DELETE"}, std::move(path), std::move(h), std::move(name)); }
  const std::vector<std::shared_ptr<Route>>& routes() const { return routes_; }

 private:
  std::vector<std::shared_ptr<Route>> routes_;
};

// What the server does with a request's body, decided on its headers alone.
struct BodyPolicy {
  std::optional<HttpError> refuse;  // answer this instead of reading the body
  std::uint64_t cap = 2097152;      // most body bytes accepted
  std::string too_large = "The request is too large.";  // detail of the 413 past the cap
  std::shared_ptr<void> hold;       // kept until the answer has been sent
};
using BodyLimitHook = std::function<BodyPolicy(std::string_view method, std::string_view path, const Headers&)>;
// A check decided on the request line and headers alone (the launch guard, Host/Origin): an error
// refuses the request before any body byte is read and before the body-limit hook runs, so a
// refused request never takes a slot. The layer that makes the same check still runs and answers.
using HeadGuard = std::function<std::optional<HttpError>(Request&)>;

struct AppOptions {
  std::string title = "Quorvella";
  std::string version = "0.1.0";
  // Empty switches the page (or the description) off.
  std::string openapi_url = "/openapi.json";
  std::string docs_url = "/docs";
  std::string redoc_url = "/redoc";
  // The request header that carries the caller's key, declared in the description as an "apiKey"
  // security scheme of the API's operations, so the documentation page's authorize step sends it;
  // empty: none.
  std::string api_key_header = "";
  // Paths at or below this prefix (e.g. "/api") belong to the API: no mount answers them, so an
  // unknown path or method there answers the JSON 404 or 405 of the route table; empty: none.
  std::string api_prefix = "";
};

class App {
 public:
  explicit App(AppOptions options = {});

  const AppOptions& options() const { return options_; }

  void add_layer(Layer layer);
  Route& add_route(std::vector<std::string> methods, std::string path, Handler handler, std::string name = "");
  Route& get(std::string path, Handler h, std::string name = "") { return add_route({"GET"}, std::move(path), std::move(h), std::move(name)); }
  Route& post(std::string path, Handler h, std::string name = "") { return add_route({"POST"}, std::move(path), std::move(h), std::move(name)); }
  // Everything at or below `prefix` ("/" for all paths) goes to `handler`, whatever the method.
  void mount(std::string prefix, std::string name, Handler handler);
  // Appends the router's route entries as they are (no prefix) and bumps the route-table version.
  void include_flat(const Router& router);
  std::uint64_t routes_version() const;
  std::vector<std::shared_ptr<const Route>> routes() const;

  void set_body_limit(BodyLimitHook hook);
  BodyPolicy body_policy(std::string_view method, std::string_view path, const Headers& headers) const;
  // Head guards run in the order added, before the body-limit hook.
  void add_head_guard(HeadGuard guard);
  // What the server does with a request whose head has been read: the first head guard's refusal,
  // else the body-limit hook's policy.
  BodyPolicy head_policy(Request& req) const;
  // Whether the route that would answer the request is declared slow.
  bool is_slow(std::string_view method, std::string_view path) const;
  // Answers the server makes itself (malformed or oversized heads, a full worker queue) run no
  // layer; this filter gives them what the outermost layers add to every answer. `req` is null
  // when the request head could not be read.
  void set_direct_answer_filter(std::function<void(const Request* req, Response&)> filter);
  void filter_direct_answer(const Request* req, Response& res) const;

  void on_start(std::function<void()> hook);
  void on_stop(std::function<void()> hook);
  // Replaces every hook of that kind.
  void set_start_hooks(std::vector<std::function<void()>> hooks);
  void set_stop_hooks(std::vector<std::function<void()>> hooks);
  void run_start_hooks();
  void run_stop_hooks();  // each hook runs even when an earlier one failed (failures are logged)

  // Runs the layers and the route table. Never throws: an HttpError becomes its JSON answer, any
  // other failure 500 {"detail": "Internal Server Error"} with the error logged.
  Response handle(Request& req) const;

  // The machine-readable API description of the current route table.
  ordered_json openapi() const;

 private:
  Response route(Request& req) const;
  bool in_api(std::string_view path) const;

  AppOptions options_;
  std::vector<Layer> layers_;
  std::vector<std::shared_ptr<Route>> routes_;
  std::uint64_t version_ = 0;
  BodyLimitHook body_limit_;
  std::vector<HeadGuard> head_guards_;
  std::function<void(const Request*, Response&)> direct_filter_;
  std::vector<std::function<void()>> start_hooks_, stop_hooks_;
  mutable std::mutex openapi_mu_;
  mutable std::uint64_t openapi_version_ = UINT64_MAX;
  mutable std::shared_ptr<const std::string> openapi_text_;
};

// Appends `router`'s routes to `app` at their absolute paths (App::include_flat).
void include_flat(App& app, const Router& router);

// ---- Typed parameters: malformed input answers 422 {"detail": [{"type","loc","msg","input"}, ...]}.

// One entry of a 422 detail.
ordered_json validation_issue(std::string type, ordered_json loc, std::string msg, ordered_json input);

// 422 carrying a list of issues.
class ValidationError : public HttpError {
 public:
  explicit ValidationError(ordered_json issues);
};

// Collects issues across several parameters and raises them together.
class Validator {
 public:
  void add(ordered_json issue) { issues_.push_back(std::move(issue)); }
  bool ok() const { return issues_.empty(); }
  void raise_if_any() const;

 private:
  ordered_json issues_ = ordered_json::array();
};

std::string path_str(const Request& req, const std::string& name);
std::int64_t path_int(const Request& req, const std::string& name);
std::optional<std::string> query_str(const Request& req, const std::string& name);
std::string query_required(const Request& req, const std::string& name);
std::optional<std::int64_t> query_int(const Request& req, const std::string& name);
std::optional<double> query_float(const Request& req, const std::string& name);
std::optional<bool> query_bool(const Request& req, const std::string& name);
// The body parsed as JSON (422 "json_invalid" when it is not); an empty body is a missing body.
ordered_json json_body(const Request& req);
// The body as a JSON object (422 "model_attributes_type" otherwise).
ordered_json json_object_body(const Request& req);

}  // namespace app::web
