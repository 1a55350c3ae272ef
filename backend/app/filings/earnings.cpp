#include "app/filings/earnings.hpp"

#include <algorithm>
#include <mutex>
#include <set>

#include "app/filings/edgar.hpp"
#include "app/instruments/asset_classes.hpp"
#include "app/market/earnings.hpp"
#include "app/market/metrics.hpp"
#include "app/series/calendar.hpp"

namespace app::earnings {
namespace {

std::mutex _seam_lock;
Sources _sources;

Sources sources() {
  std::lock_guard g(_seam_lock);
  Sources s = _sources;
  if (!s.get_metrics) s.get_metrics = [](const std::string& sym) { return market::get_metrics(sym); };
  if (!s.get_past_earnings) s.get_past_earnings = [](const std::string& sym, int d) { return market::get_past_earnings(sym, d); };
  if (!s.get_earnings_results)
    s.get_earnings_results = [](const std::string& sym, int d) { return market::get_earnings_results(sym, d); };
  if (!s.get_earnings_history) s.get_earnings_history = [](const std::string& sym) { return market::get_earnings_history(sym); };
  if (!s.results_filings_since)
    s.results_filings_since = [](const std::string& sym, int d) { return edgar::results_filings_since(sym, d); };
  return s;
}

Json empty_pair() {
  Json out = Json::object();
  out["epsActual"] = nullptr;
  out["epsEstimate"] = nullptr;
  return out;
}

}  // namespace

void set_sources(Sources s) {
  std::lock_guard g(_seam_lock);
  _sources = std::move(s);
}

bool may_report(const std::string& symbol) {
  Json m = Json::object();
  try {
    auto got = sources().get_metrics(symbol);
    if (got && got->is_object()) m = *got;
  } catch (const std::exception&) {
    m = Json::object();
  }
  const std::string q = asset_classes::quote_type(symbol, m);
  return q.empty() || q == "EQUITY";
}

std::vector<std::string> report_dates(const std::string& symbol, int days) {
  const Sources src = sources();
  std::vector<std::string> dates;
  try {
    const Json got = src.get_past_earnings(symbol, days);
    if (got.is_array()) {
      for (const Json& d : got) {
        if (d.is_string()) dates.push_back(d.get<std::string>());
      }
    }
  } catch (const std::exception&) {
    dates.clear();
  }
  if (!dates.empty()) return dates;
  if (!may_report(symbol)) return dates;
  try {
    std::set<std::string> days_seen;
    for (const Json& row : src.results_filings_since(symbol, days)) days_seen.insert(row.at("filingDate").get<std::string>());
    return {days_seen.begin(), days_seen.end()};
  } catch (const std::exception&) {
    return {};
  }
}

std::vector<Json> reported_results(const std::string& symbol, int days) {
  const Sources src = sources();
  std::vector<Json> rows;
  try {
    const Json got = src.get_earnings_results(symbol, days);
    if (got.is_array()) rows.assign(got.begin(), got.end());
  } catch (const std::exception&) {
    rows.clear();
  }
  if (!rows.empty()) return rows;
  if (!may_report(symbol)) return rows;
  std::vector<Json> filings;
  try {
    filings = src.results_filings_since(symbol, days);
  } catch (const std::exception&) {
    filings.clear();
  }
  if (filings.empty()) return {};
  const std::string date = filings.front().at("filingDate").get<std::string>();
  const Json pair = _eps_for(symbol, date);
  Json row = Json::object();
  row["date"] = date;
  row["epsActual"] = pair["epsActual"];
  row["epsEstimate"] = pair["epsEstimate"];
  return {row};
}

Json _eps_for(const std::string& symbol, const std::string& filed) {
  Json out = empty_pair();
  Json hist = Json::array();
  try {
    auto got = sources().get_earnings_history(symbol);
    if (got && got->is_array()) hist = *got;
  } catch (const std::exception&) {
    hist = Json::array();
  }
  auto quarter_end = [](const Json& row) -> std::string {
    auto it = row.find("quarterEnd");
    if (it == row.end() || it->is_null()) return "9999";
    const std::string q = it->get<std::string>();
    return q.empty() ? "9999" : q;
  };
  const Json* best = nullptr;
  std::string best_end;
  for (const Json& row : hist) {
    if (!row.is_object()) throw std::invalid_argument("an earnings-history row is not a record");
    const std::string q = quarter_end(row);
    if (!(q < filed)) continue;
    if (!best || q > best_end) {
      best = &row;
      best_end = q;
    }
  }
  if (!best) return out;
  const auto f = series::parse_day(filed);
  const auto e = series::parse_day(best_end);
  if (!f || !e) return out;
  const auto lag = (*f - *e).count();
  if (lag > _MAX_REPORT_LAG_DAYS) return out;
  Json pair = Json::object();
  pair["epsActual"] = best->contains("epsActual") ? best->at("epsActual") : Json(nullptr);
  pair["epsEstimate"] = best->contains("epsEstimate") ? best->at("epsEstimate") : Json(nullptr);
  return pair;
}

}  // namespace app::earnings
