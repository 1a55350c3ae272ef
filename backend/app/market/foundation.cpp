#include "app/market/foundation.hpp"

#include <atomic>
#include <cstdlib>
#include <map>
#include <stdexcept>

#include "app/core/logging.hpp"
#include "app/core/paths.hpp"
#include "app/net/breaker.hpp"

namespace app::market {

namespace {

std::mutex paths_lock;
std::optional<std::filesystem::path> cache_root;
std::optional<std::filesystem::path> cache_dir;

void settle_paths_locked() {
  if (cache_dir) return;
  if (!cache_root) {
    const char* v = std::getenv("MARKET_CACHE_DIR");
    cache_root = (v && *v) ? std::filesystem::path(v) : app::paths::data_dir();
  }
  auto dir = *cache_root / "price_cache";
  app::paths::create_private_dirs(dir);
  cache_dir = dir;
}

std::atomic<const series::Clock*> installed_clock{nullptr};

std::mutex settings_lock;
std::optional<QuoteSettings> settings;

std::mutex counters_lock;
std::map<std::string, std::shared_ptr<metrics::Counter>> counters;

std::mutex hooks_lock;
std::shared_ptr<const Hooks> installed_hooks;

std::mutex health_lock;
HealthNote health_note;

}  // namespace

std::filesystem::path CACHE_ROOT() {
  std::lock_guard l(paths_lock);
  settle_paths_locked();
  return *cache_root;
}

std::filesystem::path CACHE_DIR() {
  std::lock_guard l(paths_lock);
  settle_paths_locked();
  return *cache_dir;
}

void set_cache_root(const std::filesystem::path& root) {
  auto dir = root / "price_cache";
  app::paths::create_private_dirs(dir);
  std::lock_guard l(paths_lock);
  cache_root = root;
  cache_dir = dir;
}

std::mutex& _lock() {
  static std::mutex lock;
  return lock;
}

const series::Clock& clock() {
  const series::Clock* c = installed_clock.load(std::memory_order_acquire);
  return c ? *c : series::system_clock();
}

void set_clock(const series::Clock* c) { installed_clock.store(c, std::memory_order_release); }

double now_seconds() {
  return static_cast<double>(clock().now().time_since_epoch().count()) / 1e6;
}

std::shared_ptr<spdlog::logger> log() {
  static const auto logger = app::logging::get("app.market");
  return logger;
}

std::shared_ptr<metrics::Counter> _counter(const std::string& name, const std::string& doc,
                                           const std::vector<std::string>& labels) {
  std::lock_guard l(counters_lock);
  if (auto it = counters.find(name); it != counters.end()) return it->second;
  std::shared_ptr<metrics::Counter> c;
  try {
    c = metrics::registry().counter(name, doc, labels);
  } catch (const std::invalid_argument&) {
    // Registered by other code: count anyway, on a counter that nobody reports.
    c = std::make_shared<metrics::Counter>(name, doc, labels);
  }
  counters.emplace(name, c);
  return c;
}

metrics::Counter& YF_REQUESTS() {
  static const auto counter = _counter(
      "divuruvav_yahoo_requests",
      "Yahoo Finance network calls, by surface (counted immediately before the call goes out \u2014 "
      "failed calls count too)",
      {"surface"});
  return *counter;
}

QuoteSettings quote_settings() {
  std::lock_guard l(settings_lock);
  if (!settings) {
    QuoteSettings s;
    if (const char* v = std::getenv("QV_QUOTE_BASE_URL"); v && *v) {
      s.chart_base_url = v;
      s.quote_base_url = v;
    }
    settings = s;
  }
  return *settings;
}

void set_quote_settings(QuoteSettings s) {
  std::lock_guard l(settings_lock);
  settings = std::move(s);
}

bool quote_service_unreachable() {
  const QuoteSettings s = quote_settings();
  return net::url_unreachable(s.chart_base_url) || net::url_unreachable(s.quote_base_url);
}

std::shared_ptr<const Hooks> hooks() {
  std::lock_guard l(hooks_lock);
  if (!installed_hooks) installed_hooks = std::make_shared<const Hooks>(own_hooks());
  return installed_hooks;
}

std::shared_ptr<const Hooks> install_hooks(Hooks replacement) {
  Hooks own = own_hooks();
  if (!replacement._fetch_history) replacement._fetch_history = own._fetch_history;
  if (!replacement._history_meta) replacement._history_meta = own._history_meta;
  if (!replacement.get_currency) replacement.get_currency = own.get_currency;
  if (!replacement._fetch_day_bars) replacement._fetch_day_bars = own._fetch_day_bars;
  if (!replacement._intraday_yf) replacement._intraday_yf = own._intraday_yf;
  auto previous = hooks();
  std::lock_guard l(hooks_lock);
  installed_hooks = std::make_shared<const Hooks>(std::move(replacement));
  return previous;
}

void set_health_note(HealthNote note) {
  std::lock_guard l(health_lock);
  health_note = std::move(note);
}

void _health_note(std::string_view service, bool ok, std::string_view detail) {
  HealthNote note;
  {
    std::lock_guard l(health_lock);
    note = health_note;
  }
  if (!note) return;
  try {
    note(service, ok, detail.substr(0, 120));
  } catch (...) {
    // The health table never fails its caller.
  }
}

}  // namespace app::market
