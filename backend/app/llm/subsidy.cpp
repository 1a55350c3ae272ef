#include "app/llm/subsidy.hpp"

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "app/compat/json.hpp"
#include "app/compat/numbers.hpp"
#include "app/compat/text.hpp"
#include "app/db/codecs.hpp"
#include "app/db/db.hpp"
#include "app/limits/identity.hpp"
#include "app/llm/usage_meter.hpp"
#include "app/security/iphash.hpp"
#include "app/security/urlguard.hpp"
#include "app/session/client.hpp"
#include "app/session/record.hpp"
#include "app/web/http.hpp"

namespace app::subsidy {

namespace {

std::shared_ptr<spdlog::logger> log() {
  static auto l = [] {
    auto existing = spdlog::get("app.subsidy");
    return existing ? existing : app::llm::logger()->clone("app.subsidy");
  }();
  return l;
}

std::mutex _lock;  // budget starts and charges, within the process; never re-entered

std::mutex clock_mu;
std::optional<std::chrono::sys_seconds> clock_override;
std::atomic<bool> clock_overridden{false};

// A number written as text, read as Python's float() reads it.
std::optional<double> parse_number(std::string_view raw) { return app::compat::numbers::parse_float(raw); }

Rates rates(double inp, double cached, double cache_write, double out) { return Rates{inp, cached, cache_write, out}; }

Rates short_form(double inp, double out) { return Rates{inp, inp * _CACHED_RATIO, inp * _CACHE_WRITE_RATIO, out}; }

struct Promo {
  const char* model;
  Rates rates;
  std::chrono::year_month_day last_day;
};

const std::vector<Promo>& PROMOS() {
  using namespace std::chrono;
  static const std::vector<Promo> p = {{"gpt-5.6-sol", rates(4.0, 0.4, 5.0, 20.0), 2026y / November / 21d}};
  return p;
}

struct CacheEntry {
  std::string text;
  std::chrono::sys_days day;
  std::shared_ptr<const PriceTable> table;
};
std::atomic<std::shared_ptr<const CacheEntry>> price_cache;

void put_row(std::vector<std::pair<std::string, Rates>>& rows, const std::string& model, const Rates& r) {
  for (auto& [m, existing] : rows)
    if (m == model) {
      existing = r;
      return;
    }
  rows.emplace_back(model, r);
}

std::shared_ptr<const PriceTable> build_table(const std::string& text, std::chrono::sys_days day) {
  auto t = std::make_shared<PriceTable>();
  t->rows = PRICES();
  for (const auto& p : PROMOS())
    if (std::chrono::sys_days(p.last_day) >= day) put_row(t->rows, p.model, p.rates);
  if (!text.empty()) {
    bool ok = true;
    std::vector<std::pair<std::string, Rates>> override_rows;
    try {
      Json v = app::compat::json::loads(text);
      if (app::compat::text::truthy(v)) {
        if (!v.is_object()) throw std::invalid_argument("not an object");
        for (auto it = v.begin(); it != v.end(); ++it) override_rows.emplace_back(it.key(), _rates_from(it.value()));
      }
    } catch (const std::exception&) {
      ok = false;
    }
    if (ok) {
      for (const auto& [m, r] : override_rows) put_row(t->rows, m, r);
    } else {
      log()->warn("[subsidy] SUBSIDY_PRICES_JSON is not valid {{\"model\": [in, cached, cache_write, out]}} JSON \u2014 ignored");
    }
  }
  bool first = true;
  for (const auto& [m, r] : t->rows) {
    if (first || r.inp + r.out > t->fallback.inp + t->fallback.out) t->fallback = r;
    first = false;
  }
  return t;
}

std::chrono::sys_days price_day() { return std::chrono::floor<std::chrono::days>(detail::now()); }

std::int64_t clamp0(std::int64_t v) { return v < 0 ? 0 : v; }

std::string today_of(std::chrono::sys_seconds now) {
  const std::chrono::year_month_day d{std::chrono::floor<std::chrono::days>(now)};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return buf;
}

app::db::Timestamp utcnow() { return std::chrono::time_point_cast<std::chrono::microseconds>(detail::now()); }

std::int64_t ip_limit() {
  const double v = _env_num("SUBSIDY_IP_BUDGETS_PER_DAY", 3);
  if (!std::isfinite(v)) return v > 0 ? INT64_MAX : 0;
  return static_cast<std::int64_t>(std::trunc(v));
}

std::string address_of(const std::string& ip) {
  if (ip.empty() || ip == "?") return "?";
  return app::iphash::hash_ip(app::session::ip_bucket(ip));
}

bool has_budget(app::db::Session& s, const std::string& key) {
  return s.query_one("SELECT 1 FROM subsidy_budgets WHERE owner_key = :k", {{"k", key}}).has_value();
}

void add_budget(app::db::Session& s, const std::string& key, const std::string& address) {
  app::db::Value ip = address == "?" ? app::db::Value() : app::db::Value(address);
  s.exec("INSERT INTO subsidy_budgets (owner_key, spent_usd, created_at, created_ip) VALUES (:k, :spent, :at, :ip)",
         {{"k", key}, {"spent", 0.0}, {"at", utcnow()}, {"ip", ip}});
}

std::string five_digits(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.5f", v);
  return buf;
}

}  // namespace

// ---- Prices -----------------------------------------------------------------------------------

const Rates& PriceTable::find(std::string_view model) const {
  for (const auto& [m, r] : rows)
    if (m == model) return r;
  return fallback;
}

Rates _rates_from(const Json& values) {
  if (!values.is_array()) throw std::invalid_argument("a price row is a list of numbers");
  std::vector<double> n;
  for (const auto& v : values) {
    if (v.is_number() && !v.is_boolean()) {
      n.push_back(v.get<double>());
    } else if (v.is_string()) {
      auto d = parse_number(v.get<std::string>());
      if (!d) throw std::invalid_argument("a price is no number");
      n.push_back(*d);
    } else {
      throw std::invalid_argument("a price is no number");
    }
  }
  if (n.size() >= 4) return rates(n[0], n[1], n[2], n[3]);
  if (n.size() >= 2) return short_form(n[0], n[1]);
  throw std::invalid_argument("a price row needs at least two numbers");
}

const std::vector<std::pair<std::string, Rates>>& PRICES() {
  static const std::vector<std::pair<std::string, Rates>> p = {
      {"gpt-5.6-sol", rates(5.0, 0.5, 6.25, 30.0)},  {"gpt-5.6-terra", rates(2.0, 0.2, 2.5, 12.0)},
      {"gpt-5.6-luna", rates(0.2, 0.02, 0.25, 1.2)}, {"gpt-5.5", rates(5.0, 0.5, 6.25, 30.0)},
      {"gpt-5.2", short_form(1.75, 14.0)},           {"gpt-5.4-nano", short_form(0.2, 1.25)}};
  return p;
}

std::shared_ptr<const PriceTable> _prices() {
  const char* raw = std::getenv("SUBSIDY_PRICES_JSON");
  const std::string_view text = raw ? raw : "";
  const auto day = price_day();
  auto entry = price_cache.load(std::memory_order_acquire);
  if (entry && entry->day == day && entry->text == text) return entry->table;
  auto fresh = std::make_shared<CacheEntry>(CacheEntry{std::string(text), day, build_table(std::string(text), day)});
  price_cache.store(fresh, std::memory_order_release);
  return fresh->table;
}

Rates price_for(std::string_view model) { return _prices()->find(model); }

bool _bill_cache_writes() {
  const char* v = std::getenv("SUBSIDY_BILL_CACHE_WRITES");
  if (!v) return false;
  std::string s = app::llm::lower(app::compat::text::strip(v));
  return s == "1" || s == "true" || s == "yes" || s == "on";
}

double cost_usd(std::string_view model, std::int64_t in_tokens, std::int64_t out_tokens, std::int64_t cached_tokens,
                std::int64_t cache_write_tokens) {
  const auto table = _prices();
  const Rates& r = table->find(model);
  const std::int64_t total = clamp0(in_tokens);
  const std::int64_t cached = std::min(clamp0(cached_tokens), total);
  const std::int64_t uncached = total - cached;
  const std::int64_t writes = _bill_cache_writes() ? std::min(clamp0(cache_write_tokens), uncached) : 0;
  const std::int64_t out = clamp0(out_tokens);
  double cost = static_cast<double>(uncached - writes) / 1'000'000.0 * r.inp;
  cost += static_cast<double>(writes) / 1'000'000.0 * r.cache_write;
  cost += static_cast<double>(cached) / 1'000'000.0 * r.cached;
  cost += static_cast<double>(out) / 1'000'000.0 * r.out;
  return cost;
}

double _env_num(const char* name, double fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  auto d = parse_number(v);
  return d ? *d : fallback;
}

std::int64_t _whole_number(const Json& value) {
  if (value.is_null()) return 0;
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) return static_cast<std::int64_t>(std::min<std::uint64_t>(value.get<std::uint64_t>(), INT64_MAX));
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (!std::isfinite(d)) throw std::invalid_argument("a token count is not finite");
    if (d >= 9.2e18 || d <= -9.2e18) throw std::invalid_argument("a token count is out of range");
    return static_cast<std::int64_t>(std::trunc(d));
  }
  if (value.is_string()) {
    const std::string& raw = value.get_ref<const std::string&>();
    if (raw.empty()) return 0;
    std::string s = app::compat::text::strip(raw);
    std::string_view v(s);
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    std::int64_t out = 0;
    auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    if (v.empty() || ec != std::errc() || ptr != v.data() + v.size())
      throw std::invalid_argument("a token count is no whole number: '" + raw + "'");
    return out;
  }
  throw std::invalid_argument("a token count is no number");
}

// ---- Key and ledger ---------------------------------------------------------------------------

std::optional<std::string> subsidy_key() {
  if (!app::limits::identity::ephemeral()) return std::nullopt;
  const char* v = std::getenv(ENV_KEY);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

bool enabled() { return subsidy_key().has_value(); }

namespace {
bool unverified(const app::session::Session& s) {
  try {
    return app::db::with_session([&](app::db::Session& db) {
      auto row = db.query_one("SELECT email_verified_at FROM users WHERE id = :id", {{"id", *s.user_id}});
      return row && (*row)[0].is_null();
    });
  } catch (const std::exception& e) {
    log()->warn("[subsidy] verification lookup failed: {}", e.what());
    return false;
  }
}
}  // namespace

std::string owner_key() {
  const auto& s = app::session::current();
  if (s.is_auth && s.user_id) return "acct:" + std::to_string(*s.user_id) + (unverified(s) ? std::string(_UNVERIFIED) : "");
  return "sid:" + s.id;
}

bool is_unverified_key(std::string_view key) { return key.starts_with("acct:") && key.ends_with(_UNVERIFIED); }

std::string tier_of(std::string_view key) {
  if (is_unverified_key(key)) return "unverified";
  if (key.starts_with("acct:")) return "free";
  return "guest";
}

double budget_usd(std::string_view key) {
  const double base = _env_num("SUBSIDY_BUDGET_USD", 0.5);
  if (is_unverified_key(key)) return base;
  if (key.starts_with("acct:")) return _env_num("SUBSIDY_ACCOUNT_BUDGET_USD", base * ACCOUNT_MULTIPLE);
  return base * GUEST_MULTIPLE;
}

double global_cap_usd() { return _env_num("SUBSIDY_GLOBAL_USD_PER_DAY", 8.0); }

std::string _today() { return today_of(detail::now()); }

double _global_spent(app::db::Session& s) {
  auto row = s.query_one("SELECT spent_usd FROM subsidy_global_days WHERE day = :d", {{"d", _today()}});
  if (!row || (*row)[0].is_null()) return 0.0;
  return (*row)[0].get<double>();
}

bool global_paused() {
  return app::db::with_session([](app::db::Session& s) { return _global_spent(s) >= global_cap_usd(); });
}

Json status(const std::string& key, const std::optional<std::string>& ip) {
  const std::string tier = tier_of(key);
  Json out = Json::object();
  if (!enabled()) {
    out["enabled"] = false;
    out["remaining_frac"] = 0.0;
    out["exhausted_reason"] = nullptr;
    out["tier"] = tier;
    out["refills_at"] = nullptr;
    return out;
  }
  const double cap = budget_usd(key);
  double spent = 0.0;
  bool paused = false, ip_capped = false;
  app::db::with_session([&](app::db::Session& s) {
    auto row = s.query_one("SELECT spent_usd FROM subsidy_budgets WHERE owner_key = :k", {{"k", key}});
    if (row && !(*row)[0].is_null()) spent = (*row)[0].get<double>();
    paused = _global_spent(s) >= global_cap_usd();
    if (!row && ip && !ip->empty()) {
      auto c = s.query_one("SELECT budgets_started FROM subsidy_ip_days WHERE ip = :ip AND day = :d",
                           {{"ip", app::iphash::hash_ip(app::session::ip_bucket(*ip))}, {"d", _today()}});
      const std::int64_t started = c && !(*c)[0].is_null() ? (*c)[0].get<std::int64_t>() : 0;
      ip_capped = started >= ip_limit();
    }
  });
  const double remaining = cap > 0 ? std::max(0.0, 1.0 - spent / cap) : 0.0;
  Json reason = nullptr;
  if (paused) reason = "paused";
  else if (remaining <= 0) reason = "exhausted";
  else if (ip_capped) reason = "ip-capped";
  out["enabled"] = true;
  out["remaining_frac"] = std::nearbyint(remaining * 10000.0) / 10000.0;
  out["exhausted_reason"] = reason;
  out["tier"] = tier;
  out["refills_at"] = nullptr;
  return out;
}

bool try_start_budget(const std::string& key, const std::string& ip) {
  const std::string address = address_of(ip);
  const std::string day = _today();
  if (app::db::with_session([&](app::db::Session& s) { return has_budget(s, key); })) return true;
  std::lock_guard lk(_lock);
  return app::db::write([&](app::db::Session& s) {
    if (has_budget(s, key)) return true;
    if (key.starts_with("acct:") && !is_unverified_key(key) && has_budget(s, key + std::string(_UNVERIFIED))) {
      add_budget(s, key, address);
      return true;
    }
    auto c = s.query_one("SELECT budgets_started FROM subsidy_ip_days WHERE ip = :ip AND day = :d",
                         {{"ip", address}, {"d", day}});
    const std::int64_t started = c && !(*c)[0].is_null() ? (*c)[0].get<std::int64_t>() : 0;
    if (started >= ip_limit()) return false;
    if (!c) {
      s.exec("INSERT INTO subsidy_ip_days (ip, day, budgets_started) VALUES (:ip, :d, 1)", {{"ip", address}, {"d", day}});
    } else {
      s.exec("UPDATE subsidy_ip_days SET budgets_started = budgets_started + 1 WHERE ip = :ip AND day = :d",
             {{"ip", address}, {"d", day}});
    }
    add_budget(s, key, address);
    return true;
  });
}

void precheck() {
  const std::string key = owner_key();
  Json st = status(key);
  const Json& reason = st["exhausted_reason"];
  if (reason == "paused") throw app::web::HttpError(402, "free-budget-paused");
  if (reason == "exhausted") throw app::web::HttpError(402, "free-budget-exhausted");
  if (!try_start_budget(key, app::session::client_ip())) throw app::web::HttpError(402, "free-budget-ip-capped");
}

// ---- Spending ---------------------------------------------------------------------------------

double charge(const std::string& key, const std::string& model, std::int64_t in_tokens, std::int64_t out_tokens,
              std::int64_t cached_tokens, std::int64_t cache_write_tokens, std::string_view call_type) {
  const double cost = cost_usd(model, in_tokens, out_tokens, cached_tokens, cache_write_tokens);
  if (!(cost > 0)) return 0.0;
  const std::string day = _today();
  {
    std::lock_guard lk(_lock);
    app::db::write([&](app::db::Session& s) {
      // One statement per row that adds to the stored value, so no concurrent writer's sum is lost.
      s.exec("INSERT INTO subsidy_budgets (owner_key, spent_usd, created_at, created_ip) VALUES (:k, :c, :at, NULL) "
             "ON CONFLICT (owner_key) DO UPDATE SET spent_usd = subsidy_budgets.spent_usd + excluded.spent_usd",
             {{"k", key}, {"c", cost}, {"at", utcnow()}});
      s.exec("INSERT INTO subsidy_global_days (day, spent_usd) VALUES (:d, :c) "
             "ON CONFLICT (day) DO UPDATE SET spent_usd = subsidy_global_days.spent_usd + excluded.spent_usd",
             {{"d", day}, {"c", cost}});
    });
  }
  std::string line = "[subsidy] charged $" + five_digits(cost) + " [" + app::call_types::validate(call_type) + "] (" +
                     model + ": " + std::to_string(in_tokens) + " in";
  if (cached_tokens != 0) line += ", " + std::to_string(cached_tokens) + " cached";
  if (cache_write_tokens != 0) line += ", " + std::to_string(cache_write_tokens) + " written";
  line += " / " + std::to_string(out_tokens) + " out)";
  log()->info("{}", line);
  return cost;
}

namespace {

struct Settlement {
  std::string key, model, call_type;
  std::int64_t prompt_chars = 0;
  Json final_frame = Json::object();
  std::int64_t streamed = 0;
  bool settled = false;

  void settle() {
    if (settled) return;
    settled = true;
    static const Json empty = Json::object();
    const Json* u = app::llm::given(final_frame, "usage");
    const Json& usage = u && u->is_object() ? *u : empty;
    auto count = [&](const char* k) {
      const Json* v = app::llm::given(usage, k);
      return v ? _whole_number(*v) : 0;
    };
    std::int64_t tin = count("in"), tout = count("out"), tcached = count("cached"), twrite = count("cache_write");
    bool estimated = false;
    if (tin == 0 && tout == 0 && streamed > 0) {
      tin = std::max<std::int64_t>(1, prompt_chars / 4);
      tout = std::max<std::int64_t>(1, streamed / 4);
      estimated = true;
    }
    if (tin == 0 && tout == 0) return;
    std::string mdl = app::llm::text_of(final_frame, "model");
    if (mdl.empty()) mdl = model;
    charge(key, mdl, tin, tout, tcached, twrite, call_type);
    if (estimated) {
      Json rec = {{"in", tin}, {"out", tout}, {"cached", tcached}, {"cache_write", twrite}};
      app::usage_meter::record_call(rec, mdl, call_type);
    }
  }
};

// Settles a stream that is dropped before its end, when its frame goes.
struct SettleOnDrop {
  Settlement* s;
  ~SettleOnDrop() {
    try {
      s->settle();
    } catch (const std::exception& e) {
      log()->error("[subsidy] settling an abandoned stream failed: {}", e.what());
    }
  }
};

}  // namespace

app::llm::Gen<Json> metered_stream(app::llm::Gen<Json> inner, std::string key, std::string model,
                                   std::int64_t prompt_chars, std::string call_type) {
  Settlement st{std::move(key), std::move(model), std::move(call_type), prompt_chars};
  SettleOnDrop guard{&st};
  for (;;) {
    std::optional<Json> frame;
    std::exception_ptr failed;
    try {
      frame = inner.next();
    } catch (...) {
      failed = std::current_exception();
    }
    if (failed) {
      inner.close();
      st.settle();
      std::rethrow_exception(failed);
    }
    if (!frame) break;
    if (frame->is_object() && frame->contains("delta")) {
      const Json& d = (*frame)["delta"];
      if (d.is_string()) st.streamed += static_cast<std::int64_t>(app::compat::text::length(d.get_ref<const std::string&>()));
    } else {
      st.final_frame = *frame;
    }
    co_yield std::move(*frame);
  }
  st.settle();
}

namespace detail {

void set_clock(std::optional<std::chrono::sys_seconds> now) {
  std::lock_guard lk(clock_mu);
  clock_override = now;
  clock_overridden.store(now.has_value(), std::memory_order_release);
}

std::chrono::sys_seconds now() {
  if (clock_overridden.load(std::memory_order_acquire)) {
    std::lock_guard lk(clock_mu);
    if (clock_override) return *clock_override;
  }
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

}  // namespace detail

}  // namespace app::subsidy
