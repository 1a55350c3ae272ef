#include "app/refdata/inflation.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <mutex>

#include <spdlog/spdlog.h>

#include "app/compat/json.hpp"
#include "app/compat/numbers.hpp"
#include "app/core/logging.hpp"
#include "app/core/paths.hpp"
#include "app/divuruvav/analytics_performance.hpp"
#include "app/divuruvav/xirr.hpp"

namespace app::inflation {

namespace {

using divuruvav::Calendar;
using divuruvav::Engine;

std::shared_ptr<spdlog::logger> log() {
  static const auto logger = logging::get("app.inflation");
  return logger;
}

std::mutex seam_lock;
MacroSeam macro;

MacroSeam macro_now() {
  std::lock_guard l(seam_lock);
  return macro;
}

std::once_flag static_once;
std::shared_ptr<const Json> static_file;
std::mutex override_lock;
std::shared_ptr<const Json> static_override;

const std::map<std::string_view, std::string_view>& UNAVAILABLE() {
  static const std::map<std::string_view, std::string_view> m{
      {"GBP", "No current monthly UK price index is published on FRED (the UK HICP series ended in November 2020)"}};
  return m;
}

Json read_snapshot() {
  try {
    std::ifstream in(paths::data_dir() / "cpi_static.json", std::ios::binary);
    if (!in) return Json::object();
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return compat::json::loads(text);
  } catch (const std::exception&) {
    return Json::object();
  }
}

// A non-empty member of an object, or nothing.
const Json* nonempty(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null() || ((it->is_object() || it->is_array() || it->is_string()) && it->empty()))
    return nullptr;
  return &*it;
}

std::string month_text(int y, unsigned m) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u", y, m);
  return buf;
}

long day_number(Day d) { return d.time_since_epoch().count(); }

std::optional<double> rnd(double v, int digits) {
  if (!std::isfinite(v)) return std::nullopt;
  return compat::numbers::round(v, digits);
}
Json opt(std::optional<double> v) { return v ? Json(*v) : Json(nullptr); }

std::vector<Day> calendar_days(const Calendar& c) {
  std::vector<Day> days;
  days.reserve(c.size());
  for (Day d = c.first; d <= c.last; d += std::chrono::days{1}) days.push_back(d);
  return days;
}

// The day's flow; a day without one (or outside the inputs) is 0.
double flow_on(const series::DaySeries& F, Day d) {
  const double f = F.at(d);
  return std::isnan(f) ? 0.0 : f;
}

std::optional<double> number(const Json& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

}  // namespace

const std::vector<Series>& SERIES() {
  static const std::vector<Series> s{
      {"USD", "CPIAUCSL", "US CPI", "BLS", ""},
      {"EUR", "CP0000EZCCM086NEST", "euro-area HICP", "Eurostat", ""},
      {"CZK", "CP0000CZM086NEST", "Czech HICP", "Eurostat",
       "Eurostat's harmonised index, not \u010cS\u00da's headline CPI \u2014 they differ (2023 average: HICP 12.0 %, "
       "CPI 10.7 %)"},
      {"CHF", "CP0000CHM086NEST", "Swiss HICP", "Eurostat", ""},
      {"SEK", "CP0000SEM086NEST", "Swedish HICP", "Eurostat", ""},
      {"NOK", "CP0000NOM086NEST", "Norwegian HICP", "Eurostat", ""},
      {"DKK", "CP0000DKM086NEST", "Danish HICP", "Eurostat", ""},
      {"PLN", "CP0000PLM086NEST", "Polish HICP", "Eurostat", ""},
      {"HUF", "CP0000HUM086NEST", "Hungarian HICP", "Eurostat", ""},
      {"RON", "CP0000ROM086NEST", "Romanian HICP", "Eurostat", ""},
      {"TRY", "CP0000TRM086NEST", "Turkish HICP", "Eurostat", ""},
  };
  return s;
}

const Series* series_of(std::string_view currency) {
  for (const Series& s : SERIES())
    if (s.currency == currency) return &s;
  return nullptr;
}

void set_macro(MacroSeam seam) {
  std::lock_guard l(seam_lock);
  macro = std::move(seam);
}

void register_all() {
  const MacroSeam seam = macro_now();
  if (!seam.register_series) return;
  for (const Series& s : SERIES()) seam.register_series(std::string(s.fred), _months_from_rows, _LIVE_YEARS);
}

std::optional<Json> _months_from_rows(const Rows& rows) {
  Json months = Json::array();
  for (const auto& [date, value] : rows) {
    if (!value.is_number() || value.is_boolean()) continue;
    const double v = value.get<double>();
    if (!std::isfinite(v) || !(v > 0)) continue;
    months.push_back(Json::array({date.substr(0, 7), v}));
  }
  if (months.empty()) return std::nullopt;
  return Json{{"months", std::move(months)}};
}

std::shared_ptr<const Json> _static() {
  {
    std::lock_guard l(override_lock);
    if (static_override) return static_override;
  }
  std::call_once(static_once, [] { static_file = std::make_shared<const Json>(read_snapshot()); });
  return static_file;
}

void set_snapshot(std::shared_ptr<const Json> snapshot) {
  std::lock_guard l(override_lock);
  static_override = std::move(snapshot);
}

Months _static_months(std::string_view fred_id) {
  Months out;
  const auto snap = _static();
  const Json* all = nonempty(*snap, "series");
  if (!all || !all->is_object()) return out;
  const Json* entry = nonempty(*all, std::string(fred_id).c_str());
  if (!entry) return out;
  const Json* start = nonempty(*entry, "start");
  const Json* values = nonempty(*entry, "values");
  if (!start || !start->is_string() || !values || !values->is_array()) return out;
  const std::string& s = start->get_ref<const std::string&>();
  // "YYYY-MM", or a full date read as its month.
  const auto first = series::parse_day(s.size() == 7 ? s + "-01" : s.substr(0, 10));
  if (!first) return out;
  const std::chrono::year_month_day ymd{*first};
  int y = static_cast<int>(ymd.year());
  unsigned m = static_cast<unsigned>(ymd.month());
  for (const Json& v : *values) {
    if (v.is_number() && v.get<double>() != 0.0) out.emplace_back(month_text(y, m), v.get<double>());
    if (++m > 12) m = 1, ++y;
  }
  return out;
}

std::optional<MonthMap> splice(const MonthMap& snapshot, const MonthMap& live) {
  if (live.empty()) return std::nullopt;
  std::optional<std::string> first_common;
  for (const auto& [month, v] : live)
    if (snapshot.count(month)) {
      first_common = month;
      break;
    }
  if (!snapshot.empty() && !first_common) return std::nullopt;
  double scale = 1.0;
  if (first_common) {
    const double ratio = snapshot.at(*first_common) / live.at(*first_common);
    if (std::fabs(ratio - 1.0) > _REBASE_TOLERANCE) {
      scale = ratio;
      log()->info("[inflation] live index rebased ({} at {}) \u2014 rescaled onto the snapshot's base",
                  compat::numbers::format_fixed(ratio, 4), *first_common);
    }
  }
  MonthMap out = snapshot;
  for (const auto& [month, v] : live) out[month] = v * scale;
  return out;
}

std::pair<Months, std::string> monthly(const std::string& currency, bool live) {
  const Series* s = series_of(currency);
  if (!s) return {{}, "none"};
  MonthMap snapshot;
  for (auto& [m, v] : _static_months(s->fred)) snapshot[m] = v;
  MonthMap live_months;
  const MacroSeam seam = macro_now();
  if (seam.fred_rate) {
    try {
      if (auto cached = seam.fred_rate(std::string(s->fred), live, false); cached && cached->is_object()) {
        if (auto it = cached->find("months"); it != cached->end() && it->is_array())
          for (const Json& pair : *it)
            if (pair.is_array() && pair.size() == 2 && pair[0].is_string() && pair[1].is_number())
              live_months[pair[0].get<std::string>()] = pair[1].get<double>();
      }
    } catch (const std::exception&) {
      live_months.clear();
    }
  }
  std::string origin = "static";
  MonthMap result = snapshot;
  if (auto spliced = splice(snapshot, live_months)) {
    origin = "live";
    result = std::move(*spliced);
  }
  return {Months(result.begin(), result.end()), origin};
}

std::vector<double> daily_index(const Months& months, std::span<const Day> days) {
  std::vector<double> out(days.size(), series::MISSING);
  if (months.empty() || days.empty()) return out;
  std::vector<double> x, y;
  x.reserve(months.size());
  y.reserve(months.size());
  for (const auto& [month, v] : months) {
    const auto mid = series::parse_day(month + "-15");
    if (!mid) continue;
    x.push_back(static_cast<double>(day_number(*mid)));
    y.push_back(std::log(v));
  }
  if (x.empty()) return out;
  for (std::size_t i = 0; i < days.size(); ++i) {
    const double t = static_cast<double>(day_number(days[i]));
    double level;
    if (t <= x.front()) {
      level = y.front();
    } else if (t >= x.back()) {
      level = y.back();
    } else {
      const std::size_t k = static_cast<std::size_t>(std::upper_bound(x.begin(), x.end(), t) - x.begin());
      const double w = (t - x[k - 1]) / (x[k] - x[k - 1]);
      level = y[k - 1] + w * (y[k] - y[k - 1]);
    }
    out[i] = std::exp(level);
  }
  return out;
}

Json _meta_block(const std::string& currency, const Months& months, const std::string& origin) {
  const Series& s = *series_of(currency);
  Json b{{"id", std::string(s.fred)},
         {"label", std::string(s.label)},
         {"source", std::string(s.source)},
         {"data", origin},
         {"firstMonth", months.front().first},
         {"lastMonth", months.back().first},
         {"carriedFrom", months.back().first + "-15"},
         {"coverageFrom", months.front().first + "-15"}};
  if (!s.note.empty()) b["note"] = std::string(s.note);
  return b;
}

Json unavailable(const std::string& currency) {
  auto it = UNAVAILABLE().find(currency);
  const std::string reason = it != UNAVAILABLE().end()
                                 ? std::string(it->second)
                                 : "No monthly consumer-price index for " + currency + " is available";
  return Json{{"available", false}, {"currency", currency}, {"reason", reason}};
}

std::vector<double> hurdle_values(std::span<const double> flows, std::span<const double> cpi, std::size_t start_pos,
                                  double seed) {
  std::vector<double> out(flows.size(), series::MISSING);
  if (start_pos >= flows.size() || !std::isfinite(cpi[start_pos])) return out;
  double units = 0.0;
  for (std::size_t t = start_pos; t < flows.size(); ++t) {
    units += (t == start_pos && seed != 0.0) ? seed / cpi[t] : flows[t] / cpi[t];
    out[t] = cpi[t] * units;
  }
  return out;
}

std::optional<double> real_rate(std::optional<double> nominal, std::optional<double> inflation) {
  if (!nominal || !inflation || *inflation <= -1) return std::nullopt;
  return (1 + *nominal) / (1 + *inflation) - 1;
}

Json chart_answer(const std::string& base, const Months& months, const std::string& origin,
                  const std::optional<Engine::TwrInputs>& in, const std::optional<Calendar>& calendar,
                  const std::optional<std::string>& start) {
  Json out{{"available", true}, {"currency", base}, {"index", _meta_block(base, months, origin)}, {"series", Json::array()}};
  if (!calendar) return out;
  const std::vector<Day> days = calendar_days(*calendar);
  const std::vector<double> C = daily_index(months, days);
  std::vector<double> hurdle(days.size(), series::MISSING);
  if (in) {
    Day from = in->start;
    double seed = 0.0;
    if (start && !start->empty()) {
      const Day want = divuruvav::parse_start_day(*start).value_or(in->start);
      if (want > in->start) {
        auto it = std::lower_bound(days.begin(), days.end(), want);
        from = it != days.end() ? *it : days.back();
        seed = in->V.at(from);
        if (std::isnan(seed) || !(seed > 0)) {
          from = in->start;
          seed = 0.0;
        }
      }
    }
    std::vector<double> flows(days.size());
    for (std::size_t i = 0; i < days.size(); ++i) flows[i] = flow_on(in->F, days[i]);
    const std::size_t pos = calendar->position(from).value_or(days.size());
    hurdle = hurdle_values(flows, C, pos, seed);
    out["from"] = series::format_day(from);
  }
  Json& rows = out["series"];
  rows.get_ref<Json::array_t&>().reserve(days.size());
  for (std::size_t i = 0; i < days.size(); ++i)
    rows.push_back(Json{{"date", series::format_day(days[i])}, {"cpi", opt(rnd(C[i], 4))}, {"hurdle", opt(rnd(hurdle[i], 2))}});
  return out;
}

Json real_answer(const std::string& base, const Months& months, const std::string& origin, const Json& perf,
                 const std::optional<Engine::TwrInputs>& in, const std::optional<Calendar>& calendar) {
  auto copied = [&](const char* k) { return perf.contains(k) ? perf[k] : Json(nullptr); };
  Json out{{"available", true},
           {"currency", base},
           {"index", _meta_block(base, months, origin)},
           {"startDate", copied("startDate")},
           {"years", copied("years")},
           {"inflation", nullptr},
           {"inflationAnnual", nullptr},
           {"twr", copied("twr")},
           {"twrAnnual", copied("twrAnnual")},
           {"realTwr", nullptr},
           {"realTwrAnnual", nullptr},
           {"irr", copied("irr")},
           {"realIrr", nullptr}};
  const Json start_date = copied("startDate");
  if (!in || !calendar || !start_date.is_string() || start_date.get_ref<const std::string&>().empty()) return out;
  const Day start = in->start, end = calendar->last;
  const std::vector<Day> days = calendar_days(*calendar);
  const std::vector<double> C = daily_index(months, days);
  auto level = [&](Day d) {
    auto p = calendar->position(d);
    return p ? C[*p] : series::MISSING;
  };
  const double c0 = level(start), c1 = level(end);
  if (!(c0 > 0) || !(c1 > 0)) return out;
  out["endDate"] = series::format_day(end);
  const double inflation = c1 / c0 - 1;
  out["inflation"] = opt(rnd(inflation, 4));
  const long span = std::max(1L, static_cast<long>((end - start).count()));
  const bool annual = span >= divuruvav::ANNUALIZE_MIN_DAYS;
  const double power = 365.25 / static_cast<double>(span);
  if (annual) out["inflationAnnual"] = opt(rnd(std::pow(c1 / c0, power) - 1, 4));
  if (auto real = real_rate(number(perf, "twr"), inflation)) {
    out["realTwr"] = opt(rnd(*real, 4));
    if (annual && *real > -1) out["realTwrAnnual"] = opt(rnd(std::pow(1 + *real, power) - 1, 4));
  }
  if (annual && number(perf, "irr")) {
    std::vector<divuruvav::CashFlow> flows;
    for (std::size_t i = 0; i < days.size(); ++i) {
      const double f = flow_on(in->F, days[i]);
      if (f != 0.0) flows.emplace_back(days[i], -f * c1 / C[i]);
    }
    flows.emplace_back(end, in->V.at(end));
    if (auto irr = divuruvav::xirr(flows)) out["realIrr"] = opt(rnd(*irr, 4));
  }
  return out;
}

Json chart_payload(Engine& engine, const std::optional<std::string>& start, bool live) {
  const std::string base = engine.base();
  auto [months, origin] = monthly(base, live);
  if (months.empty()) return unavailable(base);
  const auto in = engine._twr_inputs();
  const auto snap = engine.state();
  return chart_answer(base, months, origin, in, snap ? snap->index : std::nullopt, start);
}

Json real_returns(Engine& engine, bool live) {
  const std::string base = engine.base();
  auto [months, origin] = monthly(base, live);
  if (months.empty()) return unavailable(base);
  const Json perf = divuruvav::performance(engine);
  const auto in = engine._twr_inputs();
  const auto snap = engine.state();
  return real_answer(base, months, origin, perf, in, snap ? snap->index : std::nullopt);
}

}  // namespace app::inflation
