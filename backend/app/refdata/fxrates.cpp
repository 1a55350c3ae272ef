#include "app/refdata/fxrates.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "app/compat/json.hpp"
#include "app/compat/numbers.hpp"
#include "app/core/logging.hpp"
#include "app/market/quote_client.hpp"
#include "app/net/client.hpp"
#include "app/series/calendar.hpp"
#include "app/series/table.hpp"

namespace app::fxrates {

namespace {

using Json = nlohmann::ordered_json;
using series::Day;

std::mutex hook_lock;
FrankfurterFn installed_hook;

std::shared_ptr<spdlog::logger> log() {
  static const auto logger = logging::get("app.fxrates");
  return logger;
}

// Only a plain "YYYY-MM-DD" day may become a path segment: anything else could change the path.
void check_start(const std::string& start) {
  if (start.size() != 10 || !series::parse_day(start))
    throw std::invalid_argument("start is not a YYYY-MM-DD day");
}

bool empty_value(const Json& v) {
  return v.is_null() || (v.is_boolean() && !v.get<bool>()) || (v.is_number() && v.get<double>() == 0.0) ||
         ((v.is_object() || v.is_array() || v.is_string()) && v.empty());
}

double rate_of(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_string()) {
    if (auto d = compat::numbers::parse_float(v.get_ref<const std::string&>())) return *d;
    throw std::invalid_argument("could not convert string to float: '" + v.get<std::string>() + "'");
  }
  throw std::invalid_argument("a rate is not a number");
}

market::Frame fetch_series(const std::string& ccy, const std::string& start) {
  check_start(start);
  net::Request rq;
  rq.url = base_url() + "/" + start + "..";
  rq.query = {{"symbols", ccy}};
  rq.timeout = std::chrono::seconds{_TIMEOUT};
  rq.connect_timeout = std::chrono::seconds{_TIMEOUT};
  rq.max_body = 16u << 20;
  const net::Response resp = net::request(rq);
  resp.raise_for_status();

  Json body = compat::json::loads(resp.body);
  if (empty_value(body)) body = Json::object();
  if (!body.is_object()) throw std::invalid_argument("the answer is not an object");
  Json rates = body.contains("rates") ? body["rates"] : Json();
  if (empty_value(rates)) rates = Json::object();
  if (!rates.is_object()) throw std::invalid_argument("'rates' is not an object");

  std::vector<std::pair<Day, double>> points;
  for (const auto& [key, quotes] : rates.items()) {
    if (!quotes.is_object()) continue;
    auto it = quotes.find(ccy);
    if (it == quotes.end() || it->is_null()) continue;
    auto day = series::parse_day(key);
    if (!day) throw std::invalid_argument("'" + key + "' is not a day");
    points.emplace_back(*day, rate_of(*it));
  }
  if (points.empty()) {
    log()->warn("[fxrates] {}: Frankfurter answered no rates", ccy);
    return nullptr;
  }
  // A day listed twice keeps its last value; the days come out ascending.
  std::stable_sort(points.begin(), points.end(), [](auto& a, auto& b) { return a.first < b.first; });
  std::vector<Day> days;
  std::vector<double> values;
  for (const auto& [d, v] : points) {
    if (!days.empty() && days.back() == d) {
      values.back() = v;
      continue;
    }
    days.push_back(d);
    values.push_back(v);
  }
  const Day horizon = market::clock().today() - std::chrono::days{_HORIZON_DAYS};
  if (days.back() < horizon) {
    log()->warn("[fxrates] {}: Frankfurter range ends {} \u2014 truncated, treating as failure", ccy,
                series::format_day(days.back()));
    return nullptr;
  }
  std::vector<double> zeros(values.size(), 0.0);
  return series::publish(series::DatedTable(std::move(days), {{market::COL_CLOSE, values},
                                                              {market::COL_CLOSE_UNADJ, values},
                                                              {market::COL_CLOSE_TR, values},
                                                              {market::COL_SPLIT, std::move(zeros)}}));
}

class EcbRates final : public market::RatesFetcher {
 public:
  bool available(const std::string& currency) const override { return fxrates::available(currency); }
  market::Fetch fetcher(const std::string& currency) const override { return fxrates::fetcher(currency); }
};

}  // namespace

const std::set<std::string, std::less<>>& ECB_CURRENCIES() {
  static const std::set<std::string, std::less<>> codes{
      "AUD", "BGN", "BRL", "CAD", "CHF", "CNY", "CZK", "DKK", "GBP", "HKD", "HUF", "IDR", "ILS", "INR", "ISK",
      "JPY", "KRW", "MXN", "MYR", "NOK", "NZD", "PHP", "PLN", "RON", "SEK", "SGD", "THB", "TRY", "USD", "ZAR"};
  return codes;
}

std::string base_url() {
  std::string url(_API);
  if (const char* v = std::getenv("QV_FRANKFURTER_URL"); v && *v) url = v;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

bool available(std::string_view ccy) { return ECB_CURRENCIES().count(ccy) > 0; }

market::Frame _frankfurter_direct(const std::string& ccy, const std::string& start) {
  try {
    return fetch_series(ccy, start);
  } catch (const std::exception& e) {
    log()->warn("[fxrates] {}: Frankfurter fetch failed ({})", ccy, e.what());
    return nullptr;
  }
}

market::Frame _frankfurter(const std::string& ccy, const std::string& start) {
  FrankfurterFn hook;
  {
    std::lock_guard l(hook_lock);
    hook = installed_hook;
  }
  return hook ? hook(ccy, start) : _frankfurter_direct(ccy, start);
}

FrankfurterFn set_frankfurter(FrankfurterFn replacement) {
  std::lock_guard l(hook_lock);
  return std::exchange(installed_hook, std::move(replacement));
}

market::Fetch fetcher(const std::string& ccy) {
  return [ccy](const std::string& /*symbol*/, const std::string& start) -> market::Frame {
    market::Frame f = _frankfurter(ccy, start);
    if (!market::frame_empty(f)) return f;
    return market::_fetch_history("EUR" + ccy + "=X", start);
  };
}

std::shared_ptr<const market::RatesFetcher> rates_source() { return std::make_shared<const EcbRates>(); }

void install() { market::set_rates_fetcher(rates_source()); }

}  // namespace app::fxrates
