#pragma once
// What every route of the portfolio router shares: its constants, its one exception class, and the
// conventions by which a handler reaches the owner's engine, answers from the engine's answer memo,
// honours an optional `asOf` day, reads build progress without waiting, refuses a request, and
// reads its parameters.
//
// Handlers are plain functions that other modules also call in-process: they take only their
// declared arguments (never the request) and return the answer. Memoised answers are shared by
// every caller of one engine and key, so they travel as `Answer` (a pointer to a constant JSON
// value) and are never modified; a handler that adds fields builds a new object.
//
// A route family lives in its own source file with a `void add_<family>_routes(web::Router&)`
// function; the router factory of divuruvav_api.cpp calls them in the order the routes must be
// matched.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/parsers/common.hpp"
#include "app/portfolio/asof.hpp"
#include "app/portfolio/engines.hpp"
#include "app/web/app.hpp"
#include "app/web/http.hpp"

namespace app::routers::divuruvav_api {

using Json = nlohmann::ordered_json;
using Answer = engines::Answer;
using AnswerKey = engines::AnswerKey;
using EnginePtr = engines::EnginePtr;
using divuruvav::Engine;

// ---- Module constants ------------------------------------------------------------------------------

// The step names of the asset drawer's progress run, in order.
inline constexpr std::array<std::string_view, 2> ASSET_STEPS{"position", "fundamentals"};
// The lowest day `client_today` lets stand as the reader's local day without a `max_behind`: the
// earliest day a statement row may carry.
using parsers::EARLIEST_READER_DAY;
// How many days before the server's day the symbol calendar lets the reader's day lie.
inline constexpr int EVENTS_MAX_BEHIND = 2;
// Upper bound of the calendar routes' `days` and `past_days`.
inline constexpr int CALENDAR_MAX_DAYS = 3650;
// Freshness windows (seconds) of a quote refresh: the ordinary one, and the one of a manual refresh.
inline constexpr double QUOTES_FRESH_S = 90.0;
inline constexpr double QUOTES_FRESH_MANUAL_S = 10.0;
// The most trades one what-if simulation takes.
inline constexpr int WHATIF_MAX_TRADES = 25;

// One trade of a what-if simulation that cannot be simulated: the status to answer and the
// user-facing reason (also the message).
class _LeftOut : public std::runtime_error {
 public:
  _LeftOut(int status, std::string reason) : std::runtime_error(reason), status(status), reason(std::move(reason)) {}
  int status;
  std::string reason;
};

// ---- Answers ---------------------------------------------------------------------------------------

inline Answer share(Json value) { return std::make_shared<const Json>(std::move(value)); }

// An answer key: the answer's name followed by the parameters that change it.
template <class... P>
AnswerKey memo_key(std::string_view name, P&&... params) {
  AnswerKey k = Json::array();
  k.push_back(std::string(name));
  (k.push_back(Json(std::forward<P>(params))), ...);
  return k;
}

// The answer stored under `key` on the engine in force (the point-in-time engine inside an as-of
// scope, else the owner's live engine); on a miss `compute` runs with that engine, looked up when
// it runs so the answer belongs to the engine the memo keeps it on. Concurrent callers of one key
// compute once. With `chart_start` the key's last element is a chart's start day and at most 8
// starts are kept per key prefix. Errors of `compute` reach the caller and nothing is stored.
Answer memoised(const AnswerKey& key, const std::function<Json(Engine&)>& compute, bool chart_start = false);
// The same for an engine operation that already answers a shared value.
Answer memoised_shared(const AnswerKey& key, const std::function<Answer(Engine&)>& compute,
                       bool chart_start = false);

// ---- As-of day -------------------------------------------------------------------------------------

// Runs `body(day)` inside the as-of scope of `asOf`: absent, empty or a day answered live gives
// `day` empty and changes nothing; a past day puts that day's point-in-time engine in force for
// the body (so `memoised` stores on it). An unusable day throws the as-of error (400) before the
// body runs.
template <class F>
decltype(auto) with_as_of(const std::optional<std::string>& asOf, F&& body) {
  asof::Scope scope(asOf);
  return std::forward<F>(body)(scope.day());
}

// ---- Build progress --------------------------------------------------------------------------------

// The engine the owner is waiting for: the shared demo portfolio's while the owner's demo seeding
// waits for it and its build runs, else the owner's own. Takes no build lock: safe on the I/O thread.
EnginePtr awaited_engine();
// Its build progress record; never starts or waits for a build.
Json build_status_now();

// The demo template's engine under construction (none when no demo build runs). Installed by the
// demo portfolio when it exists; empty: no demo build ever runs.
void set_demo_building_engine(std::function<EnginePtr()> building_engine);

// ---- Refusals and parameters -------------------------------------------------------------------------

// Refuses the request: status and user-facing English text, answered as {"detail": text}; a direct
// caller receives the same error.
[[noreturn]] void refuse(int status, const std::string& detail);

// The `asOf` query parameter (absent: none).
std::optional<std::string> as_of_param(const web::Request& req);
// Declares the `asOf` query parameter in the route's API description.
web::Route& with_as_of_param(web::Route& route);
// An integer query parameter: `fallback` when absent, 422 when not an integer.
std::int64_t int_param(const web::Request& req, const std::string& name, std::int64_t fallback);
// The same, refused with 422 outside [lo, hi].
std::int64_t int_param_in(const web::Request& req, const std::string& name, std::int64_t fallback, std::int64_t lo,
                          std::int64_t hi);
// A finite number from a JSON value (a number, or a text holding one); none for anything else,
// NaN and the infinities included.
std::optional<double> finite_number(const Json& v);

// ---- Route declaration -------------------------------------------------------------------------------

// The JSON text of a shared answer, serialised once per answer object while it lives (answers are
// never modified, so the text stays true).
std::shared_ptr<const std::string> answer_text(const Answer& answer);
// The compact JSON text of a value, as every answer is written.
std::string json_text(const Json& value);

web::Response respond(const Answer& answer);
web::Response respond(const Json& answer);

// A route whose handler may build the engine, fetch market data or compute at length: it runs on
// the server's handler pool with the request's context (session, as-of view) on that thread.
web::Route& heavy(web::Route& route);

}  // namespace app::routers::divuruvav_api
