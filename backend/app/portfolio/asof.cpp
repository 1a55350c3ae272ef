#include "app/portfolio/asof.hpp"

#include <algorithm>
#include <cmath>
#include <list>
#include <mutex>
#include <set>

#include "app/instruments/asset_categories.hpp"
#include "app/compat/dates.hpp"
#include "app/compat/numbers.hpp"
#include "app/custom_benchmarks/registry.hpp"
#include "app/divuruvav/analytics_contrib.hpp"
#include "app/divuruvav/analytics_performance.hpp"
#include "app/divuruvav/analytics_risk.hpp"
#include "app/divuruvav/views.hpp"
#include "app/market/metrics.hpp"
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

// The as-of memo: answers least recently used first, and the lock of each key that was missed.
// `memo_guard` covers both maps and is never held while an answer is computed or a key's lock is
// awaited; a key's lock is taken before the guard.
struct Memo {
  std::list<std::pair<Json, Answer>> order;
  std::map<Json, std::list<std::pair<Json, Answer>>::iterator> index;
  std::map<Json, std::shared_ptr<std::mutex>> locks;
};
std::mutex& memo_guard() {
  static std::mutex m;
  return m;
}
Memo& memo() {
  static Memo m;
  return m;
}

std::mutex& neighbours_guard() {
  static std::mutex m;
  return m;
}
Neighbours& installed() {
  static Neighbours n;
  return n;
}

Neighbours neighbours();

// The answer memoised on the engine the cache hands out under `key`.
Json engine_answer(const char* name, const Json& extra, const std::function<Json(Engine&)>& compute) {
  Json key = Json::array({name});
  if (!extra.is_null()) key.push_back(extra);
  return *engines::_engine_memo(key, [&] { return std::make_shared<const Json>(compute(*engines::_engine())); });
}

Neighbours defaults() {
  Neighbours n;
  n.summary = [](Engine& e) { return divuruvav::views::summary(e); };
  n.categories = [] { return asset_categories::resolved_categories(); };
  n.decorate = [](const Json& s, const EnginePtr&) {
    const Json cats = neighbours().categories();
    Json out = s;
    if (auto it = out.find("holdings"); it != out.end() && it->is_array()) {
      Json rows = Json::array();
      for (const Json& h : *it) {
        Json row = h;
        std::string key;
        for (const char* k : {"key", "symbol", "name"})
          if (auto f = h.find(k); f != h.end() && f->is_string() && !f->get_ref<const std::string&>().empty()) {
            key = f->get<std::string>();
            break;
          }
        auto c = cats.find(key);
        row["category"] = c != cats.end() && c->is_string() ? *c : Json(asset_categories::OTHER);
        rows.push_back(std::move(row));
      }
      *it = std::move(rows);
    }
    out["holdingCategories"] = cats;
    out["categorySuggestions"] = Json::array();
    out["categoryStatus"] = Json{{"pending", false}, {"done", 0}, {"total", 0}};
    return out;
  };
  n.schedule = [](const EnginePtr&) {};
  n.performance = [] {
    return engine_answer("performance", nullptr, [](Engine& e) { return divuruvav::performance(e); });
  };
  n.risk = [] {
    const Json reg = custom_benchmarks::registry();
    Json fp = Json::array(), benches = Json::array();
    for (const auto& [a, b, c] : custom_benchmarks::fingerprint(reg)) fp.push_back(Json::array({a, b, c}));
    for (const auto& [key, b] : reg.items())
      benches.push_back(Json{{"key", key}, {"symbol", b.value("symbol", "")}, {"label", b.value("label", "")}});
    return engine_answer("risk", fp, [&](Engine& e) { return *divuruvav::risk(e, benches); });
  };
  n.dividends = [] {
    return engine_answer("dividends", nullptr, [](Engine& e) {
      return divuruvav::views::dividends(e, [](const std::string& sym) { return market::get_cached_metrics(sym); });
    });
  };
  n.contributions = [] {
    return *engines::_engine_memo(Json::array({"contributions"}),
                                  [] { return divuruvav::contributions(*engines::_engine()); });
  };
  // The allocation module is not part of this build: the part is present and empty.
  n.breakdown = [] { return Json(nullptr); };
  return n;
}

Neighbours neighbours() {
  std::lock_guard g(neighbours_guard());
  if (!installed().summary) installed() = defaults();
  return installed();
}

// Evicts the least recently used answers beyond CACHE_MAX with their keys' locks; under the guard.
void store(Memo& m, const Json& key, Answer value) {
  auto it = m.index.find(key);
  if (it != m.index.end()) {
    it->second->second = value;
    m.order.splice(m.order.end(), m.order, it->second);
  } else {
    m.order.emplace_back(key, std::move(value));
    m.index.emplace(key, std::prev(m.order.end()));
  }
  while (m.order.size() > CACHE_MAX) {
    const Json& oldest = m.order.front().first;
    m.locks.erase(oldest);
    m.index.erase(oldest);
    m.order.pop_front();
  }
}

std::string manual_id(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }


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
  // Any ISO 8601 day form (extended, basic, week date) is read; every other text is refused.
  auto ymd = compat::dates::parse_iso8601_date(std::string_view(t).substr(0, std::min<std::size_t>(10, t.size())));
  std::optional<Day> d;
  if (ymd) d = Day{*ymd};
  if (!d) throw AsOfError("'" + *text + "' is not a date (expected YYYY-MM-DD).");
  const Day today = e->services().clock->today();
  if (*d > std::max(last, today)) throw AsOfError(format_day(*d) + " is in the future.");
  if (*d >= last) return {last, true};
  const std::string earliest = cached_range(e)->at("earliest").get<std::string>();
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

void set_neighbours(Neighbours n) {
  Neighbours d = defaults();
  for (auto [mine, def] : {std::pair{&n.performance, &d.performance}, {&n.contributions, &d.contributions},
                           {&n.breakdown, &d.breakdown}, {&n.risk, &d.risk}, {&n.dividends, &d.dividends},
                           {&n.categories, &d.categories}})
    if (!*mine) *mine = *def;
  if (!n.summary) n.summary = d.summary;
  if (!n.decorate) n.decorate = d.decorate;
  if (!n.schedule) n.schedule = d.schedule;
  std::lock_guard g(neighbours_guard());
  installed() = std::move(n);
}

const Json& CURRENT_ONLY() {
  static const Json notes{
      {"classification",
       "Sector, region, company size, asset type, asset class and fund look-through use each instrument's current "
       "metadata: an instrument re-classified since then is shown in today's bucket."},
      {"names", "Instrument and account names are today's."},
      {"fees", "Fund fees (TER) are today's, applied to the day's values."},
      {"notices", "warnings, shortPositions and openingBalances describe the whole imported ledger, not the day."},
      {"notInPayload",
       "Extended-hours moves, fundamentals (P/E, FCF yield, growth), fair value, analyst data, the events calendar, "
       "news and insights have no history in the data sources."}};
  return notes;
}

// ---- Day summary and open accounts ----------------------------------------------------------------

std::vector<std::string> accounts_open(const Engine& src) {
  auto s = src.state();
  std::set<std::string> seen;
  for (const auto& [key, c] : s->components)
    if (!c->txs.empty()) seen.insert(c->source);
  for (const auto* rows : {&s->flow_cash_rows, &s->cash_rows_all, &s->fee_rows, &s->dividend_txs})
    for (const divuruvav::Transaction* t : *rows) seen.insert(t->source);
  std::vector<std::string> out;
  for (const auto& source : src.sources())
    if (seen.count(source.label) && std::find(out.begin(), out.end(), source.label) == out.end())
      out.push_back(source.label);
  return out;
}

Json day_summary(Engine& src) {
  const auto summary = neighbours().summary;
  auto shared = divuruvav::views::summary_once(src, [&] { return summary(src); });
  Json s = *shared;
  const std::vector<std::string> open = accounts_open(src);
  const std::set<std::string> keep(open.begin(), open.end());
  for (const char* k : {"bySource", "bySourceDayChange", "sourceStats", "cashBySource"}) {
    auto it = s.find(k);
    if (it == s.end() || !it->is_object()) continue;
    Json kept = Json::object();
    for (const auto& [label, v] : it->items())
      if (keep.count(label)) kept[label] = v;
    *it = std::move(kept);
  }
  auto st = src.state();
  std::set<std::string> acquired;
  for (const auto& [key, c] : st->components)
    if (key.second.rfind(divuruvav::MANUAL, 0) == 0 && !c->txs.empty())
      acquired.insert(key.second.substr(divuruvav::MANUAL.size()));
  for (const divuruvav::Transaction* t : st->cash_rows_all)
    if (divuruvav::is_manual_cash(*t)) acquired.insert(manual_id(t->raw.at("manualId")));
  Json others = Json::array();
  if (auto it = s.find("otherAssets"); it != s.end() && it->is_array())
    for (const Json& o : *it)
      if (acquired.count(manual_id(o.at("id")))) others.push_back(o);
  s["otherAssets"] = std::move(others);
  return s;
}

Json strip_fair_value(const Json& b) {
  Json classes = Json::object();
  if (auto it = b.find("assetClasses"); it != b.end() && !it->is_null())
    for (const auto& [name, entry] : it->items()) {
      if (!entry.is_object()) throw std::invalid_argument("asset class " + name + " is not a map");
      Json kept = Json::object();
      for (const auto& [k, v] : entry.items())
        if (k != "fairValue") kept[k] = v;
      classes[name] = std::move(kept);
    }
  Json out = b.is_object() ? b : Json::object();
  out["assetClasses"] = std::move(classes);
  out["classification"] = "current";
  return out;
}

// ---- Answers ----------------------------------------------------------------------------------------

Answer _memoized(const Json& key, const std::function<Answer()>& compute) {
  Memo& m = memo();
  std::shared_ptr<std::mutex> lock;
  {
    std::lock_guard g(memo_guard());
    if (auto it = m.index.find(key); it != m.index.end()) {
      m.order.splice(m.order.end(), m.order, it->second);
      return it->second->second;
    }
    auto& slot = m.locks[key];
    if (!slot) slot = std::make_shared<std::mutex>();
    lock = slot;
  }
  std::lock_guard held(*lock);
  {
    std::lock_guard g(memo_guard());
    if (auto it = m.index.find(key); it != m.index.end()) return it->second->second;
  }
  Answer out;
  try {
    out = compute();
  } catch (...) {
    std::lock_guard g(memo_guard());
    if (auto it = m.locks.find(key); it != m.locks.end() && it->second == lock) m.locks.erase(it);
    throw;
  }
  std::lock_guard g(memo_guard());
  store(m, key, out);
  return out;
}

std::size_t _memo_lock_count() {
  std::lock_guard g(memo_guard());
  return memo().locks.size();
}

Json _compute(const EnginePtr& e, Day d, bool live, const std::vector<std::string>& parts) {
  const Neighbours n = neighbours();
  EnginePtr src = live ? e : view_for(e, d);
  Json out{{"asOf", format_day(d)}, {"live", live}, {"baseCurrency", src->base()}, {"granularity", GRANULARITY}};
  {
    engines::Viewing in(src);
    const Json s = live ? n.summary(*src) : day_summary(*src);
    for (const std::string& p : parts) {
      if (p == "summary") out[p] = n.decorate(s, live ? src : nullptr);
      else if (p == "performance") out[p] = n.performance();
      else if (p == "contributions") out[p] = n.contributions();
      else if (p == "breakdown") out[p] = live ? n.breakdown() : strip_fair_value(n.breakdown());
      else if (p == "risk") out[p] = n.risk();
      else if (p == "dividends") out[p] = n.dividends();
    }
  }
  out["coverage"] = price_basis(*src, d);
  Json accounts = Json::array();
  for (auto& a : accounts_open(*src)) accounts.push_back(std::move(a));
  out["accounts"] = std::move(accounts);
  out["currentOnly"] = CURRENT_ONLY();
  return out;
}

Answer state(const EnginePtr& e, const std::optional<std::string>& day, const std::vector<std::string>& parts) {
  const Resolved r = resolve_day(e, day);
  if (r.live) {
    neighbours().schedule(e);
    return std::make_shared<const Json>(_compute(e, r.day, true, parts));
  }
  std::vector<std::pair<std::string, std::string>> pairs;
  const Json categories = neighbours().categories();
  for (const auto& [k, v] : categories.items()) pairs.emplace_back(k, manual_id(v));
  std::sort(pairs.begin(), pairs.end());
  Json cats = Json::array();
  for (const auto& [k, v] : pairs) cats.push_back(Json::array({k, v}));
  const Json key = Json::array({"day", engines::rev_of(e), format_day(r.day), Json(parts), cats});
  return _memoized(key, [&] { return std::make_shared<const Json>(_compute(e, r.day, false, parts)); });
}

Answer cached_range(const EnginePtr& e) {
  e->ensure_built();
  return _memoized(Json::array({"range", engines::rev_of(e)}),
                   [&] { return std::make_shared<const Json>(selectable_range(e)); });
}

void clear_cache() {
  std::lock_guard g(memo_guard());
  memo() = Memo{};
}

}  // namespace app::asof
