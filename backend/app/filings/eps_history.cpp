#include "app/filings/eps_history.hpp"

#include <chrono>
#include <cmath>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "app/compat/numbers.hpp"
#include "app/filings/earnings.hpp"
#include "app/filings/edgar.hpp"
#include "app/market/day_quotes.hpp"
#include "app/market/earnings.hpp"
#include "app/market/history.hpp"
#include "app/market/listing.hpp"
#include "app/market/metrics.hpp"
#include "app/market/splits.hpp"
#include "app/series/calendar.hpp"

namespace app::eps_history {
namespace {

struct Entry {
  double stored;
  Json doc;
  double life;
};

std::mutex _lock;
std::unordered_map<std::string, Entry> _cache;
std::deque<std::string> _order;  // keys by their last store, oldest first

std::mutex _seam_lock;
Sources _sources;
const series::Clock* _clock = nullptr;

double now_seconds() {
  const series::Clock* c;
  {
    std::lock_guard g(_seam_lock);
    c = _clock;
  }
  return std::chrono::duration<double>((c ? *c : series::system_clock()).now().time_since_epoch()).count();
}

std::string upper_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

Sources sources() {
  std::lock_guard g(_seam_lock);
  Sources s = _sources;
  if (!s.get_currency) s.get_currency = [](const std::string& sym) { return market::get_currency(sym); };
  if (!s.may_report) s.may_report = [](const std::string& sym) { return earnings::may_report(sym); };
  if (!s.company_facts) s.company_facts = [](const std::string& sym) { return historical_data::company_facts(sym); };
  if (!s.eps_ttm_series)
    s.eps_ttm_series = [](const Json& facts, const std::vector<historical_data::Split>& splits) {
      return historical_data::eps_ttm_series(facts, splits);
    };
  if (!s.cik_for) s.cik_for = [](const std::string& sym) { return edgar::cik_for(sym); };
  if (!s.splits) s.splits = [](const std::string& sym) { return _splits(sym); };
  if (!s.get_reported_eps) s.get_reported_eps = [](const std::string& sym) { return market::get_reported_eps(sym); };
  if (!s.get_metrics) s.get_metrics = [](const std::string& sym) { return market::get_metrics(sym); };
  return s;
}

Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

bool series_empty(const Json& doc) {
  auto it = doc.find("series");
  return it == doc.end() || !it->is_array() || it->empty();
}

}  // namespace

void set_sources(Sources s) {
  std::lock_guard g(_seam_lock);
  _sources = std::move(s);
}

void set_clock(const series::Clock* clock) {
  std::lock_guard g(_seam_lock);
  _clock = clock;
}

Json _empty(const std::optional<std::string>& price_ccy) {
  Json out = Json::object();
  out["series"] = Json::array();
  out["source"] = nullptr;
  out["basis"] = nullptr;
  out["currency"] = nullptr;
  out["priceCurrency"] = opt(price_ccy);
  return out;
}

Json eps_history(const std::string& symbol) {
  const std::string sym = upper_ascii(symbol);
  {
    std::lock_guard g(_lock);
    auto it = _cache.find(sym);
    if (it != _cache.end() && now_seconds() - it->second.stored < it->second.life) return it->second.doc;
  }
  auto [doc, retry] = _build(sym);
  const double life = (!series_empty(doc) && !retry) ? _TTL : _RETRY_TTL;
  std::lock_guard g(_lock);
  if (_cache.erase(sym)) _order.erase(std::find(_order.begin(), _order.end(), sym));
  _cache.emplace(sym, Entry{now_seconds(), doc, life});
  _order.push_back(sym);
  while (_cache.size() > _CACHE_MAX) {
    _cache.erase(_order.front());
    _order.pop_front();
  }
  return doc;
}

std::pair<Json, bool> _build(const std::string& symbol) {
  const Sources src = sources();
  const std::optional<std::string> price_ccy = src.get_currency(symbol);
  if (!src.may_report(symbol)) return {_empty(price_ccy), false};
  historical_data::Document facts;
  try {
    facts = src.company_facts(symbol);
  } catch (const std::exception&) {
    facts.reset();
  }
  const bool facts_empty = !facts || facts->empty();
  const bool retry = facts_empty && _sec_knows(symbol);
  Json sec = Json::object();
  if (!facts_empty) {
    const auto splits = src.splits(symbol);
    sec = src.eps_ttm_series(*facts, splits);
  } else {
    sec["series"] = Json::array();
  }
  bool foreign = false;
  if (auto it = sec.find("foreign"); it != sec.end()) {
    foreign = it->is_boolean() && it->get<bool>();
    sec.erase("foreign");
  }
  std::optional<Json> doc;
  if (!series_empty(sec)) {
    Json d = sec;
    d["source"] = "sec";
    d["priceCurrency"] = opt(price_ccy);
    doc = std::move(d);
  }
  if (doc && !foreign && (*doc)["currency"] == opt(price_ccy)) return {*doc, false};
  if (doc && foreign) (*doc)["currency"] = nullptr;
  auto y = _yahoo(symbol, price_ccy);
  if (y && !y->empty()) return {*y, retry};
  if (doc && !doc->empty()) return {*doc, retry};
  return {_empty(price_ccy), retry};
}

bool _sec_knows(const std::string& symbol) {
  try {
    return sources().cik_for(symbol).has_value();
  } catch (const std::exception&) {
    return false;
  }
}

Json yahoo_ttm(const Json& rows) {
  Json out = Json::array();
  if (!rows.is_array() || rows.size() < 4) return out;
  auto day_of = [](const Json& row) {
    const Json& d = row.at("date");
    auto day = d.is_string() ? series::parse_day(d.get<std::string>()) : std::nullopt;
    if (!day) throw std::invalid_argument("a reported EPS date is not a day");
    return *day;
  };
  for (std::size_t i = 3; i < rows.size(); ++i) {
    const auto span = (day_of(rows[i]) - day_of(rows[i - 3])).count();
    if (span < _MIN_TTM_SPAN_DAYS || span > _MAX_TTM_SPAN_DAYS) continue;
    double sum = 0.0;
    for (std::size_t k = i - 3; k <= i; ++k) {
      const Json& e = rows[k].at("eps");
      if (!e.is_number()) throw std::invalid_argument("a reported EPS is not a number");
      sum += e.get<double>();
    }
    if (!std::isfinite(sum)) throw std::invalid_argument("a reported EPS is not finite");
    Json row = Json::object();
    row["date"] = rows[i].at("date");
    row["eps"] = compat::numbers::round(sum, 4);
    row["periodEnd"] = nullptr;
    out.push_back(std::move(row));
  }
  return out;
}

std::optional<Json> _yahoo(const std::string& symbol, const std::optional<std::string>& price_ccy) {
  const Sources src = sources();
  Json series = Json::array();
  try {
    auto rows = src.get_reported_eps(symbol);
    if (rows) series = yahoo_ttm(*rows);
  } catch (const std::exception&) {
    series = Json::array();
  }
  if (series.empty()) return std::nullopt;
  std::optional<std::string> fin;
  try {
    auto m = src.get_metrics(symbol);
    if (m && m->is_object()) {
      auto it = m->find("financialCurrency");
      if (it != m->end() && it->is_string()) fin = it->get<std::string>();
    }
  } catch (const std::exception&) {
    fin.reset();
  }
  Json out = Json::object();
  out["series"] = std::move(series);
  out["source"] = "yahoo";
  out["basis"] = "adjusted";
  out["currency"] = (!fin || fin == price_ccy) ? opt(price_ccy) : Json(nullptr);
  out["priceCurrency"] = opt(price_ccy);
  return out;
}

std::vector<historical_data::Split> _splits(const std::string& symbol) {
  market::Frame df;
  try {
    df = market::get_history(symbol, market::_LONG_START);
  } catch (const std::exception&) {
    return {};
  }
  std::vector<historical_data::Split> out;
  for (const auto& e : market::split_events(df.get())) out.emplace_back(series::format_day(e.date), e.ratio);
  return out;
}

void _clear_state() {
  {
    std::lock_guard g(_lock);
    _cache.clear();
    _order.clear();
  }
  std::lock_guard g(_seam_lock);
  _sources = {};
  _clock = nullptr;
}

std::size_t _cache_size() {
  std::lock_guard g(_lock);
  return _cache.size();
}

bool _cache_has(const std::string& sym) {
  std::lock_guard g(_lock);
  return _cache.count(sym) > 0;
}

}  // namespace app::eps_history
