#pragma once
// The operator-funded key service of the hosted server. Owners without an OpenAI key of their own
// may run on the operator's deployment key (OPENAI_API_KEY_SUBSIDY, never in local mode), each
// budget key within a small budget and all of them under a cap per UTC day. This module holds the
// price table (built-in, time-limited and the operator's SUBSIDY_PRICES_JSON override) and the
// pricing of one call (`cost_usd`); the ledger (owner keys and tiers, budget status, the opening of
// budgets with the per-address limit, `precheck` before a call); and the spending after a call
// (`charge`, and `metered_stream` around a streamed answer). Settings are read from the
// environment at each use. The module lock is always taken before the database write, never inside.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/db/session.hpp"
#include "app/llm/call_types.hpp"
#include "app/llm/gen.hpp"
#include "app/llm/config.hpp"

namespace app::subsidy {

using Json = nlohmann::ordered_json;

// ---- Prices -----------------------------------------------------------------------------------

// US dollars per 1,000,000 tokens.
struct Rates {
  double inp = 0;
  double cached = 0;
  double cache_write = 0;
  double out = 0;
  bool operator==(const Rates&) const = default;
};

inline constexpr double _CACHED_RATIO = 0.1;
inline constexpr double _CACHE_WRITE_RATIO = 1.25;
inline constexpr double ACCOUNT_MULTIPLE = 2;
inline constexpr double GUEST_MULTIPLE = 1;
inline constexpr const char* ENV_KEY = "OPENAI_API_KEY_SUBSIDY";
inline constexpr std::string_view _UNVERIFIED = "!";

struct PriceTable {
  std::vector<std::pair<std::string, Rates>> rows;  // table order
  Rates fallback;                                   // the row with the largest inp + out, first of ties
  const Rates& find(std::string_view model) const;
};

// Throws std::invalid_argument for fewer than two numbers or an element that is no number.
Rates _rates_from(const Json& values);
const std::vector<std::pair<std::string, Rates>>& PRICES();
std::shared_ptr<const PriceTable> _prices();
Rates price_for(std::string_view model);
bool _bill_cache_writes();
double cost_usd(std::string_view model, std::int64_t in_tokens, std::int64_t out_tokens, std::int64_t cached_tokens = 0,
                std::int64_t cache_write_tokens = 0);
double _env_num(const char* name, double fallback);

// A token count as callers hand it over: missing, null, false, 0 and "" give 0; a real number loses
// its fraction toward zero; a text must spell a whole number (blanks and a sign allowed); true is 1.
// Throws std::invalid_argument otherwise. Negative results are kept (callers clamp).
std::int64_t _whole_number(const Json& value);

// ---- Key and ledger ---------------------------------------------------------------------------

std::optional<std::string> subsidy_key();
bool enabled();

std::string owner_key();
bool is_unverified_key(std::string_view key);
std::string tier_of(std::string_view key);
double budget_usd(std::string_view key);
double global_cap_usd();
std::string _today();
double _global_spent(app::db::Session& s);
bool global_paused();
Json status(const std::string& key, const std::optional<std::string>& ip = std::nullopt);
bool try_start_budget(const std::string& key, const std::string& ip);
// Throws web::HttpError 402 "free-budget-paused", "free-budget-exhausted" or "free-budget-ip-capped".
void precheck();

// ---- Spending ---------------------------------------------------------------------------------

double charge(const std::string& key, const std::string& model, std::int64_t in_tokens, std::int64_t out_tokens,
              std::int64_t cached_tokens = 0, std::int64_t cache_write_tokens = 0,
              std::string_view call_type = app::call_types::DEFAULT);

// The frames of `inner`, unchanged; settles the call once when the stream ends, fails or is closed.
app::llm::Gen<Json> metered_stream(app::llm::Gen<Json> inner, std::string key, std::string model,
                                   std::int64_t prompt_chars, std::string call_type = std::string(app::call_types::DEFAULT));

namespace detail {
// Tests move the service's UTC clock (nullopt: the wall clock again).
void set_clock(std::optional<std::chrono::sys_seconds> now);
std::chrono::sys_seconds now();
}  // namespace detail

}  // namespace app::subsidy
