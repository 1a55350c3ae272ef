#include "app/market/bar_times.hpp"

#include <date/tz.h>

#include <cstdio>
#include <stdexcept>

namespace app::market {

AnswerClock::AnswerClock(const nlohmann::json& meta) {
  if (!meta.is_object()) return;
  if (auto z = meta.find("exchangeTimezoneName"); z != meta.end() && z->is_string()) {
    try {
      zone_ = date::locate_zone(z->get<std::string>());
      return;
    } catch (const std::runtime_error&) {
    }
  }
  if (auto o = meta.find("gmtoffset"); o != meta.end() && o->is_number_integer()) {
    const auto off = o->get<std::int64_t>();
    if (off > -86400 && off < 86400) offset_ = off;
  }
}

std::int64_t AnswerClock::offset_at(std::int64_t ts) const {
  if (!zone_) return offset_;
  const auto* tz = static_cast<const date::time_zone*>(zone_);
  return tz->get_info(date::sys_seconds{std::chrono::seconds{ts}}).offset.count();
}

series::Day AnswerClock::day_of(std::int64_t ts) const {
  if (ts < MIN_BAR_TS || ts > MAX_BAR_TS) throw std::invalid_argument("timestamp out of range");
  const std::int64_t local = ts + offset_at(ts);
  const std::int64_t d = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
  return series::Day{std::chrono::days{d}};
}

std::string AnswerClock::iso_of(std::int64_t ts) const {
  const series::Day d = day_of(ts);
  const std::int64_t off = offset_at(ts);
  const std::int64_t secs = ts + off - static_cast<std::int64_t>(d.time_since_epoch().count()) * 86400;
  const std::int64_t a = off < 0 ? -off : off;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%sT%02d:%02d:%02d%c%02d:%02d", series::format_day(d).c_str(),
                static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60),
                off < 0 ? '-' : '+', static_cast<int>(a / 3600), static_cast<int>(a / 60 % 60));
  return buf;
}

}  // namespace app::market
