#include "app/market/news_client.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "app/compat/json.hpp"
#include "app/core/envfile.hpp"
#include "app/core/logging.hpp"
#include "app/market/foundation.hpp"
#include "app/market/quote_client.hpp"
#include "app/net/client.hpp"

namespace app::marketaux {

namespace {

using nlohmann::ordered_json;

std::mutex settings_lock;
Settings current;
std::atomic<double> cooldown_until{0.0};

std::shared_ptr<spdlog::logger> log() {
  static const auto logger = app::logging::get("app.marketaux");
  return logger;
}

struct Failure {
  std::string kind;
  int status = 0;
};

ordered_json text_or(const ordered_json& a, const char* key, ordered_json fallback) {
  auto it = a.find(key);
  if (it == a.end() || it->is_null() || (it->is_string() && it->get_ref<const std::string&>().empty())) return fallback;
  return *it;
}

}  // namespace

Settings settings() {
  std::lock_guard l(settings_lock);
  return current;
}

void set_settings(Settings s) {
  std::lock_guard l(settings_lock);
  current = std::move(s);
}

std::string _token() {
  if (const char* v = std::getenv("MARKETAUX_API_TOKEN"); v && *v) return v;
  try {
    return envfile::get("MARKETAUX_API_TOKEN");
  } catch (const std::exception&) {
    return {};
  }
}

bool enabled() { return !_token().empty(); }

double _cooldown_until() { return cooldown_until.load(); }
void _set_cooldown_until(double t) { cooldown_until.store(t); }

ordered_json news(const std::string& symbol, int count) {
  ordered_json out = ordered_json::array();
  if (market::now_seconds() < cooldown_until.load()) return out;
  std::optional<Failure> failure;
  try {
    const Settings s = settings();
    net::Request r;
    r.url = s.base_url;
    while (!r.url.empty() && r.url.back() == '/') r.url.pop_back();
    r.url += "/v1/news/all";
    r.query = {{"symbols", symbol}, {"limit", std::to_string(count)}, {"language", "en"}, {"api_token", _token()}};
    r.timeout = s.timeout;
    r.connect_timeout = s.timeout;
    r.max_body = s.max_body;
    r.headers = {{"Accept", "application/json"}};
    const auto resp = net::request(r);
    if (resp.status >= 400) {
      failure = Failure{"HTTPError", resp.status};
    } else {
      ordered_json doc;
      try {
        doc = compat::json::loads(resp.body);
      } catch (const compat::json::JsonError&) {
        failure = Failure{"JSONDecodeError", 0};
      }
      if (!failure && !doc.is_object()) failure = Failure{"ValueError", 0};
      if (!failure) {
        auto data = doc.find("data");
        if (data != doc.end() && data->is_array()) {
          for (const auto& a : *data) {
            if (count >= 0 && out.size() >= static_cast<std::size_t>(count)) break;
            if (!a.is_object()) continue;
            auto title = a.find("title");
            if (title == a.end() || title->is_null() || (title->is_string() && title->get_ref<const std::string&>().empty())) continue;
            out.push_back(ordered_json{{"title", *title},
                                       {"summary", text_or(a, "description", "")},
                                       {"publisher", text_or(a, "source", "")},
                                       {"date", a.contains("published_at") ? a["published_at"] : ordered_json()},
                                       {"url", a.contains("url") ? a["url"] : ordered_json()}});
          }
        }
        return out;
      }
    }
  } catch (const std::exception& e) {
    failure = Failure{market::error_kind(e), 0};
  }
  const int status = failure->status;
  const double quiet = (status == 402 || status == 429) ? _COOLDOWN_RATE_S : _COOLDOWN_FAIL_S;
  const double now = market::now_seconds();
  cooldown_until.store(now + quiet);
  const long left = static_cast<long>(cooldown_until.load() - market::now_seconds());
  // Only the symbol, the failure's kind and its status: never the URL, which holds the token.
  log()->warn("[marketaux] {}: news fetch failed ({}{}); quiet for {}s", symbol, failure->kind,
              status ? " " + std::to_string(status) : std::string(), left);
  return ordered_json::array();
}

}  // namespace app::marketaux
