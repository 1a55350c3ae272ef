#include "app/web/app.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "app/compat/json.hpp"
#include "app/compat/numbers.hpp"
#include "app/compat/text.hpp"
#include "app/core/ctx.hpp"
#include "app/core/logging.hpp"
#include "app/web/docs_pages.hpp"

namespace app::web {
namespace {

std::shared_ptr<spdlog::logger> log() {
  static auto l = app::logging::get("app.web");
  return l;
}

bool match_from(const std::vector<Route::Token>& ps, std::size_t pi, std::string_view path, std::size_t at,
                std::map<std::string, std::string>& out) {
  if (pi == ps.size()) return at == path.size();
  const auto& p = ps[pi];
  std::string_view rest = path.substr(at);
  if (p.kind == 0) {
    if (rest.substr(0, p.text.size()) != p.text) return false;
    return match_from(ps, pi + 1, path, at + p.text.size(), out);
  }
  std::size_t longest = p.kind == 1 ? std::min(rest.find('/'), rest.size()) : rest.size();
  std::size_t shortest = p.kind == 1 ? 1 : 0;
  for (std::size_t len = longest + 1; len-- > shortest;) {
    if (match_from(ps, pi + 1, path, at + len, out)) {
      out[p.text] = std::string(rest.substr(0, len));
      return true;
    }
    if (len == 0) break;
  }
  return false;
}

bool method_allowed(const Route& r, std::string_view method) {
  if (r.mount) return true;
  for (const auto& m : r.methods) {
    if (m == method) return true;
    if (m == "GET" && method == "HEAD") return true;
  }
  return false;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::shared_ptr<Route> make_route(std::vector<std::string> methods, std::string path, Handler handler,
                                  std::string name) {
  auto r = std::make_shared<Route>();
  for (auto& m : methods) r->methods.push_back(upper(m));
  r->path = std::move(path);
  r->handler = std::move(handler);
  r->name = std::move(name);
  r->compile();
  return r;
}

}  // namespace

void Route::compile() {
  tokens.clear();
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t open = path.find('{', i);
    std::size_t close = open == std::string::npos ? std::string::npos : path.find('}', open);
    if (open == std::string::npos || close == std::string::npos) {
      tokens.push_back({path.substr(i), 0});
      break;
    }
    if (open > i) tokens.push_back({path.substr(i, open - i), 0});
    std::string param = path.substr(open + 1, close - open - 1);
    std::size_t colon = param.find(':');
    if (colon != std::string::npos && param.substr(colon + 1) == "path") {
      tokens.push_back({param.substr(0, colon), 2});
    } else {
      tokens.push_back({colon == std::string::npos ? param : param.substr(0, colon), 1});
    }
    i = close + 1;
  }
}

std::optional<std::map<std::string, std::string>> Route::match(std::string_view p) const {
  if (mount) {
    std::string_view prefix = path;
    if (prefix == "/" || p == prefix) return std::map<std::string, std::string>{{"path", std::string(p)}};
    if (p.substr(0, prefix.size()) == prefix && p.size() > prefix.size() && p[prefix.size()] == '/')
      return std::map<std::string, std::string>{{"path", std::string(p.substr(prefix.size()))}};
    return std::nullopt;
  }
  std::map<std::string, std::string> out;
  if (!match_from(tokens, 0, p, 0, out)) return std::nullopt;
  return out;
}

Route& Route::query(std::string name, ordered_json schema, std::string description, bool required) {
  params.push_back({std::move(name), "query", std::move(schema), required, std::move(description)});
  return *this;
}

Route& Route::header(std::string name, ordered_json schema, std::string description) {
  params.push_back({std::move(name), "header", std::move(schema), false, std::move(description)});
  return *this;
}

Route& Route::path_param(std::string name, ordered_json schema, std::string description) {
  params.push_back({std::move(name), "path", std::move(schema), true, std::move(description)});
  return *this;
}

Route& Route::body(ordered_json schema, std::string content_type) {
  body_schema = std::move(schema);
  body_type = std::move(content_type);
  return *this;
}

Route& Route::answers(ordered_json schema) {
  answer_schema = std::move(schema);
  return *this;
}

Route& Route::describe(std::string text) {
  summary = std::move(text);
  return *this;
}

Route& Router::add(std::vector<std::string> methods, std::string path, Handler handler, std::string name) {
  routes_.push_back(make_route(std::move(methods), std::move(path), std::move(handler), std::move(name)));
  return *routes_.back();
}

App::App(AppOptions options) : options_(std::move(options)) {
  if (!options_.openapi_url.empty()) {
    auto& r = add_route({"GET"}, options_.openapi_url, [this](Request&) {
      std::shared_ptr<const std::string> text;
      {
        std::lock_guard lk(openapi_mu_);
        if (openapi_version_ != version_ || !openapi_text_) {
          openapi_text_ = std::make_shared<const std::string>(openapi().dump());
          openapi_version_ = version_;
        }
        text = openapi_text_;
      }
      return Response(200, *text, "application/json");
    }, "openapi");
    r.in_schema = false;
    if (!options_.docs_url.empty()) {
      auto& d = add_route({"GET"}, options_.docs_url, [this](Request&) {
        return Response::html(docs_page(options_.title, options_.openapi_url));
      }, "swagger_ui_html");
      d.in_schema = false;
    }
    if (!options_.redoc_url.empty()) {
      auto& d = add_route({"GET"}, options_.redoc_url, [this](Request&) {
        return Response::html(redoc_page(options_.title, options_.openapi_url));
      }, "redoc_html");
      d.in_schema = false;
    }
  }
}

void App::add_layer(Layer layer) { layers_.push_back(std::move(layer)); }

Route& App::add_route(std::vector<std::string> methods, std::string path, Handler handler, std::string name) {
  routes_.push_back(make_route(std::move(methods), std::move(path), std::move(handler), std::move(name)));
  ++version_;
  return *routes_.back();
}

void App::mount(std::string prefix, std::string name, Handler handler) {
  if (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  auto r = make_route({}, std::move(prefix), std::move(handler), std::move(name));
  r->mount = true;
  r->in_schema = false;
  routes_.push_back(std::move(r));
  ++version_;
}

void App::include_flat(const Router& router) {
  routes_.insert(routes_.end(), router.routes().begin(), router.routes().end());
  ++version_;
}

void include_flat(App& app, const Router& router) { app.include_flat(router); }

std::uint64_t App::routes_version() const { return version_; }

std::vector<std::shared_ptr<const Route>> App::routes() const { return {routes_.begin(), routes_.end()}; }

void App::set_body_limit(BodyLimitHook hook) { body_limit_ = std::move(hook); }

void App::set_direct_answer_filter(std::function<void(const Request*, Response&)> filter) {
  direct_filter_ = std::move(filter);
}

void App::filter_direct_answer(const Request* req, Response& res) const {
  if (direct_filter_) direct_filter_(req, res);
}

BodyPolicy App::body_policy(std::string_view method, std::string_view path, const Headers& headers) const {
  if (body_limit_) return body_limit_(method, path, headers);
  return BodyPolicy{};
}

void App::add_head_guard(HeadGuard guard) { head_guards_.push_back(std::move(guard)); }

BodyPolicy App::head_policy(Request& req) const {
  for (const auto& guard : head_guards_) {
    if (auto refusal = guard(req)) {
      BodyPolicy policy;
      policy.refuse = std::move(refusal);
      return policy;
    }
  }
  return body_policy(req.method, req.path, req.headers);
}

bool App::is_slow(std::string_view method, std::string_view path) const {
  for (const auto& r : routes_) {
    if (!method_allowed(*r, method) || !r->match(path)) continue;
    return r->slow;
  }
  return false;
}

void App::on_start(std::function<void()> hook) { start_hooks_.push_back(std::move(hook)); }
void App::on_stop(std::function<void()> hook) { stop_hooks_.push_back(std::move(hook)); }
void App::set_start_hooks(std::vector<std::function<void()>> hooks) { start_hooks_ = std::move(hooks); }
void App::set_stop_hooks(std::vector<std::function<void()>> hooks) { stop_hooks_ = std::move(hooks); }

void App::run_start_hooks() {
  for (auto& h : start_hooks_) h();
}

void App::run_stop_hooks() {
  for (auto& h : stop_hooks_) {
    try {
      h();
    } catch (const std::exception& e) {
      log()->error("Stop hook failed: {}", e.what());
    } catch (...) {
      log()->error("Stop hook failed");
    }
  }
}

bool App::in_api(std::string_view path) const {
  const std::string& p = options_.api_prefix;
  if (p.empty()) return false;
  return path.substr(0, p.size()) == p && (path.size() == p.size() || path[p.size()] == '/');
}

Response App::route(Request& req) const {
  if (req.refusal) return Response::from_error(*req.refusal);
  std::vector<std::string> allowed;
  const bool api = in_api(req.path);
  for (const auto& r : routes_) {
    // A mount (the front end's files) never answers an API path, nor a path a route declares for
    // other methods: those get the route table's own JSON 404 and 405.
    if (r->mount && (api || !allowed.empty())) continue;
    auto params = r->match(req.path);
    if (!params) continue;
    if (method_allowed(*r, req.method)) {
      req.path_params = std::move(*params);
      return r->handler(req);
    }
    for (const auto& m : r->methods)
      if (std::find(allowed.begin(), allowed.end(), m) == allowed.end()) allowed.push_back(m);
  }
  if (!allowed.empty()) {
    std::string allow;
    for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
    throw HttpError(405, "Method Not Allowed", Headers{{"allow", allow}});
  }
  throw HttpError(404, "Not Found");
}

Response App::handle(Request& req) const {
  // The client address enters the context through the session layer, which knows whether proxy
  // headers count; the peer address is on the request for whoever needs it.
  ctx::Bind bind(ctx::current());

  // Layer i (counted from the outermost) hands the request to i + 1; the route table is innermost.
  // An HttpError becomes its answer at the level that raised it, so the outer layers see an answer.
  std::function<Response(std::size_t, Request&)> call = [&](std::size_t i, Request& r) -> Response {
    try {
      if (i == layers_.size()) return route(r);
      const Layer& layer = layers_[layers_.size() - 1 - i];
      Next next = [&call, i](Request& r2) { return call(i + 1, r2); };
      return layer(r, next);
    } catch (const HttpError& e) {
      return Response::from_error(e);
    }
  };
  try {
    return call(0, req);
  } catch (const std::exception& e) {
    log()->error("Exception in {} {}: {}", req.method, req.path, e.what());
  } catch (...) {
    log()->error("Exception in {} {}: unknown error", req.method, req.path);
  }
  return Response::json(ordered_json{{"detail", "Internal Server Error"}}, 500);
}

ordered_json App::openapi() const {
  const std::string scheme = "launchHeader";
  ordered_json paths = ordered_json::object();
  for (const auto& r : routes_) {
    if (!r->in_schema || r->mount) continue;
    ordered_json& item = paths[r->path];
    auto param_json = [](const ParamDoc& p) {
      ordered_json o{{"name", p.name}, {"in", p.in}, {"required", p.in == "path" || p.required}};
      if (!p.description.empty()) o["description"] = p.description;
      o["schema"] = p.schema.is_null() ? ordered_json{{"type", "string"}} : p.schema;
      return o;
    };
    ordered_json params = ordered_json::array();
    for (const auto& t : r->tokens) {
      if (t.kind == 0) continue;
      auto it = std::find_if(r->params.begin(), r->params.end(),
                             [&](const ParamDoc& p) { return p.in == "path" && p.name == t.text; });
      params.push_back(param_json(it != r->params.end() ? *it : ParamDoc{t.text, "path", {}, true, ""}));
    }
    for (const auto& p : r->params)
      if (p.in != "path") params.push_back(param_json(p));
    for (const auto& m : r->methods) {
      std::string lower = m;
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string op_id = r->name.empty() ? "route" : r->name;
      for (char ch : r->path) op_id.push_back(std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_');
      op_id += "_" + lower;
      ordered_json op = ordered_json::object();
      op["summary"] = r->summary.empty() ? r->name : r->summary;
      op["operationId"] = op_id;
      if (!params.empty()) op["parameters"] = params;
      if (!r->body_schema.is_null())
        op["requestBody"] = {{"required", true}, {"content", {{r->body_type, {{"schema", r->body_schema}}}}}};
      ordered_json ok{{"description", "Successful Response"}};
      if (!r->answer_schema.is_null()) ok["content"] = {{"application/json", {{"schema", r->answer_schema}}}};
      op["responses"] = {{"200", std::move(ok)}};
      if (!params.empty() || !r->body_schema.is_null() || m != "GET")
        op["responses"]["422"] = {{"description", "Validation Error"}};
      // The key guards the API's operations (every operation when the API has no prefix).
      if (!options_.api_key_header.empty() && (options_.api_prefix.empty() || in_api(r->path)))
        op["security"] = ordered_json::array({{{scheme, ordered_json::array()}}});
      item[lower] = std::move(op);
    }
  }
  ordered_json doc = ordered_json::object();
  doc["openapi"] = "3.1.0";
  doc["info"] = {{"title", options_.title}, {"version", options_.version}};
  doc["paths"] = std::move(paths);
  if (!options_.api_key_header.empty())
    doc["components"] = {{"securitySchemes",
                          {{scheme,
                            {{"type", "apiKey"},
                             {"in", "header"},
                             {"name", options_.api_key_header},
                             {"description", "The launch secret the desktop shell hands the front end."}}}}}};
  return doc;
}

// ---- Typed parameters

ordered_json validation_issue(std::string type, ordered_json loc, std::string msg, ordered_json input) {
  ordered_json o = ordered_json::object();
  o["type"] = std::move(type);
  o["loc"] = std::move(loc);
  o["msg"] = std::move(msg);
  o["input"] = std::move(input);
  return o;
}

ValidationError::ValidationError(ordered_json issues) : HttpError(422, std::move(issues)) {}

void Validator::raise_if_any() const {
  if (!issues_.empty()) throw ValidationError(issues_);
}

namespace {

[[noreturn]] void fail(std::string type, std::string where, const std::string& name, std::string msg,
                       ordered_json input) {
  throw ValidationError(ordered_json::array({validation_issue(std::move(type), ordered_json::array({where, name}),
                                                              std::move(msg), std::move(input))}));
}

std::optional<std::int64_t> parse_int(std::string_view s) {
  std::string t(s);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.pop_back();
  std::size_t b = 0;
  while (b < t.size() && std::isspace(static_cast<unsigned char>(t[b]))) ++b;
  t = t.substr(b);
  if (t.empty()) return std::nullopt;
  std::size_t i = (t[0] == '-' || t[0] == '+') ? 1 : 0;
  if (i == t.size()) return std::nullopt;
  for (std::size_t k = i; k < t.size(); ++k)
    if (!std::isdigit(static_cast<unsigned char>(t[k]))) return std::nullopt;
  errno = 0;
  long long v = std::strtoll(t.c_str(), nullptr, 10);
  if (errno == ERANGE) return std::nullopt;
  return v;
}

const char* INT_MSG = "Input should be a valid integer, unable to parse string as an integer";

}  // namespace

std::string path_str(const Request& req, const std::string& name) {
  auto it = req.path_params.find(name);
  if (it == req.path_params.end()) fail("missing", "path", name, "Field required", nullptr);
  return it->second;
}

std::int64_t path_int(const Request& req, const std::string& name) {
  std::string s = path_str(req, name);
  auto v = parse_int(s);
  if (!v) fail("int_parsing", "path", name, INT_MSG, s);
  return *v;
}

namespace {

// A query value as text: the raw bytes after form decoding, refused when they are not UTF-8 (the
// refusal shows them with each bad part replaced, so the answer itself stays valid JSON).
std::optional<std::string> query_text(const Request& req, const std::string& name) {
  auto v = req.query_param(name);
  if (v && !compat::text::is_valid_utf8(*v))
    fail("string_unicode", "query", name, "Input should be a valid string, unable to parse raw data as a unicode string",
         compat::text::decode_utf8_replace(*v));
  return v;
}

}  // namespace

std::optional<std::string> query_str(const Request& req, const std::string& name) { return query_text(req, name); }

std::string query_required(const Request& req, const std::string& name) {
  auto v = query_text(req, name);
  if (!v) fail("missing", "query", name, "Field required", nullptr);
  return *v;
}

std::optional<std::int64_t> query_int(const Request& req, const std::string& name) {
  auto s = query_text(req, name);
  if (!s) return std::nullopt;
  auto v = parse_int(*s);
  if (!v) fail("int_parsing", "query", name, INT_MSG, *s);
  return v;
}

std::optional<double> query_float(const Request& req, const std::string& name) {
  auto s = query_text(req, name);
  if (!s) return std::nullopt;
  // Plain decimal text only: words (nan, inf, Infinity), other bases (0x10) and values beyond
  // the double range are not numbers a client means.
  auto v = compat::numbers::parse_decimal(*s);
  if (!v)
    fail("float_parsing", "query", name, "Input should be a valid number, unable to parse string as a number", *s);
  return v;
}

std::optional<bool> query_bool(const Request& req, const std::string& name) {
  auto s = query_text(req, name);
  if (!s) return std::nullopt;
  std::string l = *s;
  for (char& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const char* T[] = {"1", "true", "t", "yes", "y", "on"};
  static const char* F[] = {"0", "false", "f", "no", "n", "off"};
  for (auto t : T)
    if (l == t) return true;
  for (auto f : F)
    if (l == f) return false;
  fail("bool_parsing", "query", name, "Input should be a valid boolean, unable to interpret input", *s);
}

ordered_json json_body(const Request& req) {
  if (req.body.empty()) {
    throw ValidationError(
        ordered_json::array({validation_issue("missing", ordered_json::array({"body"}), "Field required", nullptr)}));
  }
  try {
    return compat::json::loads(req.body);
  } catch (const compat::json::JsonError& e) {
    ordered_json issue = validation_issue("json_invalid", ordered_json::array({"body", e.pos()}), "JSON decode error",
                                          ordered_json::object());
    issue["ctx"] = {{"error", e.reason()}};
    throw ValidationError(ordered_json::array({issue}));
  }
}

ordered_json json_object_body(const Request& req) {
  ordered_json v = json_body(req);
  if (!v.is_object()) {
    throw ValidationError(ordered_json::array({validation_issue(
        "model_attributes_type", ordered_json::array({"body"}),
        "Input should be a valid dictionary or object to extract fields from", v)}));
  }
  return v;
}

}  // namespace app::web
