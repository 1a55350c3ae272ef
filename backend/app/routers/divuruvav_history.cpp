// The value history of the portfolio, the same split by holding, its all-time returns and where its
// value came from: thin layers over the engine's views, memoised per engine and key.
#include <algorithm>

#include "app/divuruvav/analytics_contrib.hpp"
#include "app/divuruvav/analytics_performance.hpp"
#include "app/divuruvav/views.hpp"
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

void add_history_routes(web::Router& r) {
  heavy(r.get("/api/divuruvav/history", [](web::Request&) { return respond(divuruvav_history()); },
              "divuruvav_history"));
  heavy(r.get("/api/divuruvav/history/by-asset",
              [](web::Request& req) { return respond(divuruvav_history_by_asset(int_param(req, "top", 20))); },
              "divuruvav_history_by_asset"))
      .query("top", web::schema::integer(1, HISTORY_TOP_MAX, 20), "how many holdings get a line (held to 1..30)");
  with_as_of_param(heavy(r.get("/api/divuruvav/performance",
                               [](web::Request& req) { return respond(divuruvav_performance(as_of_param(req))); },
                               "divuruvav_performance")));
  with_as_of_param(heavy(r.get("/api/divuruvav/contributions",
                               [](web::Request& req) { return respond(divuruvav_contributions(as_of_param(req))); },
                               "divuruvav_contributions")));
}

}  // namespace app::routers::divuruvav_api
