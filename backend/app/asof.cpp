#include "app/asof.hpp"

#include <algorithm>
#include <cmath>
#include <list>
#include <mutex>
#include <set>

#include "app/compat/numbers.hpp"
#include "app/series/calendar.hpp"

namespace app::asof {

using divuruvav::Calendar;
using divuruvav::Component;
using series::format_day;

namespace {

// The views cut from one engine, under `views_guard`: the revision they belong to and the days,
// least recently used first.
struct ViewCache {
  std::string rev;
  std::list<std::pair<std::string, EnginePtr>> days;
};
std::mutex& views_guard() {
  static std::mutex m;
  return m;
}

std::mutex& range_guard() {
  static std::mutex m;
  return m;
}
std::map<std::string, Json>& ranges() {
  static std::map<std::string, Json> m;
  return m;
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) out += (out.empty() ? "" : ", ") + s;
  return out;
}

std::string trim(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  auto a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return {};
  auto b = s.find_last_not_of(ws);
  return std::string(s.substr(a, b - a + 1));
}

// Observed quote days of a market- or exchange-priced holding; none otherwise.
const std::vector<Day>* observed(const Component& c) {
  if (c.price_source != "market" && c.price_source != "exchange") return nullptr;
  return c.price_obs_days.get();
}

}  // namespace

std::vector<std::string> parse_parts(const std::optional<std::string>& text) {
  if (!text || text->empty()) return {DEFAULT_PARTS.begin(), DEFAULT_PARTS.end()};
  std::set<std::string> asked;
  std::string_view rest = *text;
  while (true) {
    auto comma = rest.find(',');
    std::string piece = trim(rest.substr(0, comma));
    if (!piece.empty()) asked.insert(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  std::vector<std::string> unknown, all;
  for (auto p : PARTS) all.emplace_back(p);
  for (const auto& a : asked)
    if (std::find(all.begin(), all.end(), a) == all.end()) unknown.push_back(a);  // std::set: sorted
  if (!unknown.empty())
    throw AsOfError("Unknown part(s): " + join(unknown) + " (choose from " + join(all) + ").");
  std::vector<std::string> out;
  for (const auto& p : all)
    if (asked.count(p)) out.push_back(p);
  return out;
}

Day first_transaction_day(const Engine& e) {
  auto s = e.state();
  if (!s->index) throw std::runtime_error("the engine has no calendar");
  return s->index->day_at(std::min<std::size_t>(1, s->index->size() - 1));
}

// ---- Views ----------------------------------------------------------------------------------------

EnginePtr engine_view(const EnginePtr& e, Day d) {
  return e->cut_at(d, [d](const Calendar& idx) {
    if (d < idx.first || d > idx.last)
      throw AsOfError(format_day(d) + " is outside the portfolio's calendar (" + format_day(idx.first) + " \u2013 " +
                      format_day(idx.last) + ").");
  });
}

EnginePtr view_for(const EnginePtr& e, Day d) {
  const std::string rev = engines::rev_of(e);
  const std::string day = format_day(d);
  auto cache = e->attached<ViewCache>();
  {
    std::lock_guard g(views_guard());
    if (cache->rev == rev) {
      for (auto it = cache->days.begin(); it != cache->days.end(); ++it)
        if (it->first == day) {
          cache->days.splice(cache->days.end(), cache->days, it);
          return cache->days.back().second;
        }
    }
  }
  EnginePtr v = engine_view(e, d);
  const std::string now = engines::rev_of(e);
  std::lock_guard g(views_guard());
  if (now != rev) return v;  // the engine changed while it was cut: correct, but not kept
  if (cache->rev != rev) {
    cache->rev = rev;
    cache->days.clear();
  }
  auto it = std::find_if(cache->days.begin(), cache->days.end(), [&](const auto& p) { return p.first == day; });
  if (it == cache->days.end()) {
    cache->days.emplace_back(day, v);
  } else {
    v = it->second;  // another thread stored this day first: its view wins
    cache->days.splice(cache->days.end(), cache->days, it);
  }
  while (cache->days.size() > VIEW_CACHE_MAX) cache->days.pop_front();
  return v;
}

std::vector<std::pair<std::string, EnginePtr>> cuts_of(const EnginePtr& e) {
  const std::string rev = engines::rev_of(e);
  auto cache = e->attached<ViewCache>();
  std::lock_guard g(views_guard());
  if (cache->rev != rev) return {};
  return {cache->days.begin(), cache->days.end()};
}

// ---- Day resolution and scope -----------------------------------------------------------------------

Resolved resolve_day(const EnginePtr& e, const std::optional<std::string>& text) {
  e->ensure_built();
  auto s = e->state();
  const Day last = s->index->last;
  if (!text || text->empty()) return {last, true};
  std::string t = trim(*text);
  auto d = series::parse_day(std::string_view(t).substr(0, std::min<std::size_t>(10, t.size())));
  if (!d) throw AsOfError("'" + *text + "' is not a date (expected YYYY-MM-DD).");
  const Day today = e->services().clock->today();
  if (*d > std::max(last, today)) throw AsOfError(format_day(*d) + " is in the future.");
  if (*d >= last) return {last, true};
  const std::string earliest = cached_range(e)["earliest"].get<std::string>();
  if (format_day(*d) < earliest)
    throw AsOfError(format_day(*d) + " is before the earliest day the price data supports for this portfolio (" +
                    earliest + ").");
  return {*d, false};
}

Scope::Scope(const std::optional<std::string>& day) {
  if (!day || day->empty()) return;
  EnginePtr e = engines::_engine();
  Resolved r = resolve_day(e, day);
  if (r.live) return;
  viewing_.emplace(view_for(e, r.day));
  day_ = r.day;
}

// ---- Price basis ----------------------------------------------------------------------------------

std::pair<std::string, std::optional<Day>> _basis(const Component& c, Day d) {
  if (c.price_source == "manual") return {"model", d};
  const bool has_trade_price =
      std::any_of(c.txs.begin(), c.txs.end(), [](const divuruvav::Transaction* t) { return t->price && *t->price != 0.0; });
  const std::vector<Day>* obs = observed(c);
  if (c.price_source == "trades" || !obs || obs->empty())
    return {has_trade_price ? "trade-price" : "none", std::nullopt};
  auto q = divuruvav::last_quote_day(*obs, d);
  if (!q) return {has_trade_price ? "trade-price" : "back-filled", std::nullopt};
  if ((d - *q).count() <= divuruvav::quote_gap_days(*obs, *q)) return {"close", q};
  return {"carried", q};
}

Json price_basis(const Engine& src, Day d) {
  auto s = src.state();
  auto rank = [](const std::string& b) { return std::find(_BASIS_RANK.begin(), _BASIS_RANK.end(), b) - _BASIS_RANK.begin(); };
  Json holdings = Json::object();
  std::map<std::string, double> value;
  for (const auto& [key, c] : s->components) {
    if (!c->qty || c->qty->empty() || std::abs((*c->qty)[c->qty->size() - 1]) <= _QTY_TOL) continue;
    auto [basis, day] = _basis(*c, d);
    const std::string& sym = key.second;
    double v = c->value_eur && !c->value_eur->empty() ? std::abs((*c->value_eur)[c->value_eur->size() - 1]) : 0.0;
    if (std::isfinite(v)) value[sym] += v;
    if (!holdings.contains(sym) || rank(basis) < rank(holdings[sym]["basis"].get<std::string>()))
      holdings[sym] = Json{{"basis", basis}, {"priceDay", day ? Json(format_day(*day)) : Json(nullptr)}};
  }
  double total = 0.0, off = 0.0;
  for (const auto& [sym, v] : value) {
    total += v;
    const auto& b = holdings[sym]["basis"].get_ref<const std::string&>();
    if (b != "close" && b != "model") off += v;
  }
  return Json{{"holdings", holdings}, {"estimatedShare", total > 0 ? compat::numbers::round(off / total, 4) : 0.0}};
}

// ---- Selectable range -------------------------------------------------------------------------------

std::vector<std::pair<Day, Day>> _runs(Day first, const std::vector<bool>& mask) {
  std::vector<std::pair<Day, Day>> out;
  std::size_t i = 0;
  while (i < mask.size()) {
    if (!mask[i]) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j + 1 < mask.size() && mask[j + 1]) ++j;
    out.emplace_back(first + std::chrono::days{static_cast<long>(i)}, first + std::chrono::days{static_cast<long>(j)});
    i = j + 1;
  }
  return out;
}

Json selectable_range(const EnginePtr& e) {
  e->ensure_built();
  auto s = e->state();
  const Calendar idx = *s->index;
  const std::size_t n = idx.size();
  const Day first_tx = first_transaction_day(*e);
  static const std::array<const char*, 3> KINDS{"no-quote-yet", "feed-stopped", "no-market-data"};
  struct Record {
    std::string name, price_source;
    std::vector<bool> held;
    std::array<std::vector<bool>, 3> gaps;
    std::optional<Day> first_quote, last_quote;
  };
  std::vector<bool> blocking(n, false);
  std::map<std::string, Record> records;
  for (const auto& [key, c] : s->components) {
    if (!c->qty) continue;
    std::vector<bool> held(n, false);
    bool any = false;
    for (std::size_t i = 0; i < n && i < c->qty->size(); ++i)
      if (std::abs((*c->qty)[i]) > _QTY_TOL) any = held[i] = true;
    if (!any) continue;
    auto [it, fresh] = records.try_emplace(key.second);
    Record& r = it->second;
    if (fresh) {
      r.name = divuruvav::_pretty(c->name);
      r.price_source = c->price_source;
      r.held.assign(n, false);
      for (auto& g : r.gaps) g.assign(n, false);
    }
    for (std::size_t i = 0; i < n; ++i) r.held[i] = r.held[i] || held[i];
    const std::vector<Day>* obs = observed(*c);
    if (obs && !obs->empty()) {
      const Day first_q = obs->front(), last_q = obs->back();
      const Day stale_after = last_q + std::chrono::days{divuruvav::quote_gap_days(*obs, last_q)};
      for (std::size_t i = 0; i < n; ++i) {
        if (!held[i]) continue;
        const Day d = idx.day_at(i);
        if (d < first_q) r.gaps[0][i] = blocking[i] = true;
        if (d > stale_after) r.gaps[1][i] = true;
      }
      if (!r.first_quote || first_q < *r.first_quote) r.first_quote = first_q;
      if (!r.last_quote || last_q > *r.last_quote) r.last_quote = last_q;
    } else if (c->price_source != "manual") {
      for (std::size_t i = 0; i < n; ++i) r.gaps[2][i] = r.gaps[2][i] || held[i];
    }
  }
  Day earliest = idx.last;
  for (std::size_t i = 0; i < n; ++i)
    if (!blocking[i] && idx.day_at(i) >= first_tx) {
      earliest = idx.day_at(i);
      break;
    }
  const std::size_t from = *idx.position(earliest);
  Json gaps = Json::array(), assets = Json::array();
  auto text = [](const std::optional<Day>& d) { return d ? Json(format_day(*d)) : Json(nullptr); };
  for (const auto& [sym, r] : records) {
    for (std::size_t k = 0; k < KINDS.size(); ++k) {
      std::vector<bool> mask(r.gaps[k]);
      for (std::size_t i = 0; i < from; ++i) mask[i] = false;
      for (const auto& [a, b] : _runs(idx.first, mask))
        gaps.push_back(Json{{"key", sym}, {"name", r.name}, {"kind", KINDS[k]}, {"from", format_day(a)}, {"to", format_day(b)}});
    }
    std::optional<Day> first_held, last_held;
    for (std::size_t i = 0; i < n; ++i)
      if (r.held[i]) {
        if (!first_held) first_held = idx.day_at(i);
        last_held = idx.day_at(i);
      }
    assets.push_back(Json{{"key", sym},
                          {"name", r.name},
                          {"priceSource", r.price_source},
                          {"firstHeld", text(first_held)},
                          {"lastHeld", text(last_held)},
                          {"firstQuote", text(r.first_quote)},
                          {"lastQuote", text(r.last_quote)}});
  }
  std::vector<Json> sorted(gaps.begin(), gaps.end());
  std::stable_sort(sorted.begin(), sorted.end(), [](const Json& a, const Json& b) {
    return std::tie(a["from"].get_ref<const std::string&>(), a["key"].get_ref<const std::string&>(),
                    a["kind"].get_ref<const std::string&>()) <
           std::tie(b["from"].get_ref<const std::string&>(), b["key"].get_ref<const std::string&>(),
                    b["kind"].get_ref<const std::string&>());
  });
  return Json{{"earliest", format_day(earliest)},
              {"latest", format_day(idx.last)},
              {"firstTransaction", format_day(first_tx)},
              {"granularity", GRANULARITY},
              {"snap", SNAP_NOTE},
              {"gaps", Json(sorted)},
              {"assets", assets}};
}

Json cached_range(const EnginePtr& e) {
  e->ensure_built();
  const std::string rev = engines::rev_of(e);
  {
    std::lock_guard g(range_guard());
    auto it = ranges().find(rev);
    if (it != ranges().end()) return it->second;
  }
  Json out = selectable_range(e);
  std::lock_guard g(range_guard());
  return ranges().try_emplace(rev, std::move(out)).first->second;
}

void clear_cache() {
  std::lock_guard g(range_guard());
  ranges().clear();
}

}  // namespace app::asof
