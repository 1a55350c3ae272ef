#include "app/connectors/base.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "app/compat/dates.hpp"
#include "app/compat/json.hpp"
#include "app/compat/numbers.hpp"
#include "app/compat/text.hpp"
#include "app/core/logging.hpp"
#include "app/net/url.hpp"

#include "app/security/keycrypt.hpp"

namespace app::connectors {
namespace {

const std::string STOPPED_TEXT = "The sync stopped because the service is shutting down — nothing was changed.";

ConnectorError stopped() { return ConnectorError(STOPPED_TEXT, "unreachable"); }

// ---- time ----

std::atomic<bool> stop_flag{false};
std::mutex stop_mu;
std::condition_variable stop_cv;

class SystemTime : public TimeSource {
 public:
  double now() override {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
  }
  double monotonic() override {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
  }
  void sleep(double seconds) override {
    if (!(seconds > 0)) return;
    std::unique_lock lk(stop_mu);
    stop_cv.wait_for(lk, std::chrono::duration<double>(seconds), [] { return stop_flag.load(); });
  }
};

std::mutex source_mu;
std::shared_ptr<TimeSource>& source_slot() {
  static std::shared_ptr<TimeSource> slot = std::make_shared<SystemTime>();
  return slot;
}
std::shared_ptr<TimeSource> source() {
  std::lock_guard l(source_mu);
  return source_slot();
}

// ---- transport ----

// The one word that names the kind of network failure in the unreachable text.
std::string failure_word(const std::exception& e) {
  if (dynamic_cast<const net::Timeout*>(&e)) return "Timeout";
  if (dynamic_cast<const net::RedirectError*>(&e)) return "TooManyRedirects";
  if (dynamic_cast<const net::TooLarge*>(&e)) return "ContentTooLarge";
  if (dynamic_cast<const net::BadUrl*>(&e)) return "InvalidURL";
  return "ConnectionError";
}

net::Response request(net::Request rq, std::string_view exchange) {
  rq.connect_timeout = std::chrono::seconds{TIMEOUT};
  rq.timeout = std::chrono::seconds{TIMEOUT};
  for (int n = 0; n < _NET_TRIES; ++n) {
    if (stop_requested()) throw stopped();
    std::string word;
    try {
      return net::request(rq);
    } catch (const net::Cancelled&) {
      throw stopped();
    } catch (const net::Unreachable& e) {
      // Offline mode said no: asking again changes nothing, and its text says why.
      if (e.refused()) throw OfflineRefusal(e.what());
      word = failure_word(e);
    } catch (const net::NetError& e) {
      word = failure_word(e);
    } catch (const net::BadUrl& e) {
      word = failure_word(e);
    }
    if (n == _NET_TRIES - 1)
      throw ConnectorError("Could not reach " + std::string(exchange) + " (" + word + ") — nothing was changed.",
                           "unreachable");
    sleep(static_cast<double>(_NET_PAUSE * (n + 1)));
  }
  throw stopped();  // not reached: the last try returns or throws
}

bool loopback_host(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  return host.starts_with("127.") &&
         std::all_of(host.begin(), host.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || c == '.'; });
}

std::string quoted_head(const std::string& s) {
  return "'" + (s.size() > 40 ? s.substr(0, 40) + "..." : s) + "'";
}

}  // namespace

ConnectorError::ConnectorError(const std::string& message, std::string_view kind,
                               std::optional<std::string> flex_code)
    : std::runtime_error(message), kind_("failed"), flex_code_(std::move(flex_code)) {
  for (const auto& k : ERROR_KINDS())
    if (k == kind) kind_ = k;
}

CredField::CredField(std::string name_, std::string label_, bool secret_, std::string placeholder_,
                     std::string help_, bool multiline_, bool identity_, bool optional_)
    : name(std::move(name_)),
      label(std::move(label_)),
      secret(secret_),
      placeholder(std::move(placeholder_)),
      help(std::move(help_)),
      multiline(multiline_),
      identity(identity_),
      optional(optional_) {
  if (identity && secret)
    throw std::invalid_argument("CredField '" + name +
                                "' cannot be both secret and identity — identity fields are read back out to the owner.");
}

const Progress& no_progress() {
  static const Progress nothing = [](long, std::string_view, std::optional<long>, std::optional<long>) {};
  return nothing;
}

net::Response http_get(const std::string& url, const net::Headers& headers, const net::QueryParams& params,
                       std::string_view exchange) {
  net::Request rq;
  rq.method = "GET";
  rq.url = params.empty() ? url : url + (url.find('?') == std::string::npos ? "?" : "&") + net::encode_form(params);
  rq.headers = headers;
  return request(std::move(rq), exchange);
}

net::Response http_post(const std::string& url, const net::Headers& headers, const PostData& data,
                        std::string_view exchange) {
  net::Request rq;
  rq.method = "POST";
  rq.url = url;
  rq.headers = headers;
  if (const auto* text = std::get_if<std::string>(&data)) {
    rq.body = *text;
  } else if (const auto* form = std::get_if<net::QueryParams>(&data)) {
    rq.body = net::encode_form(*form);
    if (!rq.headers.contains("Content-Type")) rq.headers.set("Content-Type", "application/x-www-form-urlencoded");
  }
  return request(std::move(rq), exchange);
}

std::optional<Json> json_body(const net::Response& response) {
  try {
    return compat::json::loads(response.body);
  } catch (const compat::json::JsonError&) {
    return std::nullopt;
  }
}

std::int64_t header_seconds(const net::Response& response, std::string_view name) {
  const auto value = response.headers.get(name);
  if (!value) return 0;
  const std::string_view v = compat::text::strip_view(*value);
  if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) return 0;
  // A whole number too long to hold is as good as a very long wait; callers cap it.
  if (v.size() > 12) return 999'999'999'999;
  return std::stoll(std::string(v));
}

std::string base_url_from_env(const char* variable, std::string_view production) {
  const char* raw = std::getenv(variable);
  if (!raw || !*raw) return std::string(production);
  try {
    const net::Url u = net::parse_url(raw);
    if ((u.scheme == "http" || u.scheme == "https") && !u.has_userinfo && loopback_host(u.host)) {
      std::string out = raw;
      while (!out.empty() && out.back() == '/') out.pop_back();
      return out;
    }
  } catch (const net::BadUrl&) {
  }
  logging::get("app.connectors")
      ->warn("[connectors] {} ignored: only a loopback address may stand in for the service", variable);
  return std::string(production);
}

UrlSetting::UrlSetting(const char* variable, std::string production)
    : variable_(variable), production_(std::move(production)) {}

std::string UrlSetting::get() {
  std::lock_guard l(mu_);
  if (!url_) url_ = base_url_from_env(variable_, production_);
  return *url_;
}

void UrlSetting::set(std::string url) {
  std::lock_guard l(mu_);
  url_ = std::move(url);
}

std::string cred_text(const Creds& creds, const char* name) {
  auto it = creds.find(name);
  return it == creds.end() ? std::string() : it->second;
}

Json balance_row(const std::string& currency, double cash) {
  Json row = row_object(2);
  append(row, "currency", currency);
  append(row, "cash", cash);
  return row;
}

std::string b64_standard(std::string_view raw) {
  std::string out = keycrypt::b64url_encode(raw);
  for (char& c : out) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  return out;
}

Json position_row(const std::string& asset, double units, const char* asset_type) {
  Json row = row_object(5);
  append(row, "asset", asset);
  append(row, "assetType", asset_type);
  append(row, "units", units);
  append(row, "costBasis", Json());
  append(row, "currency", Json());
  return row;
}

std::shared_ptr<TimeSource> set_time_source(std::shared_ptr<TimeSource> src) {
  std::lock_guard l(source_mu);
  auto previous = source_slot();
  source_slot() = src ? std::move(src) : std::make_shared<SystemTime>();
  return previous;
}

double now() { return source()->now(); }
double monotonic() { return source()->monotonic(); }

void sleep(double seconds) {
  if (stop_requested()) throw stopped();
  source()->sleep(seconds);
  if (stop_requested()) throw stopped();
}

void request_stop() {
  {
    std::lock_guard l(stop_mu);
    stop_flag = true;
  }
  stop_cv.notify_all();
}

bool stop_requested() { return stop_flag.load(); }

void reset_stop() {
  std::lock_guard l(stop_mu);
  stop_flag = false;
}

bool truthy(const Json& v) { return compat::text::truthy(v); }

const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string text_form(const Json* v) {
  if (!v || v->is_null()) return {};
  if (v->is_string()) return v->get<std::string>();
  if (v->is_boolean()) return v->get<bool>() ? "True" : "False";
  if (v->is_number_integer()) return v->is_number_unsigned() ? std::to_string(v->get<std::uint64_t>())
                                                            : std::to_string(v->get<std::int64_t>());
  if (v->is_number_float()) return compat::numbers::repr(v->get<double>());
  return compat::json::dumps(*v);
}

std::string text_of(const Json* v) { return v && truthy(*v) ? text_form(v) : std::string(); }
std::string text_of(const Json& v) { return text_of(&v); }

std::int64_t int_of(const Json* v) {
  if (!v || !truthy(*v)) return 0;
  if (v->is_boolean()) return 1;
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      throw std::invalid_argument("integer out of range");
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  if (v->is_number_float()) {
    const double d = v->get<double>();
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) throw std::invalid_argument("cannot convert float to integer");
    return static_cast<std::int64_t>(d);
  }
  if (v->is_string()) {
    if (auto i = compat::numbers::parse_int(v->get_ref<const std::string&>())) return *i;
    throw std::invalid_argument("invalid literal for int() with base 10: " + quoted_head(v->get<std::string>()));
  }
  throw std::invalid_argument("int() argument must be a string or a number");
}

std::optional<double> finite_of(const Json* v) {
  if (!v || !truthy(*v)) return 0.0;
  double d;
  if (v->is_boolean()) d = 1.0;
  else if (v->is_number()) d = v->get<double>();
  else if (v->is_string()) {
    auto p = compat::numbers::parse_float(v->get_ref<const std::string&>());
    if (!p) return std::nullopt;
    d = *p;
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

double float_of(const Json* v) {
  if (auto d = finite_of(v)) return *d;
  throw std::invalid_argument("could not convert to a finite number: " +
                              quoted_head(v && v->is_string() ? v->get<std::string>() : std::string("value")));
}

double finite(double x) {
  if (!std::isfinite(x)) throw std::invalid_argument("a total is not finite");
  return x;
}

std::string utc_day_of_seconds(std::int64_t seconds) {
  using namespace std::chrono;
  // 0001-01-01 and 9999-12-31 23:59:59, the days a date can name.
  if (seconds < -62'135'596'800 || seconds > 253'402'300'799) throw std::invalid_argument("year is out of range");
  const sys_days day = floor<days>(sys_seconds{std::chrono::seconds{seconds}});
  return compat::dates::isoformat(day);
}

}  // namespace app::connectors
