// The value history of the portfolio, the same split by holding, its all-time returns, where its
// value came from, its return history, the consumer-price line with the inflation hurdle and its
// returns net of inflation: thin layers over the engine's views and the consumer-price series,
// memoised per engine and key.
#include <algorithm>

#include "app/analytics/analytics.hpp"
#include "app/divuruvav/analytics_contrib.hpp"
#include "app/divuruvav/analytics_performance.hpp"
#include "app/divuruvav/analytics_prices.hpp"
#include "app/divuruvav/views.hpp"
#include "app/refdata/inflation.hpp"
#include "app/routers/divuruvav_api.hpp"
#include "app/web/schema.hpp"

namespace app::routers::divuruvav_api {

Answer divuruvav_history() {
  return memoised_shared(memo_key("history"), [](Engine& e) { return divuruvav::views::history(e); });
}

Answer divuruvav_history_by_asset(std::int64_t top) {
  const int t = static_cast<int>(std::clamp<std::int64_t>(top, 1, HISTORY_TOP_MAX));
  return memoised(memo_key("history_by_asset", t), [t](Engine& e) { return divuruvav::views::history_by_asset(e, t); });
}

Answer divuruvav_performance(const std::optional<std::string>& asOf) {
  return with_as_of(asOf, [](const std::optional<divuruvav::Day>&) {
    return memoised(memo_key("performance"), [](Engine& e) { return divuruvav::performance(e); });
  });
}

Answer divuruvav_contributions(const std::optional<std::string>& asOf) {
  return with_as_of(asOf, [](const std::optional<divuruvav::Day>&) {
    return memoised_shared(memo_key("contributions"), [](Engine& e) { return divuruvav::contributions(e); });
  });
}

Answer divuruvav_performance_history(const std::optional<std::string>& start) {
  // Every start on or before the first day (or none, or unreadable) shares the entry of null.
  const std::string day = divuruvav::chart_start(*engines::_engine(), start);
  const Json key_day = day.empty() ? Json(nullptr) : Json(day);
  return memoised(
      memo_key("performance_history", key_day),
      [&day](Engine& e) {
        return divuruvav::performance_history(e, day.empty() ? std::nullopt : std::optional<std::string>(day));
      },
      /*chart_start=*/true);
}

Answer divuruvav_inflation(const std::optional<std::string>& start) {
  const std::string day = divuruvav::chart_start(*engines::_engine(), start);
  return memoised(
      memo_key("inflation", day),
      [&day](Engine& e) {
        return inflation::chart_payload(e, day.empty() ? std::nullopt : std::optional<std::string>(day));
      },
      /*chart_start=*/true);
}

Answer divuruvav_real_returns(const std::optional<std::string>& asOf) {
  return with_as_of(asOf, [](const std::optional<divuruvav::Day>&) {
    return memoised(memo_key("real_returns"), [](Engine& e) { return inflation::real_returns(e); });
  });
}

void add_history_routes(web::Router& r) {
  heavy(r.get("/api/divuruvav/history", [](web::Request&) { return respond(divuruvav_history()); },
              "divuruvav_history"));
  heavy(r.get("/api/divuruvav/history/by-asset",
              [](web::Request& req) { return respond(divuruvav_history_by_asset(int_param(req, "top", 20))); },
              "divuruvav_history_by_asset"))
      .query("top", web::schema::integer(1, HISTORY_TOP_MAX, 20), "how many holdings get a line (held to 1..30)");
  heavy(r.get("/api/divuruvav/diversification-history",
              [](web::Request&) { return respond(analytics::diversification_history_data()); },
              "divuruvav_diversification_history"));
  with_as_of_param(heavy(r.get("/api/divuruvav/performance",
                               [](web::Request& req) { return respond(divuruvav_performance(as_of_param(req))); },
                               "divuruvav_performance")));
  with_as_of_param(heavy(r.get("/api/divuruvav/contributions",
                               [](web::Request& req) { return respond(divuruvav_contributions(as_of_param(req))); },
                               "divuruvav_contributions")));
  heavy(r.get("/api/divuruvav/performance-history",
              [](web::Request& req) { return respond(divuruvav_performance_history(web::query_str(req, "start"))); },
              "divuruvav_performance_history"))
      .query("start", web::schema::date(), "the chart's first day");
  heavy(r.get("/api/divuruvav/inflation",
              [](web::Request& req) { return respond(divuruvav_inflation(web::query_str(req, "start"))); },
              "divuruvav_inflation"))
      .query("start", web::schema::date(), "the chart's first day");
  with_as_of_param(heavy(r.get("/api/divuruvav/real-returns",
                               [](web::Request& req) { return respond(divuruvav_real_returns(as_of_param(req))); },
                               "divuruvav_real_returns")));
}

}  // namespace app::routers::divuruvav_api
