#include "app/llm/errors.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include "app/compat/numbers.hpp"
#include "app/compat/text.hpp"

namespace app::llm {

namespace {

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

int month_number(std::string_view m) {
  static constexpr std::array<std::string_view, 12> names = {"jan", "feb", "mar", "apr", "may", "jun",
                                                             "jul", "aug", "sep", "oct", "nov", "dec"};
  std::string l = lower(m.substr(0, 3));
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == l) return static_cast<int>(i) + 1;
  return 0;
}

std::optional<long long> read_int(std::string_view s) {
  if (s.empty()) return std::nullopt;
  long long v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<double> _rfc5322_seconds(const std::string& text) {
  std::vector<std::string> parts = app::compat::text::split(text);
  if (!parts.empty() && parts[0].back() == ',') parts.erase(parts.begin());
  else if (!parts.empty() && parts[0].find(',') != std::string::npos) {
    parts[0] = parts[0].substr(parts[0].find(',') + 1);
    if (parts[0].empty()) parts.erase(parts.begin());
  }
  if (parts.size() < 4) return std::nullopt;
  auto day = read_int(parts[0]);
  int month = month_number(parts[1]);
  if (!day || month == 0 || parts[1].size() < 3) {
    // "Oct 21 2015 ...": month before day.
    day = read_int(parts[1]);
    month = month_number(parts[0]);
    if (!day || month == 0) return std::nullopt;
  }
  auto year = read_int(parts[2]);
  if (!year) return std::nullopt;
  if (*year < 100) *year += *year > 68 ? 1900 : 2000;
  std::vector<std::string> hms = app::compat::text::split(parts[3], ":");
  if (hms.size() < 2 || hms.size() > 3) return std::nullopt;
  auto hh = read_int(hms[0]), mm = read_int(hms[1]);
  auto ss = hms.size() == 3 ? read_int(hms[2]) : std::optional<long long>(0);
  if (!hh || !mm || !ss || *hh > 23 || *mm > 59 || *ss > 61) return std::nullopt;
  long long offset = 0;
  if (parts.size() > 4) {
    std::string z = parts[4];
    if ((z[0] == '+' || z[0] == '-') && z.size() == 5) {
      auto n = read_int(z.substr(1));
      if (!n) return std::nullopt;
      offset = (*n / 100 * 3600 + *n % 100 * 60) * (z[0] == '-' ? -1 : 1);
    } else {
      static const std::map<std::string, int, std::less<>> zones = {
          {"ut", 0}, {"utc", 0}, {"gmt", 0}, {"z", 0}, {"est", -5}, {"edt", -4},
          {"cst", -6}, {"cdt", -5}, {"mst", -7}, {"mdt", -6}, {"pst", -8}, {"pdt", -7}};
      auto it = zones.find(lower(z));
      if (it != zones.end()) offset = it->second * 3600LL;
    }
  }
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year(static_cast<int>(*year)), std::chrono::month(static_cast<unsigned>(month)),
                     std::chrono::day(static_cast<unsigned>(*day))};
  if (!ymd.ok()) return std::nullopt;
  const double days = static_cast<double>(sys_days(ymd).time_since_epoch().count());
  return days * 86400.0 + static_cast<double>(*hh * 3600 + *mm * 60 + *ss - offset);
}

std::optional<double> _retry_after_seconds(const std::string& raw, double now) {
  if (app::compat::text::length(raw) > 128) return std::nullopt;
  std::optional<double> delay = app::compat::numbers::parse_float(raw);
  if (!delay) {
    auto at = _rfc5322_seconds(raw);
    if (!at) return std::nullopt;
    delay = *at - now;
  }
  if (!std::isfinite(*delay) || *delay <= 0) return std::nullopt;
  return std::min(3600.0, *delay);
}

ProviderRejected::ProviderRejected(const std::string& detail, const net::Response* response)
    : app::web::HttpError(502, detail) {
  if (!response) return;
  if (response->status >= 100 && response->status <= 599) upstream_status = response->status;
  if (auto raw = response->headers.get("Retry-After")) retry_after = _retry_after_seconds(*raw, now_seconds());
}

ContextTooLarge::ContextTooLarge(const std::string& detail, std::int64_t tokens, std::int64_t window,
                                 std::optional<std::int64_t> budget, std::string stage)
    : app::web::HttpError(413, detail), tokens(tokens), window(window), budget(budget.value_or(window)),
      stage(std::move(stage)) {}

}  // namespace app::llm
