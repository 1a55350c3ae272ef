#include "app/routers/divuruvav_common.hpp"

#include <cmath>
#include <cstdlib>
#include <mutex>

#include "app/session/record.hpp"

namespace app::routers::divuruvav_api {

namespace {

std::mutex& demo_m() {
  static std::mutex m;
  return m;
}
std::function<EnginePtr()>& demo_building() {
  static std::function<EnginePtr()> f;
  return f;
}

}  // namespace

Answer memoised(const AnswerKey& key, const std::function<Json(Engine&)>& compute, bool chart_start) {
  return engines::_engine_memo(
      key, [&compute] { return share(compute(*engines::_engine())); }, chart_start);
}

Answer memoised_shared(const AnswerKey& key, const std::function<Answer(Engine&)>& compute, bool chart_start) {
  return engines::_engine_memo(
      key, [&compute] { return compute(*engines::_engine()); }, chart_start);
}

// ---- Build progress ----------------------------------------------------------------------------------

void set_demo_building_engine(std::function<EnginePtr()> building_engine) {
  std::lock_guard g(demo_m());
  demo_building() = std::move(building_engine);
}

EnginePtr awaited_engine() {
  if (session::current_session()->demo_waiting.load()) {
    std::function<EnginePtr()> f;
    {
      std::lock_guard g(demo_m());
      f = demo_building();
    }
    if (f)
      if (EnginePtr demo = f()) return demo;
  }
  return engines::_engine();
}

Json build_status_now() { return awaited_engine()->build_status(); }

// ---- Refusals and parameters ---------------------------------------------------------------------------

void refuse(int status, const std::string& detail) { throw web::HttpError(status, detail); }

std::optional<std::string> as_of_param(const web::Request& req) { return web::query_str(req, "asOf"); }

std::int64_t int_param(const web::Request& req, const std::string& name, std::int64_t fallback) {
  return web::query_int(req, name).value_or(fallback);
}

std::int64_t int_param_in(const web::Request& req, const std::string& name, std::int64_t fallback, std::int64_t lo,
                          std::int64_t hi) {
  const std::int64_t v = int_param(req, name, fallback);
  auto issue = [&](const char* type, const std::string& msg) {
    throw web::ValidationError(Json::array(
        {web::validation_issue(type, Json::array({"query", name}), msg, *web::query_str(req, name))}));
  };
  if (v < lo) issue("greater_than_equal", "Input should be greater than or equal to " + std::to_string(lo));
  if (v > hi) issue("less_than_equal", "Input should be less than or equal to " + std::to_string(hi));
  return v;
}

std::optional<double> finite_number(const Json& v) {
  double d;
  if (v.is_number()) {
    d = v.get<double>();
  } else if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (s.empty() || s.size() > 64) return std::nullopt;
    char* end = nullptr;
    d = std::strtod(s.c_str(), &end);
    while (end && (*end == ' ' || *end == '\t')) ++end;
    if (!end || *end != '\0' || end == s.c_str()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

// ---- Route declaration ---------------------------------------------------------------------------------

web::Response respond(const Answer& answer) { return web::Response::json(*answer); }
web::Response respond(const Json& answer) { return web::Response::json(answer); }

web::Route& heavy(web::Route& route) {
  route.slow = true;
  return route;
}

}  // namespace app::routers::divuruvav_api
