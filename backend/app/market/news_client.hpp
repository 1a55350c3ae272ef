#pragma once
// The news API client: a symbol's English headlines from `/v1/news/all`, when a token is
// configured (MARKETAUX_API_TOKEN in the environment, else in the .env file). After a failed
// request it keeps quiet: 900 s after a quota or rate-limit answer (402, 429), 60 s after any other
// failure. The token goes only into the request; it never reaches a log line or an error text.
#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

namespace app::marketaux {

inline constexpr double _COOLDOWN_RATE_S = 900.0;
inline constexpr double _COOLDOWN_FAIL_S = 60.0;

struct Settings {
  std::string base_url = "https://api.marketaux.com";
  std::chrono::milliseconds timeout{15'000};
  std::size_t max_body = 4u << 20;
};
Settings settings();
void set_settings(Settings s);

std::string _token();
bool enabled();
// [{"title", "summary", "publisher", "date", "url"}, ...], at most `count`; [] while quiet, on any
// failure and when the API has none. Never throws.
nlohmann::ordered_json news(const std::string& symbol, int count = 10);

// The end of the quiet period, in epoch seconds (tests).
double _cooldown_until();
void _set_cooldown_until(double t);

}  // namespace app::marketaux
