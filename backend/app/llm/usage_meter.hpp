#pragma once
// The usage meter: token counts of finished language-model calls in two tallies of the main
// database — lifetime totals per signed-in owner, and statistics per UTC hour, call type and model
// (calls, tokens, cost in US dollars, the tokens of four prompt parts). Each tally is one statement
// that inserts the row or adds to it in the database, so calls finishing at the same moment never
// lose a count. Database failures are logged as warnings on "app.usage_meter" and never reach the
// caller; malformed token counts do (std::invalid_argument), before anything is written.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "app/llm/call_types.hpp"
#include "app/llm/config.hpp"

namespace app::session {
struct Session;
}

namespace app::usage_meter {

using Json = nlohmann::ordered_json;

inline constexpr std::array<std::string_view, 4> BREAKDOWN_PARTS = {"prefix", "core", "tools", "history"};

void record(const app::session::Session* ses, const Json& usage, const std::optional<std::string>& model,
            std::string_view call_type = app::call_types::DEFAULT, const Json& breakdown = nullptr);
void record_call(const Json& usage, const std::optional<std::string>& model,
                 std::string_view call_type = app::call_types::DEFAULT, const Json& breakdown = nullptr);
// The newest non-zero prompt breakdown of the call type among its 24 newest rows, or null.
Json last_breakdown(std::string_view call_type = app::call_types::DEFAULT);
// {"in", "out", "since"} of a signed-in owner, or null.
Json totals(const std::string& owner_sid);
// "%Y-%m-%dT%H" of `when` (seconds since the epoch, UTC), or of now.
std::string hour_bucket(std::optional<double> when = std::nullopt);
Json _breakdown_tokens(const Json& breakdown);

namespace detail {
// Tests fix the hour the meter books under (nullopt: the wall clock).
void set_now(std::optional<double> seconds);
}  // namespace detail

}  // namespace app::usage_meter
