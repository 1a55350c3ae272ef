#include "app/market/calendar.hpp"

#include <cmath>
#include <unordered_map>

#include "app/market/metrics.hpp"
#include "app/market/quote_service.hpp"
#include "app/market/symbols.hpp"
#include "app/series/calendar.hpp"

namespace app::market {

namespace {

using nlohmann::ordered_json;

std::unordered_map<std::string, std::pair<double, Shared>> cal_cache;

ordered_json empty_record() {
  return ordered_json{{"earnings", ordered_json::array()}, {"exDividend", nullptr}, {"dividendPay", nullptr}};
}

}  // namespace

std::optional<std::string> _cal_iso(const ordered_json& v) {
  if (v.is_number() && !v.is_boolean()) {
    const double d = v.get<double>();
    if (!std::isfinite(d) || d < -2208988800.0 || d > 253402300799.0) return std::nullopt;
    const auto ts = static_cast<std::int64_t>(std::floor(d));
    const std::int64_t day = ts >= 0 ? ts / 86400 : -((-ts + 86399) / 86400);
    return series::format_day(series::Day{std::chrono::days{day}});
  }
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s.size() < 10) return std::nullopt;
    if (s.size() > 10 && s[10] != 'T' && s[10] != ' ') return std::nullopt;
    if (!series::parse_day(std::string_view(s).substr(0, 10))) return std::nullopt;
    return s.substr(0, 10);
  }
  return std::nullopt;
}

Shared get_calendar(const std::string& symbol) {
  auto h = hooks();
  return h->get_calendar ? h->get_calendar(symbol) : own_get_calendar(symbol);
}

Shared own_get_calendar(const std::string& symbol) {
  if (_unfetchable(symbol)) return std::make_shared<const ordered_json>(empty_record());
  {
    std::lock_guard l(_lock());
    if (auto it = cal_cache.find(symbol); it != cal_cache.end() && now_seconds() - it->second.first < _CAL_TTL)
      return it->second.second;
  }
  ordered_json out = empty_record();
  try {
    YF_REQUESTS().inc({"calendar"});
    const ordered_json cal = quote_service()->calendar(symbol);
    if (cal.is_object()) {
      ordered_json earnings = ordered_json::array();
      if (auto it = cal.find("Earnings Date"); it != cal.end() && _non_empty(*it)) {
        if (it->is_array()) {
          for (const auto& v : *it)
            if (auto d = _cal_iso(v)) earnings.push_back(*d);
        } else if (auto d = _cal_iso(*it)) {
          earnings.push_back(*d);
        }
      }
      out["earnings"] = std::move(earnings);
      for (auto [from, to] : {std::pair{"Ex-Dividend Date", "exDividend"}, std::pair{"Dividend Date", "dividendPay"}}) {
        if (auto it = cal.find(from); it != cal.end() && _non_empty(*it)) {
          auto d = _cal_iso(*it);
          out[to] = d ? ordered_json(*d) : ordered_json();
        }
      }
    }
  } catch (...) {
    // What was filled before the failure is served like a good answer.
  }
  auto record = std::make_shared<const ordered_json>(std::move(out));
  std::lock_guard l(_lock());
  cal_cache[symbol] = {now_seconds(), record};
  return record;
}

std::optional<std::pair<double, Shared>> peek_calendar(const std::string& symbol) {
  std::lock_guard l(_lock());
  auto it = cal_cache.find(symbol);
  if (it == cal_cache.end()) return std::nullopt;
  return it->second;
}

std::pair<std::size_t, double> _cal_revision_locked() {
  std::pair<std::size_t, double> out{cal_cache.size(), 0.0};
  for (const auto& [s, e] : cal_cache) out.second = std::max(out.second, e.first);
  return out;
}

void _cal_set_locked(const std::string& symbol, double stamp, Shared record) {
  cal_cache[symbol] = {stamp, std::move(record)};
}

void _clear_calendar() {
  std::lock_guard l(_lock());
  cal_cache.clear();
}

}  // namespace app::market
