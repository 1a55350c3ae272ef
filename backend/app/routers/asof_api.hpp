#pragma once
// The HTTP face of the as-of views: which past days the owner can pick (and where price data is
// thin), and the portfolio views answered for one picked day. Both handlers are plain functions
// over the running owner's engine; the day resolution, the cut, the memo and the price basis
// belong to app::asof. Refusals are as-of errors (400) and pass through unchanged.
#include <optional>
#include <string>

#include "app/portfolio/asof.hpp"
#include "app/web/app.hpp"

namespace app::routers::asof_api {

using Json = asof::Json;

// The selectable range of the owner's engine, memoised per engine revision (never modify it).
asof::Answer asof_range();
// The as-of answer of `date` with `parts`; the parts are checked before the day is read or the
// engine built. With a summary, a new answer whose summary also carries the owner's current
// `accountNames` and `accountPlatforms` (the memoised answer never gains them).
Json asof_state(const std::optional<std::string>& date = std::nullopt,
                const std::optional<std::string>& parts = std::nullopt);

// GET /api/divuruvav/asof/range and GET /api/divuruvav/asof. Making the router also points the
// as-of parts at the portfolio router's answer functions, so both give one memoised answer.
web::Router router();

}  // namespace app::routers::asof_api
