#include "app/routers/divuruvav_common.hpp"

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "app/compat/numbers.hpp"
#include "app/session/record.hpp"
#include "app/web/schema.hpp"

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

// Texts of live shared answers by object address; an entry whose answer is gone (or whose address
// now holds another answer) is stale. At most TEXTS_KEPT are kept.
constexpr std::size_t TEXTS_KEPT = 256;
struct TextEntry {
  std::weak_ptr<const Json> answer;
  std::shared_ptr<const std::string> text;
};
std::mutex& texts_m() {
  static std::mutex m;
  return m;
}
std::unordered_map<const Json*, TextEntry>& texts() {
  static std::unordered_map<const Json*, TextEntry> m;
  return m;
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

web::Route& with_as_of_param(web::Route& route) {
  return route.query("asOf", web::schema::date(), "a past day to answer as of (absent or today: live)");
}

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
    // The same plain decimal text the query readers take: no words, no other bases.
    const auto parsed = compat::numbers::parse_decimal(v.get_ref<const std::string&>());
    if (!parsed) return std::nullopt;
    d = *parsed;
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

// ---- Route declaration ---------------------------------------------------------------------------------

std::string json_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::shared_ptr<const std::string> answer_text(const Answer& answer) {
  {
    std::lock_guard g(texts_m());
    auto it = texts().find(answer.get());
    if (it != texts().end() && it->second.answer.lock() == answer) return it->second.text;
  }
  // Serialised outside the lock; two first callers may both serialise, either text is the same.
  auto text = std::make_shared<const std::string>(json_text(*answer));
  std::lock_guard g(texts_m());
  auto& m = texts();
  // Texts of answers no memo holds any longer go at once: only live answers keep a text.
  std::erase_if(m, [](const auto& kv) { return kv.second.answer.expired(); });
  if (m.size() >= TEXTS_KEPT) m.clear();
  m[answer.get()] = TextEntry{answer, text};
  return text;
}

web::Response respond(const Answer& answer) { return web::Response(200, *answer_text(answer), "application/json"); }
web::Response respond(const Json& answer) { return web::Response::json(answer); }

web::Route& heavy(web::Route& route) {
  route.slow = true;
  return route;
}

}  // namespace app::routers::divuruvav_api
