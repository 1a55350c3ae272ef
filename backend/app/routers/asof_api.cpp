#include "app/routers/asof_api.hpp"

#include "app/analytics/analytics.hpp"
#include "app/portfolio/engines.hpp"
#include "app/routers/divuruvav_api.hpp"
#include "app/store/accounts.hpp"
#include "app/web/schema.hpp"

namespace app::routers::asof_api {

asof::Answer asof_range() { return asof::cached_range(engines::_engine()); }

Json asof_state(const std::optional<std::string>& date, const std::optional<std::string>& parts) {
  const engines::EnginePtr e = engines::_engine();
  const std::vector<std::string> asked = asof::parse_parts(parts);
  const asof::Answer state = asof::state(e, date, asked);
  if (!state->contains("summary")) return *state;
  // The account fields change with the owner's settings, so they are read on every request and
  // added to copies of the top level and the summary.
  Json out = Json::object();
  for (const auto& [k, v] : state->items()) {
    if (k != "summary") {
      out[k] = v;
      continue;
    }
    Json summary = v;
    summary["accountNames"] = store::account_names();
    summary["accountPlatforms"] = store::account_platforms();
    out[k] = std::move(summary);
  }
  return out;
}

web::Router router() {
  asof::Neighbours n;
  // Past days keep the same summary page the live summary route answers.
  n.summary = [](divuruvav::Engine& e) { return divuruvav_api::engine_summary(e); };
  n.performance = [] { return *divuruvav_api::divuruvav_performance(); };
  n.contributions = [] { return *divuruvav_api::divuruvav_contributions(); };
  // The allocation breakdown under the engine memo key the breakdown route shares; an answer still
  // waiting for metadata is served but not kept, so the next request computes it anew.
  n.breakdown = [] {
    const divuruvav::AnswerKey key = divuruvav_api::memo_key("breakdown");
    const divuruvav_api::Answer a =
        divuruvav_api::memoised(key, [](divuruvav::Engine&) { return analytics::_divuruvav_breakdown_uncached(); });
    if (a && a->is_object() && a->contains("pending") && !(*a)["pending"].is_null()) engines::_drop_engine_memo(key);
    return a ? *a : Json(nullptr);
  };
  asof::set_neighbours(std::move(n));

  web::Router r;
  auto& range = r.get(
      "/api/divuruvav/asof/range", [](web::Request&) { return web::Response::json(*asof_range()); }, "asof_range");
  range.slow = true;
  auto& state = r.get(
      "/api/divuruvav/asof",
      [](web::Request& req) {
        return web::Response::json(asof_state(req.query_param("date"), req.query_param("parts")));
      },
      "asof_state");
  std::string parts;
  for (auto p : asof::PARTS) parts += (parts.empty() ? "" : ", ") + std::string(p);
  state.query("date", web::schema::date(), "the day (absent or empty: the latest day, live)")
      .query("parts", web::schema::string("summary,performance,contributions,breakdown"),
             "comma-separated parts out of: " + parts);
  state.slow = true;
  return r;
}

}  // namespace app::routers::asof_api
