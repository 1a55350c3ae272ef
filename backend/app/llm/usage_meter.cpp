#include "app/llm/usage_meter.hpp"

#include <chrono>
#include <cmath>
#include <mutex>

#include "app/compat/text.hpp"
#include "app/db/codecs.hpp"
#include "app/db/db.hpp"
#include "app/llm/subsidy.hpp"
#include "app/session/record.hpp"

namespace app::usage_meter {

namespace {

std::shared_ptr<spdlog::logger> log() {
  static auto l = [] {
    auto existing = spdlog::get("app.usage_meter");
    return existing ? existing : app::llm::logger()->clone("app.usage_meter");
  }();
  return l;
}

std::mutex now_mu;
std::optional<double> now_override;

double now_seconds() {
  {
    std::lock_guard lk(now_mu);
    if (now_override) return *now_override;
  }
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

const Json& usage_object(const Json& usage) {
  static const Json empty = Json::object();
  if (!app::compat::text::truthy(usage)) return empty;
  if (!usage.is_object()) throw std::invalid_argument("usage is not a keyed record");
  return usage;
}

std::int64_t count(const Json& usage, const char* key) {
  auto it = usage.find(key);
  if (it == usage.end()) return 0;
  const std::int64_t v = app::subsidy::_whole_number(*it);
  return v < 0 ? 0 : v;
}

std::string stripped_model(const std::optional<std::string>& model) {
  std::string m = model ? app::compat::text::strip(*model) : "";
  return m.empty() ? "unknown" : m;
}

}  // namespace

std::string hour_bucket(std::optional<double> when) {
  const double t = when ? *when : now_seconds();
  const auto secs = std::chrono::sys_seconds(std::chrono::seconds(static_cast<std::int64_t>(std::floor(t))));
  const auto day = std::chrono::floor<std::chrono::days>(secs);
  const std::chrono::year_month_day d{day};
  const auto hour = std::chrono::duration_cast<std::chrono::hours>(secs - day).count();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()), static_cast<int>(hour));
  return buf;
}

Json _breakdown_tokens(const Json& breakdown) {
  Json parts = Json::object();
  if (!app::compat::text::truthy(breakdown)) return parts;
  if (!breakdown.is_object()) throw std::invalid_argument("a breakdown is not a keyed record");
  for (std::string_view part : BREAKDOWN_PARTS) {
    auto it = breakdown.find(part);
    if (it == breakdown.end() || it->is_null()) continue;
    try {
      const std::int64_t v = app::subsidy::_whole_number(*it);
      parts[std::string(part)] = v < 0 ? 0 : v;
    } catch (const std::invalid_argument&) {
      // An unusable part is left out; the call is still counted.
    }
  }
  return parts;
}

void record_call(const Json& usage, const std::optional<std::string>& model, std::string_view call_type,
                 const Json& breakdown) {
  const Json& u = usage_object(usage);
  const std::int64_t tin = count(u, "in"), tout = count(u, "out");
  if (tin == 0 && tout == 0) return;
  const std::int64_t cached = std::min(count(u, "cached"), tin);
  const std::int64_t written = count(u, "cache_write");
  const std::string ct = app::call_types::validate(call_type);
  const std::string name = stripped_model(model);
  Json parts = Json::object();
  try {
    parts = _breakdown_tokens(breakdown);
  } catch (const std::exception& e) {
    log()->warn("[usage] ignoring unusable breakdown for {}: {}", call_type, e.what());
  }
  double cost = 0.0;
  try {
    cost = app::subsidy::cost_usd(name, tin, tout, cached, written) * app::call_types::cost_multiplier(ct);
  } catch (const std::exception&) {
    cost = 0.0;
  }
  const std::string hour = hour_bucket();
  auto part = [&](std::string_view p) -> std::int64_t {
    auto it = parts.find(p);
    return it == parts.end() ? 0 : it->get<std::int64_t>();
  };
  try {
    app::db::write([&](app::db::Session& s) {
      // One statement that inserts the row or adds to it: two calls in the same hour never lose a count.
      s.exec(
          "INSERT INTO llm_call_stats (hour, call_type, model, calls, in_tokens, cached_tokens, cache_write_tokens, "
          "out_tokens, cost_usd, prefix_tokens, core_tokens, tools_tokens, history_tokens) VALUES (:h, :ct, :m, 1, "
          ":i, :c, :w, :o, :cost, :p, :co, :t, :hi) ON CONFLICT (hour, call_type, model) DO UPDATE SET "
          "calls = llm_call_stats.calls + 1, in_tokens = llm_call_stats.in_tokens + excluded.in_tokens, "
          "cached_tokens = llm_call_stats.cached_tokens + excluded.cached_tokens, "
          "cache_write_tokens = llm_call_stats.cache_write_tokens + excluded.cache_write_tokens, "
          "out_tokens = llm_call_stats.out_tokens + excluded.out_tokens, "
          "cost_usd = COALESCE(llm_call_stats.cost_usd, 0) + excluded.cost_usd, "
          "prefix_tokens = COALESCE(llm_call_stats.prefix_tokens, 0) + excluded.prefix_tokens, "
          "core_tokens = COALESCE(llm_call_stats.core_tokens, 0) + excluded.core_tokens, "
          "tools_tokens = COALESCE(llm_call_stats.tools_tokens, 0) + excluded.tools_tokens, "
          "history_tokens = COALESCE(llm_call_stats.history_tokens, 0) + excluded.history_tokens",
          {{"h", hour}, {"ct", ct}, {"m", name}, {"i", tin}, {"c", cached}, {"w", written}, {"o", tout},
           {"cost", cost}, {"p", part("prefix")}, {"co", part("core")}, {"t", part("tools")}, {"hi", part("history")}});
    });
  } catch (const std::exception& e) {
    log()->warn("[usage] call-type stats failed for {}/{}: {}", ct, name, e.what());
  }
}

void record(const app::session::Session* ses, const Json& usage, const std::optional<std::string>& model,
            std::string_view call_type, const Json& breakdown) {
  const Json& u = usage_object(usage);
  const std::int64_t tin = count(u, "in"), tout = count(u, "out");
  if (tin == 0 && tout == 0) return;
  record_call(usage, model, call_type, breakdown);
  if (!ses || !ses->is_auth) return;
  try {
    app::db::write([&](app::db::Session& s) {
      s.exec("INSERT INTO llm_usage_totals (owner_sid, in_tokens, out_tokens, since) VALUES (:o, :i, :out, :since) "
             "ON CONFLICT (owner_sid) DO UPDATE SET in_tokens = llm_usage_totals.in_tokens + excluded.in_tokens, "
             "out_tokens = llm_usage_totals.out_tokens + excluded.out_tokens",
             {{"o", ses->id}, {"i", tin}, {"out", tout}, {"since", app::db::utc_now()}});
    });
  } catch (const std::exception& e) {
    log()->warn("[usage] lifetime tally failed for {}: {}", ses->id, e.what());
  }
}

Json last_breakdown(std::string_view call_type) {
  const std::string ct = app::call_types::validate(call_type);
  try {
    return app::db::with_session([&](app::db::Session& s) -> Json {
      auto rows = s.query(
          "SELECT prefix_tokens, core_tokens, tools_tokens, history_tokens FROM llm_call_stats WHERE call_type = :ct "
          "ORDER BY hour DESC LIMIT 24",
          {{"ct", ct}});
      for (const auto& row : rows) {
        Json rec = Json::object();
        bool any = false;
        for (std::size_t i = 0; i < BREAKDOWN_PARTS.size(); ++i) {
          const std::int64_t v = row[i].is_null() ? 0 : row[i].get<std::int64_t>();
          rec[std::string(BREAKDOWN_PARTS[i])] = v;
          any = any || v != 0;
        }
        if (any) return rec;
      }
      return nullptr;
    });
  } catch (const std::exception& e) {
    log()->warn("[usage] breakdown read failed for {}: {}", ct, e.what());
    return nullptr;
  }
}

Json totals(const std::string& owner_sid) {
  return app::db::with_session([&](app::db::Session& s) -> Json {
    auto row = s.query_one("SELECT in_tokens, out_tokens, since FROM llm_usage_totals WHERE owner_sid = :o",
                           {{"o", owner_sid}});
    if (!row) return nullptr;
    const auto since = (*row)[2].get<app::db::Timestamp>();
    std::string text = app::db::encode_timestamp(since);  // "YYYY-MM-DD HH:MM:SS.ffffff"
    text[10] = 'T';
    if (text.ends_with(".000000")) text.resize(text.size() - 7);
    return Json{{"in", (*row)[0].get<std::int64_t>()}, {"out", (*row)[1].get<std::int64_t>()}, {"since", text + "Z"}};
  });
}

namespace detail {
void set_now(std::optional<double> seconds) {
  std::lock_guard lk(now_mu);
  now_override = seconds;
}
}  // namespace detail

}  // namespace app::usage_meter
