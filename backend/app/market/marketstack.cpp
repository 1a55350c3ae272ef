#include "app/market/marketstack.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "app/compat/dates.hpp"
#include "app/compat/json.hpp"
#include "app/compat/numbers.hpp"
#include "app/core/envfile.hpp"
#include "app/core/logging.hpp"
#include "app/core/ops_alert.hpp"
#include "app/market/foundation.hpp"
#include "app/net/client.hpp"
#include "app/net/url.hpp"
#include "app/series/table.hpp"

namespace app::marketstack {

namespace fs = std::filesystem;
namespace num = compat::numbers;
using OJson = nlohmann::ordered_json;
using series::DatedTable;
using series::Day;

namespace {

// ---- module state ------------------------------------------------------------------------------

std::mutex lock_;
double last_call = 0.0;            // monotonic seconds
double quota_blocked_until = 0.0;  // wall-clock seconds (read without the lock: one double)
std::mutex quota_read;              // guards only quota_blocked_until, for quota_exhausted

OJson meter = OJson::object();
bool meter_loaded = false;
std::string meter_problem;
std::set<std::string> meter_alerted;

std::unordered_map<std::string, std::pair<double, bool>> coverage;
bool coverage_loaded = false;
double coverage_saved = 0.0;
bool coverage_ever_saved = false;

std::string shadow_day;
std::int64_t shadow_used = 0;

std::mutex timing_lock;
Timing timing_now;

double mono() {
  std::function<double()> f;
  {
    std::lock_guard l(timing_lock);
    f = timing_now.monotonic;
  }
  if (f) return f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void pause_for(double seconds) {
  std::function<void(double)> f;
  {
    std::lock_guard l(timing_lock);
    f = timing_now.sleep;
  }
  if (f) return f(seconds);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

double wall() { return market::now_seconds(); }

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string stripped(std::string_view s) { return std::string(num::strip_spaces(s)); }

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Never let the key reach a log line or an alert, whatever text carried it there.
std::string scrubbed(std::string text) {
  const std::string key = _key();
  if (key.size() >= 3) {
    for (const std::string& k : {key, net::encode_query_value(key)}) {
      for (std::size_t pos = 0; (pos = text.find(k, pos)) != std::string::npos; pos += 3) text.replace(pos, k.size(), "***");
    }
  }
  return text;
}

std::string grouped(std::int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return n < 0 ? "-" + out : out;
}

void alert(const std::string& key, const std::string& subject, const std::string& body,
           std::map<std::string, std::string> tags) {
  try {
    ops_alert::Notice n;
    n.key = key;
    n.subject = subject;
    n.body = body;
    n.tags = std::move(tags);
    ops_alert::notify(n);
  } catch (const std::exception& e) {
    logger()->info("[marketstack] ops alert failed: {}", scrubbed(e.what()));
  }
}

// ---- days --------------------------------------------------------------------------------------

Day day_of(double ts) {
  return std::chrono::floor<std::chrono::days>(
      std::chrono::sys_seconds{std::chrono::seconds{static_cast<std::int64_t>(std::floor(ts))}});
}

std::string month_key(double ts) { return _utc_day(ts).substr(0, 7); }

// Python's repr of a loaded value, for the check messages.
std::string written(const OJson& v) {
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_null()) return "None";
  if (v.is_string()) return "'" + v.get<std::string>() + "'";
  return compat::json::dumps(v);
}

struct ValueError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

bool absent_or_empty(const OJson* v) {
  if (!v || v->is_null()) return true;
  if (v->is_boolean()) return !v->get<bool>();
  if (v->is_number_integer() || v->is_number_unsigned()) return v->get<std::int64_t>() == 0;
  if (v->is_number_float()) return v->get<double>() == 0.0;
  if (v->is_string() || v->is_array() || v->is_object()) return v->empty();
  return false;
}

std::int64_t count_of(const OJson& raw) {
  std::int64_t n = 0;
  if (raw.is_number_unsigned()) {
    if (raw.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) throw ValueError("count out of range");
    n = raw.get<std::int64_t>();
  } else if (raw.is_number_integer()) {
    n = raw.get<std::int64_t>();
  } else if (raw.is_number_float()) {
    const double d = raw.get<double>();
    if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
    if (!std::isfinite(d)) throw ValueError("cannot convert float infinity to integer");
    if (std::fabs(d) >= 9.2e18) throw ValueError("count out of range");
    n = static_cast<std::int64_t>(std::trunc(d));
  } else if (raw.is_string()) {
    auto p = num::parse_int(raw.get<std::string>());
    if (!p) throw ValueError("invalid literal for int() with base 10: " + written(raw));
    n = *p;
  } else {
    throw ValueError("not a count: " + written(raw));
  }
  if (n < 0) throw ValueError("negative count: " + std::to_string(n));
  return n;
}

std::int64_t count_or_zero(const OJson& obj, const char* name) {
  const OJson* v = obj.contains(name) ? &obj.at(name) : nullptr;
  if (absent_or_empty(v)) return 0;
  return count_of(*v);
}

std::string date_key(const OJson& raw) {
  if (!raw.is_string()) throw ValueError("not a date: " + written(raw));
  const std::string s = raw.get<std::string>();
  if (compat::dates::parse_iso_date(s)) return s;
  if (compat::dates::parse_iso8601_date(s)) throw ValueError("not a YYYY-MM-DD date: " + s);
  throw ValueError("Invalid isoformat string: " + written(raw));
}

std::string text_of(const OJson* v) {
  if (absent_or_empty(v)) return "";
  if (v->is_string()) return v->get<std::string>();
  return compat::json::dumps(*v);
}

// ---- meter, lock held --------------------------------------------------------------------------

bool meter_persist_locked() {
  if (!meter_loaded) return false;
  const fs::path path = _meter_path();
  fs::path tmp = path;
  tmp.replace_extension(".tmp");
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return false;
  const std::string text = compat::json::dumps(meter);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = true;
  for (std::size_t off = 0; ok && off < text.size();) {
    const ssize_t w = ::write(fd, text.data() + off, text.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) ok = false;
    else off += static_cast<std::size_t>(w);
  }
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  if (!ok) return false;
  fs::rename(tmp, path, ec);
  return !ec;
}

std::optional<fs::path> meter_set_aside_locked(double now) {
  const fs::path path = _meter_path();
  const std::time_t t = static_cast<std::time_t>(std::floor(now));
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  for (int i = 0; i < 100; ++i) {
    std::string name = std::string("ms_meter.corrupt-") + stamp + (i ? "-" + std::to_string(i) : "") + ".json";
    const fs::path candidate = path.parent_path() / name;
    std::error_code ec;
    const bool taken = fs::exists(fs::symlink_status(candidate, ec));
    if (ec && ec != std::errc::no_such_file_or_directory) return std::nullopt;
    if (taken) continue;
    fs::rename(path, candidate, ec);
    if (ec) return std::nullopt;
    return candidate;
  }
  return std::nullopt;
}

void meter_unknown_locked(const std::string& why) {
  const double now = wall();
  const std::string today = _utc_day(now);
  meter = OJson::object();
  meter["month"] = today.substr(0, 7);
  meter["count"] = 0;
  meter["day"] = today;
  meter["day_count"] = 0;
  meter["days"] = OJson::object();
  meter["unknown"] = today;
  if (auto aside = meter_set_aside_locked(now)) {
    meter_persist_locked();
    meter_problem = why + "; it was set aside as " + aside->filename().string() + " and a fresh meter booking " +
                    today + " as a day of unknown spend was written in its place";
  } else {
    meter_problem = why + "; it could not be set aside, so it was left in place and " + today +
                    " is booked as a day of unknown spend in this process only";
  }
}

// Bytes of a small file; the meter is one short line, anything far larger is no meter.
constexpr std::size_t METER_MAX_BYTES = 1u << 20;

void meter_load_locked() {
  if (meter_loaded) return;
  const fs::path path = _meter_path();
  std::string bytes;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  int err = 0;
  if (fd < 0) {
    err = errno;
  } else {
    char buf[8192];
    for (;;) {
      const ssize_t r = ::read(fd, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        err = errno;
        break;
      }
      if (r == 0) break;
      bytes.append(buf, static_cast<std::size_t>(r));
      if (bytes.size() > METER_MAX_BYTES) break;
    }
    ::close(fd);
  }
  if (err == ENOENT) {
    meter_loaded = true;
    return;
  }
  if (err != 0) {
    const char* kind = err == EACCES || err == EPERM ? "PermissionError"
                       : err == EISDIR              ? "IsADirectoryError"
                                                    : "OSError";
    meter_problem = "meter file " + path.string() + " could not be read (" + kind + ": " + std::strerror(err) +
                    "); it was left as it is and is read again on the next paid call";
    return;
  }
  meter_loaded = true;
  OJson fresh = OJson::object();
  try {
    if (bytes.size() > METER_MAX_BYTES) throw ValueError("file larger than " + std::to_string(METER_MAX_BYTES) + " bytes");
    OJson doc = compat::json::loads(bytes);
    if (!doc.is_object()) throw ValueError("not a JSON object");
    OJson days = OJson::object();
    if (doc.contains("days") && doc["days"].is_object()) {
      for (const auto& [k, v] : doc["days"].items()) days[date_key(OJson(k))] = count_of(v);
    } else {
      const std::int64_t c = count_or_zero(doc, "count");
      const OJson* d = doc.contains("day") ? &doc["day"] : nullptr;
      const std::string on = absent_or_empty(d) ? _utc_day(wall()) : date_key(*d);
      if (c != 0) days[on] = c;
    }
    fresh["month"] = text_of(doc.contains("month") ? &doc["month"] : nullptr);
    fresh["count"] = count_or_zero(doc, "count");
    fresh["day"] = text_of(doc.contains("day") ? &doc["day"] : nullptr);
    fresh["day_count"] = count_or_zero(doc, "day_count");
    fresh["days"] = std::move(days);
    if (doc.contains("cap_alerted") && doc["cap_alerted"].is_string()) fresh["cap_alerted"] = doc["cap_alerted"];
    if (doc.contains("unknown") && !doc["unknown"].is_null()) fresh["unknown"] = date_key(doc["unknown"]);
  } catch (const compat::json::JsonError& e) {
    meter_unknown_locked("meter file " + path.string() + " is corrupt (JSONDecodeError: " + e.what() + ")");
    return;
  } catch (const ValueError& e) {
    meter_unknown_locked("meter file " + path.string() + " is corrupt (ValueError: " + e.what() + ")");
    return;
  } catch (const std::exception& e) {
    meter_unknown_locked("meter file " + path.string() + " is corrupt (TypeError: " + e.what() + ")");
    return;
  }
  meter_problem.clear();
  meter = std::move(fresh);
}

void meter_roll_locked(double now) {
  const std::string month = month_key(now), day = _utc_day(now);
  if (!meter.contains("month") || meter["month"] != month) {
    meter["month"] = month;
    meter["count"] = 0;
  }
  if (!meter.contains("day") || meter["day"] != day) {
    meter["day"] = day;
    meter["day_count"] = 0;
  }
  if (!meter.contains("days") || !meter["days"].is_object()) meter["days"] = OJson::object();
  const std::string start = _window_start(now);
  OJson& days = meter["days"];
  std::vector<std::string> old;
  for (const auto& [k, v] : days.items())
    if (k < start) old.push_back(k);
  for (const auto& k : old) days.erase(k);
}

std::int64_t window_locked(double now) {
  if (!meter.contains("days") || !meter["days"].is_object()) return 0;
  const std::string start = _window_start(now);
  std::int64_t total = 0;
  for (const auto& [k, v] : meter["days"].items())
    if (k >= start && v.is_number_integer()) total += v.get<std::int64_t>();
  return total;
}

std::string refusal_locked(double now, std::int64_t cap, std::int64_t billed) {
  if (!meter_loaded) return "meter_unreadable";
  if (meter.contains("unknown") && meter["unknown"].is_string() &&
      !(meter["unknown"].get<std::string>() < _window_start(now)))
    return "meter_unknown";
  if (window_locked(now) + billed > cap) return "cap";
  return "";
}

std::int64_t member_count(const char* name) {
  if (!meter.contains(name) || !meter[name].is_number_integer()) return 0;
  return meter[name].get<std::int64_t>();
}

// ---- coverage, lock held -----------------------------------------------------------------------

constexpr char COVERAGE_MAGIC[8] = {'Q', 'V', 'M', 'S', 'C', 'O', 'V', '\n'};
constexpr std::uint32_t COVERAGE_VERSION = 1;
constexpr std::size_t COVERAGE_MAX_BYTES = 64u << 20;
constexpr std::size_t COVERAGE_MAX_SYMBOL = 256;

std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

template <class T>
void put(std::string& out, T v) {
  char b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));
  out.append(b, sizeof(T));
}

template <class T>
bool take(std::string_view& in, T& v) {
  if (in.size() < sizeof(T)) return false;
  std::memcpy(&v, in.data(), sizeof(T));
  in.remove_prefix(sizeof(T));
  return true;
}

void coverage_load_locked() {
  if (coverage_loaded) return;
  coverage_loaded = true;
  std::error_code ec;
  const fs::path path = _coverage_path();
  const auto size = fs::file_size(path, ec);
  if (ec || size > COVERAGE_MAX_BYTES) return;
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::string bytes(static_cast<std::size_t>(size), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (static_cast<std::size_t>(in.gcount()) != bytes.size()) return;
  auto records = _coverage_decode(bytes);
  if (!records) return;
  for (auto& [sym, rec] : *records) coverage[sym] = rec;
}

void coverage_persist_locked() {
  const double now = wall();
  if (coverage_ever_saved && now < coverage_saved + _COVERAGE_SAVE_EVERY_S) return;
  coverage_saved = now;
  coverage_ever_saved = true;
  try {
    CoverageMap records(coverage.begin(), coverage.end());
    std::sort(records.begin(), records.end());
    const std::string bytes = _coverage_encode(records);
    const fs::path path = _coverage_path();
    fs::path tmp = path;
    tmp.replace_extension(".tmp");
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return;
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      if (!out) return;
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      out.close();
      if (!out) return;
    }
    fs::rename(tmp, path, ec);
  } catch (const std::exception&) {
    // A coverage file that cannot be written only costs the next process a few questions.
  }
}

// ---- request internals -------------------------------------------------------------------------

struct RequestOutcome {
  std::optional<net::Response> response;
  std::string refused;
};

const char* failure_name(const std::exception& e) {
  if (dynamic_cast<const net::Unreachable*>(&e)) return "Unreachable";
  if (dynamic_cast<const net::Timeout*>(&e)) return "Timeout";
  if (dynamic_cast<const net::RedirectError*>(&e)) return "RedirectError";
  if (dynamic_cast<const net::BadUrl*>(&e)) return "BadUrl";
  if (dynamic_cast<const net::TooLarge*>(&e)) return "TooLarge";
  if (dynamic_cast<const net::Cancelled*>(&e)) return "Cancelled";
  if (dynamic_cast<const net::NetError*>(&e)) return "NetError";
  return "Error";
}

// Connection refused or reset, name resolution, TLS, time-out, redirects and a malformed URL are
// tried again; a body over its cap or a cancelled transfer is not.
bool network_failure(const std::exception& e) {
  if (dynamic_cast<const net::BadUrl*>(&e)) return true;
  if (!dynamic_cast<const net::NetError*>(&e)) return false;
  return !dynamic_cast<const net::TooLarge*>(&e) && !dynamic_cast<const net::Cancelled*>(&e) &&
         !dynamic_cast<const net::HttpStatusError*>(&e);
}

RequestOutcome request_tries(const std::string& path, const net::QueryParams& query, std::int64_t billed) {
  const std::string label = _endpoint_label(path);
  for (int n = 1; n <= _NET_TRIES; ++n) {
    std::string why = _meter_claim(label, billed);
    if (!why.empty()) return {std::nullopt, why};
    _pace();
    try {
      net::Request req;
      req.url = base_url() + path;
      req.query = query;
      req.timeout = std::chrono::seconds{TIMEOUT};
      req.connect_timeout = std::chrono::seconds{TIMEOUT};
      // A full page of 1,000 rows is about a quarter of a megabyte.
      req.max_body = 4u << 20;
      req.headers.add("Accept", "application/json");
      return {net::request(req), ""};
    } catch (const std::exception& e) {
      if (network_failure(e)) {
        if (n == _NET_TRIES) {
          logger()->info("[marketstack] {}: unreachable ({})", path, failure_name(e));
          return {};
        }
        pause_for(n * _BACKOFF_S);
        continue;
      }
      logger()->info("[marketstack] {}: {}: {}", path, failure_name(e), scrubbed(e.what()));
      return {};
    }
  }
  return {};
}

// A code as a quoted literal: single quotes, with quote and control characters escaped.
std::string quoted_code(const std::string& code) {
  std::string out = "'";
  for (unsigned char c : code) {
    if (c == '\'') out += "\\'";
    else if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7f) {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", c);
      out += b;
    } else out.push_back(static_cast<char>(c));
  }
  return out + "'";
}

// ---- fetch helpers -----------------------------------------------------------------------------

std::optional<std::int64_t> whole_number(const nlohmann::json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d) || std::fabs(d) > 9e18) return std::nullopt;
    return static_cast<std::int64_t>(std::trunc(d));
  }
  if (v.is_string()) return num::parse_int(v.get<std::string>());
  return std::nullopt;
}

bool json_empty(const nlohmann::json* v) {
  if (!v || v->is_null()) return true;
  if (v->is_boolean()) return !v->get<bool>();
  if (v->is_number()) return v->get<double>() == 0.0;
  if (v->is_string() || v->is_array() || v->is_object()) return v->empty();
  return false;
}

const nlohmann::json* member(const nlohmann::json& obj, const char* name) {
  if (!obj.is_object()) throw std::invalid_argument(std::string("not a map where '") + name + "' was read");
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

double value_of(const nlohmann::json* v, const char* name) {
  if (!v || v->is_null()) return series::MISSING;
  if (v->is_number()) return v->get<double>();
  if (v->is_boolean()) return v->get<bool>() ? 1.0 : 0.0;
  if (v->is_string()) {
    if (auto d = num::parse_float(v->get<std::string>())) return *d;
  }
  throw std::invalid_argument(std::string("could not convert ") + name + " to float");
}

std::optional<Day> utc_day_of(const nlohmann::json* v) {
  if (!v || !v->is_string()) return std::nullopt;
  auto dt = compat::dates::parse_iso_datetime(v->get<std::string>());
  if (!dt) return std::nullopt;
  return std::chrono::floor<std::chrono::days>(dt->utc());
}

market::RawEod plain_empty() {
  market::RawEod r;
  r.rows = series::publish(DatedTable({}, {{"close", {}}, {"adj_close", {}}, {"split_factor", {}}, {"dividend", {}}}));
  return r;
}

// ---- derived frame helpers ---------------------------------------------------------------------

// Last value before `d` (on or after `lo`) over first value on or after `d` (before `hi`).
std::optional<double> seam_jump(const std::vector<Day>& days, const std::vector<double>& s, std::size_t di,
                                std::optional<std::size_t> lo, std::optional<std::size_t> hi) {
  std::optional<double> pre, post;
  for (std::size_t i = di; i-- > (lo ? *lo : 0);) {
    if (!std::isnan(s[i])) {
      pre = s[i];
      break;
    }
  }
  const std::size_t end = hi ? *hi : days.size();
  for (std::size_t i = di; i < end; ++i) {
    if (!std::isnan(s[i])) {
      post = s[i];
      break;
    }
  }
  if (!pre || !post) return std::nullopt;
  return *pre / *post;
}

std::string fmt_pct(double v) { return num::format_fixed(v * 100.0, 2) + "%"; }

}  // namespace

// ================================================================================================
// settings and signals

std::shared_ptr<spdlog::logger> logger() {
  static const auto l = logging::get("app.marketstack");
  return l;
}

std::string _key() {
  if (auto v = env("MARKETSTACK_API_KEY"); v && !v->empty()) return *v;
  try {
    return envfile::get("MARKETSTACK_API_KEY");
  } catch (const std::exception&) {
    return "";
  }
}

bool _truthy(const std::optional<std::string>& raw) {
  const std::string v = lower(stripped(raw.value_or("")));
  return v == "1" || v == "true" || v == "yes";
}

std::string mode() {
  if (_key().empty()) return "off";
  const std::string live = stripped(env("QV_MARKETSTACK").value_or(""));
  if (!live.empty()) return _truthy(live) ? "live" : "off";
  return _truthy(env("QV_MARKETSTACK_SHADOW")) ? "shadow" : "off";
}

bool quota_exhausted() {
  std::lock_guard l(quota_read);
  return wall() < quota_blocked_until;
}

std::int64_t monthly_cap() {
  const std::string raw = stripped(env("QV_MS_MONTHLY_CAP").value_or(""));
  if (raw.empty()) return _CAP_DEFAULT;
  if (raw.find('_') != std::string::npos) return _CAP_DEFAULT;
  auto n = num::parse_int(raw);
  if (!n) return _CAP_DEFAULT;
  return std::max<std::int64_t>(0, *n);
}

std::string base_url() {
  std::string url = stripped(env("QV_MARKETSTACK_URL").value_or(""));
  if (url.empty()) url = DEFAULT_BASE_URL;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

metrics::Counter& MS_REQUESTS() {
  static const auto c = market::_counter(
      "divuruvav_marketstack_requests",
      "Billed marketstack API requests (per symbol per HTTP request, counted before each request goes out, "
      "retries included \u2014 failed calls bill too)",
      {"endpoint"});
  return *c;
}

metrics::Counter& MS_DEVIATIONS() {
  static const auto c = market::_counter(
      "divuruvav_marketstack_deviations",
      "Price-series integrity events by mode: shadow/live comparisons that diverged >1% on a shared date, "
      "split_regime normalizations, cache_suspect rebuilds",
      {"mode"});
  return *c;
}

void deviation(const std::string& mode_, const std::string& symbol, const std::string& detail) {
  MS_DEVIATIONS().inc({mode_});
  const std::string sym = symbol.empty() ? "-" : symbol;
  alert("marketstack:" + mode_ + ":" + sym, "marketstack " + mode_ + ": " + (symbol.empty() ? "symbol" : symbol),
        "mode: " + mode_ + "\nsymbol: " + sym + "\n" + detail, {{"mode", mode_}, {"symbol", sym}});
}

// ================================================================================================
// spend meter

fs::path _meter_path() { return market::CACHE_DIR() / "ms_meter.json"; }

std::string _utc_day(double ts) { return series::format_day(day_of(ts)); }

std::string _window_start(double now) { return _utc_day(now - (_CAP_WINDOW_DAYS - 1) * 86400.0); }

double _next_month_ts(double now) {
  const std::chrono::year_month_day ymd{day_of(now)};
  const auto next = std::chrono::year_month{ymd.year(), ymd.month()} + std::chrono::months{1};
  const Day first = std::chrono::sys_days{next / std::chrono::day{1}};
  return static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(first.time_since_epoch()).count());
}

std::string _meter_problem_text() {
  std::lock_guard l(lock_);
  return meter_problem;
}

std::string _meter_claim(const std::string& endpoint, std::int64_t n) {
  const std::int64_t cap = monthly_cap();
  n = std::max<std::int64_t>(0, n);
  {
    std::lock_guard l(lock_);
    const double now = wall();
    meter_load_locked();
    meter_roll_locked(now);
    if (cap != 0) {
      std::string why = refusal_locked(now, cap, n);
      if (!why.empty()) return why;
    }
    if (n == 0) return "";
    const std::string day = meter["day"].get<std::string>();
    OJson& days = meter["days"];
    const std::int64_t had = days.contains(day) && days[day].is_number_integer() ? days[day].get<std::int64_t>() : 0;
    const std::int64_t count = member_count("count"), day_count = member_count("day_count");
    meter["count"] = count + n;
    meter["day_count"] = day_count + n;
    days[day] = had + n;
    if (!meter_persist_locked() && cap != 0) {
      meter["count"] = count;
      meter["day_count"] = day_count;
      if (had == 0) days.erase(day);
      else days[day] = had;
      meter_problem = "meter file " + _meter_path().string() + " not writable";
      return "meter_unwritable";
    }
  }
  MS_REQUESTS().inc({endpoint}, static_cast<double>(n));
  return "";
}

void _alert_refusal(const std::string& why) {
  const std::int64_t cap = monthly_cap();
  std::string key, subject, body;
  if (why == "cap") {
    const double now = wall();
    const std::string month = month_key(now);
    std::int64_t spent = 0;
    {
      std::lock_guard l(lock_);
      if (meter.contains("cap_alerted") && meter["cap_alerted"] == month) return;
      meter["cap_alerted"] = month;
      meter_persist_locked();
      spent = window_locked(now);
    }
    key = "marketstack:cap";
    subject = "marketstack spend cap reached (" + grouped(spent) + "/" + grouped(cap) + ")";
    body = grouped(spent) + " billed marketstack requests in the last " + std::to_string(_CAP_WINDOW_DAYS) +
           " UTC days against QV_MS_MONTHLY_CAP=" + grouped(cap) +
           ". Every marketstack call now serves the Yahoo fallback instead of billing, until older days age out of "
           "the window. Nothing is broken for users. Raise the cap deliberately (fly secrets set "
           "QV_MS_MONTHLY_CAP=\u2026) or leave it: with overage billing the API never refuses \u2014 this cap is "
           "the only brake.";
  } else {
    std::string problem;
    {
      std::lock_guard l(lock_);
      if (meter_alerted.count(why)) return;
      meter_alerted.insert(why);
      problem = !meter_problem.empty()
                    ? meter_problem
                    : "ms_meter.json books " + text_of(meter.contains("unknown") ? &meter["unknown"] : nullptr) +
                          " as a day of unknown spend (a corrupt meter was found then and set aside)";
    }
    std::string folder;
    try {
      folder = market::CACHE_DIR().string();
    } catch (const std::exception&) {
      folder = (market::CACHE_ROOT() / "price_cache").string();
    }
    key = "marketstack:" + why;
    subject = "marketstack meter unusable (" + why + ") \u2014 paid calls refused";
    body = problem + ". With QV_MS_MONTHLY_CAP=" + grouped(cap) +
           " set, marketstack calls are refused (Yahoo serves) rather than billed unmetered. Check the market-cache "
           "volume (" + folder +
           "): free space, permissions, and ms_meter.json; how to clear a day of unknown spend is in "
           "docs/deployment.md (operator alerts, marketstack spend cap).";
  }
  logger()->warn("[marketstack] {} \u2014 {}", subject, body);
  alert(key, subject, body, {{"mode", mode()}});
}

namespace {
template <class F>
auto read_out(F f) {
  std::lock_guard l(lock_);
  const double now = wall();
  meter_load_locked();
  meter_roll_locked(now);
  return f(now);
}
}  // namespace

std::int64_t month_requests() {
  return read_out([](double) { return member_count("count"); });
}
std::int64_t today_requests() {
  return read_out([](double) { return member_count("day_count"); });
}
std::int64_t window_requests() {
  return read_out([](double now) { return window_locked(now); });
}

bool cap_reached(std::int64_t billed) {
  const std::int64_t cap = monthly_cap();
  if (cap == 0) return false;
  return read_out([&](double now) { return !refusal_locked(now, cap, std::max<std::int64_t>(0, billed)).empty(); });
}

// ================================================================================================
// request layer

std::string _endpoint_label(const std::string& path) {
  if (path.rfind("/eod", 0) == 0) return "eod";
  if (path.rfind("/intraday", 0) == 0) return "intraday";
  return "probe";
}

void _pace() {
  for (;;) {
    double wait = 0.0;
    {
      std::lock_guard l(lock_);
      const double now = mono();
      if (now >= last_call) {
        last_call = now + _PACE_S;
        return;
      }
      wait = last_call - now;
    }
    pause_for(wait);
  }
}

GetResult _get(const std::string& path, const Params& params, std::int64_t billed) {
  const std::string key = _key();
  if (key.empty()) return {};
  if (mode() == "off") return {};
  if (quota_exhausted()) return {};
  net::QueryParams query;
  for (const auto& [k, v] : params)
    if (k != "access_key") query.emplace_back(k, v);
  query.emplace_back("access_key", key);

  for (int pass = 1; pass <= 2; ++pass) {
    RequestOutcome r = request_tries(path, query, billed);
    if (!r.refused.empty()) {
      market::MS_FALLBACKS().inc({r.refused});
      _alert_refusal(r.refused);
      GetResult out;
      out.kind = GetResult::Kind::refused;
      out.text = r.refused;
      return out;
    }
    if (!r.response) return {};
    nlohmann::json body = nlohmann::json::parse(r.response->body, nullptr, false);
    const bool is_map = !body.is_discarded() && body.is_object();
    if (is_map) {
      auto it = body.find("error");
      if (it != body.end() && !it->is_null()) {
        const nlohmann::json err = it->is_object() ? *it : nlohmann::json::object();
        std::string code;
        for (const char* name : {"code", "type"}) {
          auto c = err.find(name);
          if (c != err.end() && !c->is_null()) {
            code = c->is_string() ? c->get<std::string>() : c->dump();
            break;
          }
        }
        if (code == "rate_limit_reached" && pass == 1) {
          logger()->info("[marketstack] per-second rate limit \u2014 cooling down and retrying once");
          pause_for(_RATE_COOLDOWN_S);
          continue;
        }
        GetResult out;
        out.kind = GetResult::Kind::error;
        out.text = code;
        if (code == "too_many_requests") {
          {
            std::lock_guard l(lock_);
            std::lock_guard q(quota_read);
            quota_blocked_until = _next_month_ts(wall());
          }
          logger()->warn("[marketstack] monthly quota exhausted \u2014 serving the fallback until month rollover");
        } else {
          logger()->info("[marketstack] {}: API error {}", path, scrubbed(quoted_code(code)));
        }
        return out;
      }
    }
    if (r.response->status >= 400) {
      logger()->info("[marketstack] {} -> HTTP {}", path, r.response->status);
      return {};
    }
    if (!is_map) {
      logger()->info("[marketstack] {}: unparseable body", path);
      return {};
    }
    GetResult out;
    out.kind = GetResult::Kind::answer;
    out.body = std::move(body);
    return out;
  }
  return {};
}

// ================================================================================================
// mapping and coverage

namespace {
constexpr std::pair<std::string_view, std::string_view> SUFFIX_EXCHANGE[] = {
    {".DE", "XETRA"}, {".L", "XLON"}, {".PA", "XPAR"}, {".AS", "XAMS"}, {".MI", "XMIL"},
    {".SW", "XSWX"},  {".T", "XTKS"}, {".KS", "XKRX"}, {".TO", "XTSE"}, {".AX", "XASX"}};

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}
}  // namespace

std::vector<std::string> _enabled_exchanges() {
  std::vector<std::string> out;
  const std::string raw = env("QV_MS_EXCHANGES").value_or("");
  std::size_t pos = 0;
  while (pos <= raw.size()) {
    std::size_t comma = raw.find(',', pos);
    if (comma == std::string::npos) comma = raw.size();
    std::string item = upper(stripped(std::string_view(raw).substr(pos, comma - pos)));
    if (!item.empty() && std::find(out.begin(), out.end(), item) == out.end()) out.push_back(item);
    pos = comma + 1;
  }
  return out;
}

std::optional<std::string> to_ms_symbol(const std::string& s) {
  if (s.empty()) return std::nullopt;
  for (auto p : market::_PLACEHOLDER_PREFIXES)
    if (s.rfind(p, 0) == 0) return std::nullopt;
  if (s.front() == '^' || ends_with(s, "-USD") || ends_with(s, "=X")) return std::nullopt;
  const auto dot = s.rfind('.');
  if (dot == std::string::npos) return s;
  const std::string_view suffix = std::string_view(s).substr(dot);
  for (const auto& [sfx, code] : SUFFIX_EXCHANGE) {
    if (suffix != sfx) continue;
    const auto enabled = _enabled_exchanges();
    if (std::find(enabled.begin(), enabled.end(), code) == enabled.end()) return std::nullopt;
    return s.substr(0, dot) + "." + std::string(code);
  }
  return std::nullopt;
}

fs::path _coverage_path() { return market::CACHE_DIR() / "ms_coverage.pkl"; }

std::string _coverage_encode(const CoverageMap& records) {
  std::string out(COVERAGE_MAGIC, sizeof COVERAGE_MAGIC);
  put<std::uint32_t>(out, COVERAGE_VERSION);
  std::uint64_t n = 0;
  for (const auto& [sym, rec] : records)
    if (sym.size() <= COVERAGE_MAX_SYMBOL) ++n;
  put<std::uint64_t>(out, n);
  for (const auto& [sym, rec] : records) {
    if (sym.size() > COVERAGE_MAX_SYMBOL) continue;
    put<std::uint16_t>(out, static_cast<std::uint16_t>(sym.size()));
    out += sym;
    put<double>(out, rec.first);
    put<std::uint8_t>(out, rec.second ? 1 : 0);
  }
  put<std::uint64_t>(out, fnv1a(out));
  return out;
}

std::optional<CoverageMap> _coverage_decode(std::string_view bytes) {
  if (bytes.size() > COVERAGE_MAX_BYTES || bytes.size() < sizeof COVERAGE_MAGIC + 4 + 8 + 8) return std::nullopt;
  std::string_view body = bytes.substr(0, bytes.size() - 8);
  std::string_view tail = bytes.substr(bytes.size() - 8);
  std::uint64_t sum = 0;
  if (!take(tail, sum) || sum != fnv1a(body)) return std::nullopt;
  if (body.substr(0, sizeof COVERAGE_MAGIC) != std::string_view(COVERAGE_MAGIC, sizeof COVERAGE_MAGIC))
    return std::nullopt;
  body.remove_prefix(sizeof COVERAGE_MAGIC);
  std::uint32_t version = 0;
  std::uint64_t n = 0;
  if (!take(body, version) || version != COVERAGE_VERSION || !take(body, n)) return std::nullopt;
  // Each record takes at least 11 bytes, so a count beyond that is damage, not a reason to reserve.
  if (n > body.size() / 11) return std::nullopt;
  CoverageMap out;
  out.reserve(static_cast<std::size_t>(n));
  for (std::uint64_t i = 0; i < n; ++i) {
    std::uint16_t len = 0;
    if (!take(body, len) || len > COVERAGE_MAX_SYMBOL || body.size() < len) return std::nullopt;
    std::string sym(body.substr(0, len));
    body.remove_prefix(len);
    double t = 0;
    std::uint8_t flag = 0;
    if (!take(body, t) || !take(body, flag) || flag > 1 || !std::isfinite(t)) return std::nullopt;
    out.emplace_back(std::move(sym), std::make_pair(t, flag == 1));
  }
  if (!body.empty()) return std::nullopt;
  return out;
}

std::optional<bool> covers(const std::string& ms_symbol) {
  std::optional<std::pair<double, bool>> rec;
  {
    std::lock_guard l(lock_);
    coverage_load_locked();
    auto it = coverage.find(ms_symbol);
    if (it != coverage.end()) rec = it->second;
  }
  if (!rec) return std::nullopt;
  if (wall() - rec->first > COVERAGE_TTL_S) return std::nullopt;
  return rec->second;
}

void _record_coverage(const std::string& ms_symbol, bool covered) {
  std::lock_guard l(lock_);
  coverage_load_locked();
  coverage[ms_symbol] = {wall(), covered};
  coverage_persist_locked();
}

// ================================================================================================
// fetch

market::Frame _raw_frame(const std::vector<const nlohmann::json*>& rows) {
  if (rows.empty()) return plain_empty().rows;
  struct Row {
    Day day;
    std::size_t at;
  };
  const std::size_t n = rows.size();
  std::vector<std::optional<Day>> days(n);
  std::vector<double> cols[4];
  static const char* names[4] = {"close", "adj_close", "split_factor", "dividend"};
  for (auto& c : cols) c.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const nlohmann::json& r = *rows[i];
    days[i] = utc_day_of(member(r, "date"));
    for (int c = 0; c < 4; ++c) cols[c].push_back(value_of(member(r, names[c]), names[c]));
  }
  std::vector<Row> keep;
  keep.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    if (days[i]) keep.push_back({*days[i], i});
  std::stable_sort(keep.begin(), keep.end(), [](const Row& a, const Row& b) { return a.day < b.day; });
  std::vector<Day> index;
  std::vector<double> out[4];
  for (std::size_t k = 0; k < keep.size(); ++k) {
    if (k + 1 < keep.size() && keep[k + 1].day == keep[k].day) continue;  // a later row of that day wins
    index.push_back(keep[k].day);
    for (int c = 0; c < 4; ++c) out[c].push_back(cols[c][keep[k].at]);
  }
  std::vector<DatedTable::Column> columns;
  for (int c = 0; c < 4; ++c) columns.push_back({names[c], std::move(out[c])});
  return series::publish(DatedTable(std::move(index), std::move(columns)));
}

market::RawEod fetch_eod(const std::string& symbol, const std::string& start, const std::string& end) {
  std::vector<nlohmann::json> pages;
  pages.reserve(4);
  std::int64_t offset = 0;
  for (int page = 0; page < _MAX_PAGES; ++page) {
    Params params{{"symbols", symbol}, {"date_from", start}, {"sort", "ASC"}, {"limit", std::to_string(_EOD_LIMIT)}};
    if (!end.empty()) params.emplace_back("date_to", end);
    if (offset != 0) params.emplace_back("offset", std::to_string(offset));
    GetResult r = _get("/eod", params, 1);
    if (r.kind == GetResult::Kind::none) return plain_empty();
    if (r.kind == GetResult::Kind::refused) {
      market::RawEod out = plain_empty();
      out.refused = r.text;
      return out;
    }
    if (r.kind == GetResult::Kind::error) {
      if (r.text == "no_valid_symbols_provided") _record_coverage(symbol, false);
      return plain_empty();
    }
    pages.push_back(std::move(r.body));
    const nlohmann::json& body = pages.back();
    const nlohmann::json* data = member(body, "data");
    const bool has_data = !json_empty(data);
    if (has_data && !data->is_array()) throw std::invalid_argument("'data' is not a list");
    const std::size_t rows_here = has_data ? data->size() : 0;
    const nlohmann::json* pag = member(body, "pagination");
    const nlohmann::json empty_map = nlohmann::json::object();
    const nlohmann::json& p = json_empty(pag) ? empty_map : *pag;
    const nlohmann::json* cnt = member(p, "count");
    const nlohmann::json* lim = member(p, "limit");
    auto count = json_empty(cnt) ? std::optional<std::int64_t>(static_cast<std::int64_t>(rows_here)) : whole_number(*cnt);
    auto limit = json_empty(lim) ? std::optional<std::int64_t>(_EOD_LIMIT) : whole_number(*lim);
    if (!count || !limit) break;
    if (rows_here == 0 || *count < *limit) break;
    offset += *count;
  }
  std::vector<const nlohmann::json*> rows;
  for (const auto& body : pages) {
    auto it = body.find("data");
    if (it == body.end() || !it->is_array()) continue;
    for (const auto& row : *it) rows.push_back(&row);
  }
  if (rows.empty()) {
    _record_coverage(symbol, false);
    return plain_empty();
  }
  _record_coverage(symbol, true);
  market::RawEod out;
  out.rows = _raw_frame(rows);
  return out;
}

std::optional<std::vector<market::IntradayPoint>> fetch_intraday(const std::string& symbol,
                                                                 const std::string& interval, int days) {
  const std::string from = _utc_day(wall() - days * 86400.0);
  GetResult r = _get("/intraday",
                     {{"symbols", symbol},
                      {"interval", interval},
                      {"date_from", from},
                      {"sort", "ASC"},
                      {"limit", std::to_string(_EOD_LIMIT)}},
                     1);
  if (r.kind == GetResult::Kind::refused) return std::nullopt;
  std::vector<market::IntradayPoint> out;
  if (r.kind != GetResult::Kind::answer) return out;
  const nlohmann::json* data = member(r.body, "data");
  if (json_empty(data) || !data->is_array()) return out;
  for (const auto& row : *data) {
    const nlohmann::json* price = member(row, "marketstack_last");
    if (!price || price->is_null()) price = member(row, "close");
    const nlohmann::json* date = member(row, "date");
    if (!price || price->is_null() || json_empty(date)) continue;
    double p = 0;
    if (price->is_number()) p = price->get<double>();
    else if (price->is_string()) {
      auto d = num::parse_float(price->get<std::string>());
      if (!d) continue;
      p = *d;
    } else if (price->is_boolean()) p = price->get<bool>() ? 1.0 : 0.0;
    else continue;
    if (!std::isfinite(p)) continue;
    out.push_back({date->is_string() ? date->get<std::string>() : date->dump(), num::round(p, 4)});
  }
  return out;
}

// ================================================================================================
// derived frame

std::pair<std::vector<double>, std::vector<double>> _normalize_close(const std::vector<Day>& days,
                                                                     std::vector<double> close,
                                                                     std::vector<double> adj,
                                                                     const std::vector<double>& split_col,
                                                                     const std::string& symbol) {
  std::vector<std::size_t> splits;
  for (std::size_t i = 0; i < split_col.size(); ++i)
    if (split_col[i] > 0) splits.push_back(i);
  if (splits.empty()) return {std::move(close), std::move(adj)};
  std::vector<double> q(close.size(), series::MISSING);
  for (std::size_t i = 0; i < close.size(); ++i)
    if (!std::isnan(adj[i]) && adj[i] != 0) q[i] = close[i] / adj[i];
  const std::string who = symbol.empty() ? "symbol" : symbol;
  for (std::size_t k = 0; k < splits.size(); ++k) {
    const std::size_t d = splits[k];
    const double ratio = split_col[d];
    if (!std::isfinite(ratio) || ratio <= 0 || ratio == 1.0) continue;
    const std::optional<std::size_t> lo = k > 0 ? std::optional(splits[k - 1]) : std::nullopt;
    const std::optional<std::size_t> hi = k + 1 < splits.size() ? std::optional(splits[k + 1]) : std::nullopt;
    const std::string date = series::format_day(days[d]), r = num::format_g(ratio);
    auto jump = seam_jump(days, q, d, lo, hi);
    if (jump && *jump > 0 && std::isfinite(*jump) && std::fabs(std::log(*jump / ratio)) < std::fabs(std::log(*jump))) {
      for (std::size_t i = 0; i < d; ++i) close[i] /= ratio;
      const std::string j = num::format_fixed(*jump, 2);
      logger()->warn("[marketstack] {}: close served RAW before the {} split (close/adj jump {} \u2248 ratio {}) "
                     "\u2014 normalized the prefix onto the adjusted regime",
                     who, date, j, r);
      deviation("split_regime", symbol,
                "close served RAW before the " + date + " split (close/adj jump " + j + " \u2248 ratio " + r +
                    "); prefix normalized onto the adjusted regime");
      continue;
    }
    jump = seam_jump(days, close, d, lo, hi);
    if (!jump || !(*jump > 0) || !std::isfinite(*jump)) continue;
    if (std::fabs(std::log(*jump / ratio)) < market::_SUSPECT_SEAM_LOG_TOL) {
      for (std::size_t i = 0; i < d; ++i) {
        close[i] /= ratio;
        adj[i] /= ratio;
      }
      const std::string j = num::format_fixed(*jump, 2);
      logger()->warn("[marketstack] {}: close AND adj_close served RAW before the {} split (close jump {} \u2248 "
                     "ratio {}) \u2014 normalized both prefixes onto the adjusted regime",
                     who, date, j, r);
      deviation("split_regime", symbol,
                "close and adj_close served RAW before the " + date + " split (close jump " + j + " \u2248 ratio " +
                    r + "); both prefixes normalized onto the adjusted regime");
    }
  }
  return {std::move(close), std::move(adj)};
}

market::Frame derive_frame(const market::RawEod& raw, const std::string& symbol) {
  if (raw.empty() || !raw.rows->has_column("close")) return market::empty_history_frame();
  const DatedTable& t = *raw.rows;
  const auto rc = t.column("close");
  const bool has_adj = t.has_column("adj_close"), has_sf = t.has_column("split_factor"),
             has_div = t.has_column("dividend");
  std::vector<std::size_t> keep;
  for (std::size_t i = 0; i < t.size(); ++i)
    if (rc[i] > 0) keep.push_back(i);  // NaN compares false
  if (keep.empty()) return market::empty_history_frame();
  const std::size_t n = keep.size();
  std::vector<Day> days(n);
  std::vector<double> close(n), adj(n, series::MISSING), split(n, 0.0), div(n, series::MISSING);
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = keep[k];
    days[k] = t.days()[i];
    close[k] = rc[i];
    if (has_adj) adj[k] = t.column("adj_close")[i];
    const double sf = has_sf ? t.column("split_factor")[i] : 1.0;
    if (!std::isnan(sf) && sf != 1.0) split[k] = sf;
    if (has_div) div[k] = t.column("dividend")[i];
  }
  auto [c, a] = _normalize_close(days, std::move(close), std::move(adj), split, symbol);
  std::vector<double> tr(n), unadj(n);
  for (std::size_t k = 0; k < n; ++k) tr[k] = std::isnan(a[k]) ? c[k] : a[k];
  double factor = 1.0;
  for (std::size_t k = n; k-- > 0;) {
    unadj[k] = c[k] * factor;
    if (split[k] > 0) factor *= split[k];
  }
  // Actions ride on the text of their day's row; a day without a usable close has no row.
  std::vector<std::string> text(n);
  bool any = false;
  for (std::size_t k = 0; k < n; ++k) {
    const bool has_dividend = !std::isnan(div[k]) && div[k] != 0.0;
    if (!has_dividend && split[k] == 0.0) continue;
    OJson rec = OJson::object();
    rec["date"] = series::format_day(days[k]);
    rec["dividend"] = std::isnan(div[k]) ? OJson() : OJson(div[k]);
    rec["split"] = split[k];
    text[k] = compat::json::dumps(rec);
    any = true;
  }
  std::vector<DatedTable::Column> cols;
  cols.push_back({market::COL_CLOSE, std::move(c)});
  cols.push_back({market::COL_CLOSE_UNADJ, std::move(unadj)});
  cols.push_back({market::COL_CLOSE_TR, std::move(tr)});
  cols.push_back({market::COL_SPLIT, std::move(split)});
  cols.push_back({market::COL_DIVIDEND, std::move(div)});
  if (any) return series::publish(DatedTable(std::move(days), std::move(cols), std::move(text)));
  return series::publish(DatedTable(std::move(days), std::move(cols)));
}

// ================================================================================================
// shadow comparison

std::int64_t _shadow_budget() {
  const std::string raw = stripped(env("QV_MS_SHADOW_BUDGET").value_or(""));
  if (raw.empty() || raw.find('_') != std::string::npos) return _SHADOW_DEFAULT_BUDGET;
  return num::parse_int(raw).value_or(_SHADOW_DEFAULT_BUDGET);
}

bool _shadow_budget_take() {
  const std::string day = _utc_day(wall());
  const std::int64_t budget = _shadow_budget();
  std::lock_guard l(lock_);
  if (shadow_day != day) {
    shadow_day = day;
    shadow_used = 0;
  }
  if (shadow_used >= budget) return false;
  ++shadow_used;
  return true;
}

fs::path _shadow_path() { return market::CACHE_DIR() / "ms_shadow.jsonl"; }

void _shadow_append(const OJson& rec) {
  fs::path path;
  try {
    path = _shadow_path();
  } catch (const fs::filesystem_error&) {
    path = market::CACHE_ROOT() / "price_cache" / "ms_shadow.jsonl";
  }
  compat::json::DumpOptions o;
  o.compact = true;
  const std::string line = compat::json::dumps(rec, o) + "\n";
  std::lock_guard l(lock_);
  try {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return;
    {
      std::ofstream out(path, std::ios::binary | std::ios::app);
      if (!out) return;
      out << line;
      if (!out) return;
    }
    const auto size = fs::file_size(path, ec);
    if (ec || size <= _SHADOW_MAX_BYTES) return;
    std::vector<std::string> lines;
    {
      std::ifstream in(path, std::ios::binary);
      std::string l2;
      while (std::getline(in, l2)) lines.push_back(std::move(l2));
    }
    fs::path tmp = path;
    tmp.replace_extension(".tmp");
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      if (!out) return;
      for (std::size_t i = lines.size() / 2; i < lines.size(); ++i) out << lines[i] << '\n';
      out.close();
      if (!out) return;
    }
    fs::rename(tmp, path, ec);
  } catch (const std::exception&) {
    // The log is a diagnostic aid; a disk problem must not fail the comparison.
  }
}

void shadow_compare(const std::string& symbol, const market::Frame& served, const std::string& mode_) {
  try {
    if (market::frame_empty(served) || !served->has_column(market::COL_CLOSE)) return;
    // The feed is asked under its own symbol, so coverage lands where `covers` looks for it; a
    // symbol the feed cannot price costs no budget.
    auto ms_symbol = to_ms_symbol(symbol);
    if (!ms_symbol) return;
    if (!_shadow_budget_take()) {
      market::MS_FALLBACKS().inc({"budget"});
      return;
    }
    const std::string tail_start = series::format_day(served->days().back() - std::chrono::days{60});
    market::Frame ms = derive_frame(fetch_eod(*ms_symbol, tail_start), symbol);
    if (market::frame_empty(ms)) return;
    const auto sd = served->days();
    for (std::size_t i = 1; i < sd.size(); ++i)
      if (!(sd[i - 1] < sd[i])) throw std::invalid_argument("served history holds a day twice or out of order");
    std::vector<std::pair<std::size_t, std::size_t>> shared;
    for (std::size_t i = 0; i < sd.size(); ++i)
      if (auto j = ms->position(sd[i])) shared.emplace_back(i, *j);
    if (shared.size() > 30) shared.erase(shared.begin(), shared.end() - 30);
    if (shared.empty()) return;
    const auto srv_c = served->column(market::COL_CLOSE);
    const auto ms_c = ms->column(market::COL_CLOSE);
    std::vector<double> dev;
    for (auto [i, j] : shared) {
      double d = std::fabs(ms_c[j] - srv_c[i]) / std::fabs(srv_c[i]);
      if (std::isinf(d)) d = series::MISSING;
      if (!std::isnan(d)) dev.push_back(d);
    }
    if (dev.empty()) return;
    const double max_dev = *std::max_element(dev.begin(), dev.end());
    std::vector<double> sorted = dev;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t m = sorted.size();
    const double med_dev = m % 2 ? sorted[m / 2] : (sorted[m / 2 - 1] + sorted[m / 2]) / 2.0;
    const double ms_last = ms_c[shared.back().second], srv_last = srv_c[shared.back().first];
    OJson rec = OJson::object();
    rec["ts"] = wall();
    rec["symbol"] = symbol;
    rec["n"] = static_cast<std::int64_t>(dev.size());
    rec["medDev"] = num::round(med_dev, 6);
    rec["maxDev"] = num::round(max_dev, 6);
    rec["msLast"] = ms_last;
    rec["srvLast"] = srv_last;
    _shadow_append(rec);
    if (max_dev > 0.01) {
      deviation(mode_, symbol,
                "served close vs fresh marketstack tail over " + std::to_string(dev.size()) +
                    " shared dates: max " + fmt_pct(max_dev) + ", median " + fmt_pct(med_dev) + "; last ms " +
                    num::format_g(ms_last) + " vs served " + num::format_g(srv_last));
    }
  } catch (const std::exception& e) {
    const char* type = dynamic_cast<const std::invalid_argument*>(&e) ? "ValueError" : "Error";
    logger()->info("[marketstack] shadow compare {}: {}: {}", symbol, type, scrubbed(e.what()));
  }
}

// ================================================================================================
// seam

std::string Feed::mode() { return marketstack::mode(); }
std::optional<std::string> Feed::to_ms_symbol(const std::string& symbol) { return marketstack::to_ms_symbol(symbol); }
std::optional<bool> Feed::covers(const std::string& symbol) {
  auto ms = marketstack::to_ms_symbol(symbol);
  if (!ms) return std::nullopt;
  return marketstack::covers(*ms);
}
std::optional<std::vector<market::IntradayPoint>> Feed::fetch_intraday(const std::string& ms_symbol,
                                                                       const std::string& interval, int days) {
  return marketstack::fetch_intraday(ms_symbol, interval, days);
}
market::RawEod Feed::fetch_eod(const std::string& ms_symbol, const std::string& start) {
  return marketstack::fetch_eod(ms_symbol, start);
}
market::Frame Feed::derive_frame(const market::RawEod& raw, const std::string& symbol) {
  return marketstack::derive_frame(raw, symbol);
}
void Feed::deviation(const std::string& kind, const std::string& symbol, const std::string& detail) {
  marketstack::deviation(kind, symbol, detail);
}
void Feed::shadow_compare(const std::string& symbol, market::Frame served, const std::string& mode_) {
  marketstack::shadow_compare(symbol, served, mode_);
}

void install() {
  // Made now, beside the market's own counters, so the metrics page lists them from the start.
  MS_REQUESTS();
  MS_DEVIATIONS();
  market::set_eod_feed(std::make_shared<Feed>());
}

void set_timing(Timing timing) {
  std::lock_guard l(timing_lock);
  timing_now = std::move(timing);
}

void _reset_state() {
  std::lock_guard l(lock_);
  {
    std::lock_guard q(quota_read);
    quota_blocked_until = 0.0;
  }
  last_call = 0.0;
  meter = OJson::object();
  meter_loaded = false;
  meter_problem.clear();
  meter_alerted.clear();
  coverage.clear();
  coverage_loaded = false;
  coverage_saved = 0.0;
  coverage_ever_saved = false;
  shadow_day.clear();
  shadow_used = 0;
}

}  // namespace app::marketstack
