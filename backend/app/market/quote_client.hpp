#pragma once
// The quote provider's client: one symbol's daily history with dividends and splits (prices not
// adjusted for dividends), its chart metadata, and the currency of its quick quote information.
// Requests go through `app::net` (its guards rule on every connection) to the base URLs of
// `quote_settings()`, with the symbol percent-encoded as one path segment or query value and
// explicit time-outs. Each request is counted on `YF_REQUESTS` just before it goes out.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/market/frame.hpp"

namespace app::market {

// An answer of the quote provider that cannot be used (an error status, a body that is not the
// expected JSON, an answer without closes).
class QuoteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The history frame of a chart answer: rows on their exchange-local day (the answer's IANA zone,
// else its UTC offset), the last row of a day kept, split factors applied to every earlier day,
// the five columns `close`, `close_unadj`, `close_tr`, `split`, `dividend`. The three-column empty
// frame when the answer has no rows. QuoteError for a malformed answer.
Frame parse_chart_history(const nlohmann::json& answer);

// The provider's daily history of `symbol` from `start`; the three-column empty frame when it has
// nothing; throws (NetError, QuoteError) when the request fails. Notes the outcome under "yahoo".
Frame provider_fetch_history(const std::string& symbol, const std::string& start);
// The chart metadata record; throws when the request fails. Counted as "meta".
nlohmann::ordered_json provider_history_meta(const std::string& symbol);
// The quick quote information's currency (nothing when it holds none); throws when the request
// fails. Counted as "currency".
std::optional<std::string> provider_quick_currency(const std::string& symbol);
// The chart metadata's currency, asked directly; throws when the request fails. Counted as
// "currency".
std::optional<std::string> provider_meta_currency(const std::string& symbol);

// The installed `_fetch_history` hook, looked up now.
Frame _fetch_history(const std::string& symbol, const std::string& start);

// The name of an error's kind for the health table ("Timeout", "Unreachable", "QuoteError" ...).
std::string error_kind(const std::exception& e);

}  // namespace app::market
