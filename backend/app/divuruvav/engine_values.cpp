// Money of the engine: record amounts in EUR and the display currency, exchange rates on the
// calendar, the pricing of one component (market, exchange or own trade prices), its flow events,
// the cash of every account, manual cash, and the inputs of the time-weighted return.
#include <algorithm>
#include <cmath>

#include <spdlog/spdlog.h>

#include "app/compat/numbers.hpp"
#include "app/divuruvav/engine.hpp"
#include "app/divuruvav/engine_internal.hpp"
#include "app/divuruvav/risk_returns.hpp"
#include "app/market/foundation.hpp"
#include "app/market/quote_client.hpp"
#include "app/series/align.hpp"
#include "app/series/ops.hpp"

namespace app::divuruvav {

namespace {

bool starts_with(const std::string& s, std::string_view p) { return s.rfind(p, 0) == 0; }

std::vector<double> ones(std::size_t n) { return std::vector<double>(n, 1.0); }

std::vector<double> fill0(std::span<const double> v) {
  std::vector<double> out(v.begin(), v.end());
  for (double& x : out)
    if (std::isnan(x)) x = 0.0;
  return out;
}

bool has_missing(std::span<const double> v) {
  return std::any_of(v.begin(), v.end(), [](double x) { return std::isnan(x); });
}

}  // namespace

std::string error_type_name(const std::exception& e) {
  std::string k = market::error_kind(e);
  if (k != "Error") return k;
  if (dynamic_cast<const std::invalid_argument*>(&e)) return "ValueError";
  if (dynamic_cast<const std::out_of_range*>(&e)) return "KeyError";
  return "RuntimeError";
}

// ---- Rates and conversions ---------------------------------------------------------------------------

namespace {

// `ask()`, unless it failed before for the same key: then that failure again, at once.
template <class Key, class Ask>
auto remembered_failure(RateCache& cache, std::map<Key, std::exception_ptr>& failed, const Key& key, Ask&& ask)
    -> decltype(ask()) {
  {
    std::lock_guard g(cache.m);
    if (auto it = failed.find(key); it != failed.end()) std::rethrow_exception(it->second);
  }
  try {
    return ask();
  } catch (const std::exception&) {
    std::lock_guard g(cache.m);
    failed.try_emplace(key, std::current_exception());
    throw;
  }
}

}  // namespace

SharedDaySeries Engine::rates_on_calendar(const std::string& ccy, const Calendar& idx) {
  std::shared_ptr<RateCache> cache;
  {
    std::lock_guard g(pub_m_);
    cache = rate_cache_;
  }
  std::string key = ccy + "|" + series::format_day(idx.first) + "|" + series::format_day(idx.last);
  {
    std::lock_guard g(cache->m);
    auto it = cache->on_calendar.find(key);
    if (it != cache->on_calendar.end()) return it->second;
  }
  SharedDaySeries out;
  if (ccy == "EUR") {
    out = series::publish(DaySeries(idx.first, ones(idx.size())));
  } else {
    DaySeries a;
    try {
      a = align_to_calendar(remembered_failure(*cache, cache->series_failed, ccy, [&] {
                              return services_.fx_series(ccy);
                            }),
                            idx);
      if (a.empty() || has_missing(a.values())) throw std::runtime_error("No FX data for EUR" + ccy);
    } catch (...) {
      _note_lookup(false);
      throw;
    }
    _note_lookup(true);
    out = series::publish(std::move(a));
  }
  std::lock_guard g(cache->m);
  return cache->on_calendar.try_emplace(key, out).first->second;
}

DaySeries Engine::_to_eur(const DaySeries& values, const std::string& ccy, const Calendar& idx) {
  if (ccy == "EUR") return values;
  SharedDaySeries r = rates_on_calendar(ccy, idx);
  std::vector<double> out(values.size());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = values[i] / r->at(values.day_at(i));
  return DaySeries(values.first_day(), std::move(out));
}

double Engine::_base_rate(Day when, const std::string& base) {
  std::string b = base_of(base);
  if (b == "EUR") return 1.0;
  std::shared_ptr<RateCache> cache;
  {
    std::lock_guard g(pub_m_);
    cache = rate_cache_;
  }
  {
    std::lock_guard g(cache->m);
    auto it = cache->by_day.find({b, when});
    if (it != cache->by_day.end()) return it->second;
  }
  double r = remembered_failure(*cache, cache->rate_failed, std::pair(b, when), [&] { return services_.fx_rate_on(b, when); });
  std::lock_guard g(cache->m);
  cache->by_day[{b, when}] = r;
  return r;
}

DaySeries Engine::_display(const DaySeries& eur, const std::string& base) {
  std::string b = base_of(base);
  if (b == "EUR" || eur.empty()) return DaySeries(eur.first_day(), fill0(eur.values()));
  try {
    SharedDaySeries r = rates_on_calendar(b, Calendar{eur.first_day(), eur.last_day()});
    std::vector<double> out(eur.size());
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = eur[i] * (*r)[i];
    return DaySeries(eur.first_day(), fill0(out));
  } catch (const std::exception&) {
    // Euros are no amount in another currency: left out, and named in the build's one warning.
    const double last = eur[eur.size() - 1];
    if (std::isfinite(last)) {
      std::shared_ptr<RateCache> cache;
      {
        std::lock_guard g(pub_m_);
        cache = rate_cache_;
      }
      std::lock_guard g(cache->m);
      cache->unshown_eur += last;
    }
    return DaySeries(eur.first_day(), std::vector<double>(eur.size(), 0.0));
  }
}

// ---- What could not be converted -----------------------------------------------------------------

void Engine::_note_unconverted(const std::string& ccy, double amount) {
  if (!std::isfinite(amount) || amount == 0.0) return;
  std::shared_ptr<RateCache> cache;
  {
    std::lock_guard g(pub_m_);
    cache = rate_cache_;
  }
  std::lock_guard g(cache->m);
  cache->unconverted[ccy] += amount;
}

void Engine::_note_lookup(bool answered) {
  std::shared_ptr<RateCache> cache;
  {
    std::lock_guard g(pub_m_);
    cache = rate_cache_;
  }
  std::lock_guard g(cache->m);
  ++cache->asked;
  if (answered) ++cache->answered;
}

void Engine::_report_unconverted(Published& next, WarningList& warnings) {
  std::shared_ptr<RateCache> cache;
  {
    std::lock_guard g(pub_m_);
    cache = rate_cache_;
  }
  std::vector<std::string> parts;
  {
    std::lock_guard g(cache->m);
    // Nothing came back though the build asked, or the outbound client has given up on the quote
    // service for now: either way the figures rest on the statements alone.
    next.market_unreachable = (cache->asked > 0 && cache->answered == 0) ||
                              (services_.market_unreachable && services_.market_unreachable());
    std::map<std::string, double> left = cache->unconverted;
    if (cache->unshown_eur != 0.0) left["EUR"] += cache->unshown_eur;
    for (const auto& [ccy, amount] : left)
      if (std::fabs(amount) >= 0.005) parts.push_back(ccy + " " + compat::numbers::format_fixed(amount, 2));
  }
  warnings.remove_prefix(std::string(MARKET_UNREACHABLE));
  warnings.remove_prefix(std::string(NOT_CONVERTED));
  std::string text;
  if (next.market_unreachable) text = std::string(market::MARKET_DATA_UNREACHABLE);
  if (!parts.empty()) {
    std::string list;
    for (std::size_t i = 0; i < parts.size(); ++i) list += (i ? (i + 1 == parts.size() ? " and " : ", ") : "") + parts[i];
    text += text.empty() ? std::string(NOT_CONVERTED) : " ";
    text += list + " could not be converted to " + next.base +
            " and are left out of every total, as are the purchases, fees and dividends in those currencies; each "
            "account and holding keeps its own-currency figures.";
  }
  if (!text.empty()) warnings.add(text);
}

// ---- Amounts of records ------------------------------------------------------------------------------

std::optional<double> Engine::_tx_amount_eur(const Transaction& t) {
  if (t.amount_eur) return *t.amount_eur;
  Day day = day_of(t);
  if (t.amount && t.currency && !t.currency->empty()) {
    try {
      double r = services_.fx_rate_on(*t.currency, day);
      if (!std::isfinite(r) || r == 0.0) return std::nullopt;
      return *t.amount / r;
    } catch (...) {
      return std::nullopt;
    }
  }
  const Json& raw = t.raw;
  if (!raw.is_object() || !raw.contains("qAsset") || !raw.contains("qQty")) return std::nullopt;
  try {
    std::string asset = raw["qAsset"].is_string() ? raw["qAsset"].get<std::string>() : raw["qAsset"].dump();
    if (asset.empty() || raw["qAsset"].is_null()) return std::nullopt;
    double qqty;
    if (raw["qQty"].is_number()) qqty = raw["qQty"].get<double>();
    else if (raw["qQty"].is_string()) qqty = compat::numbers::parse_float(raw["qQty"].get<std::string>()).value();
    else return std::nullopt;
    if (qqty == 0.0) return std::nullopt;
    std::optional<std::string> hist_start;
    std::shared_ptr<const std::map<std::string, std::string>> conn;
    {
      std::shared_ptr<AmountCache> cache;
      {
        std::lock_guard g(pub_m_);
        cache = tx_eur_cache_;
      }
      std::lock_guard g(cache->m);
      hist_start = cache->hist_start;
      conn = cache->conn_exchange;
    }
    std::string start = hist_start.value_or(std::string(WARM_DEFAULT_START));
    std::string code = services_.canonical(asset, day, t.broker);
    auto symbol = services_.resolve("XC:" + code, "", "");
    std::optional<SparseSeries> closes;
    if (symbol) {
      auto f = services_.history(*symbol, start);
      if (f && !f->empty() && f->has_column("close")) closes = f->series("close");
    }
    if (!closes || closes->empty()) {
      closes.reset();
      if (conn) {
        auto ex = conn->find(t.source);
        if (ex != conn->end() && !ex->second.empty() && services_.exchange_supports(ex->second)) {
          auto q = services_.exchange_history(ex->second, code, start);
          if (q) closes = q->series;
        }
      }
    }
    if (!closes) return std::nullopt;
    auto last = series::last_finite(*closes, day);
    if (!last) return std::nullopt;
    double usd = services_.fx_rate_on("USD", day);
    double v = *last * qqty / usd;
    return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<double> Engine::_tx_eur(const Transaction& t) {
  std::shared_ptr<AmountCache> cache;
  {
    std::lock_guard g(pub_m_);
    cache = tx_eur_cache_;
  }
  {
    std::lock_guard g(cache->m);
    auto it = cache->eur.find(&t);
    if (it != cache->eur.end()) return it->second;
  }
  auto v = _tx_amount_eur(t);
  std::lock_guard g(cache->m);
  cache->eur[&t] = v;
  return v;
}

std::optional<double> Engine::_tx_base(const Transaction& t) {
  auto a = _tx_eur(t);
  if (!a) return std::nullopt;
  try {
    return std::fabs(*a * _base_rate(day_of(t)));
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<DaySeries> Engine::_tx_price_series(const Component& c, const Calendar& idx,
                                                  bool in_record_currency) const {
  std::map<Day, double> points;
  for (const Transaction* t : c.txs) {
    if (!t->price || *t->price == 0.0) continue;
    double p = *t->price;
    // A price written in another currency than the record's (a dollar share bought from a pound
    // account) is, in the record's currency, what one share cost.
    const bool foreign = t->raw.is_object() && t->raw.contains("priceCcy");
    if (in_record_currency && foreign) {
      if (!t->amount || *t->amount == 0.0 || t->quantity == 0.0 || !std::isfinite(*t->amount / t->quantity)) continue;
      p = std::fabs(*t->amount / t->quantity);
    }
    points[day_of(*t)] = p;
  }
  if (points.empty()) return std::nullopt;
  std::vector<double> v(idx.size(), series::MISSING);
  for (const auto& [d, p] : points)
    if (auto pos = idx.position(d)) v[*pos] = p;
  v = series::kernels::bfill_leading(series::kernels::ffill(v));
  return DaySeries(idx.first, std::move(v));
}

// ---- Pricing ---------------------------------------------------------------------------------------------

// `obs` ascends (the days of a quote history), so both look-ups are binary searches.
int quote_gap_days(const std::vector<Day>& obs, std::optional<Day> asof) {
  if (!asof) return _QUOTE_GAP_FLOOR;
  const std::size_t count = static_cast<std::size_t>(std::upper_bound(obs.begin(), obs.end(), *asof) - obs.begin());
  if (count < 2) return _QUOTE_GAP_FLOOR;
  // The widest spacing among the recent quotes: a weekly-priced fund tolerates a week.
  std::size_t from = count > 30 ? count - 30 : 0;
  long widest = 0;
  for (std::size_t i = from + 1; i < count; ++i) widest = std::max(widest, static_cast<long>((obs[i] - obs[i - 1]).count()));
  return static_cast<int>(std::clamp<long>(widest, _QUOTE_GAP_FLOOR, _QUOTE_GAP_CAP));
}

std::optional<Day> last_quote_day(const std::vector<Day>& obs, Day last_day) {
  auto it = std::upper_bound(obs.begin(), obs.end(), last_day);
  if (it == obs.begin()) return std::nullopt;
  return *std::prev(it);
}

namespace {

SharedDaySeries qty_series(const Component& c, const Calendar& idx) {
  std::vector<double> v(idx.size(), 0.0);
  for (const Transaction* t : c.txs)
    if (auto p = idx.position(day_of(*t))) v[*p] += t->quantity;
  double run = 0.0;
  for (double& x : v) {
    run += x;
    x = compat::numbers::round(run, 8);
  }
  return series::publish(DaySeries(idx.first, std::move(v)));
}

}  // namespace

std::optional<ExchangeQuote> Engine::_exchange_quote(const Component& c, const BuildCtx& b) {
  if (c.price_exchange.empty() || c.price_asset.empty()) return std::nullopt;
  try {
    return services_.exchange_history(c.price_exchange, c.price_asset, b.hist_start.value_or(std::string(WARM_DEFAULT_START)));
  } catch (const std::exception& e) {
    logger()->info("[build] {}:{} price unavailable ({}: {})", c.price_exchange, c.price_asset, error_type_name(e), e.what());
    return std::nullopt;
  }
}

DaySeries Engine::_exchange_series(Component& c, const ExchangeQuote& xq, const market::Frame& hist,
                                   const std::optional<DaySeries>& tx_price, const Calendar& idx) {
  SparseSeries s = xq.series;
  if (hist && !hist->empty() && c.symbol.size() >= 4 && c.symbol.compare(c.symbol.size() - 4, 4, "-USD") == 0 &&
      hist->has_column("close_unadj"))
    s = chain(s, series::dropna(hist->series("close_unadj")));
  std::vector<Day> obs;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (!std::isnan(s[i])) obs.push_back(s.day_at(i));
  c.price_asof = last_quote_day(obs, idx.last);
  c.price_gap_days = quote_gap_days(obs, c.price_asof);
  c.price_obs_days = std::make_shared<const std::vector<Day>>(obs);
  if (xq.stale && !s.empty()) {
    _warnings_sink().add(services_.exchange_label(c.price_exchange) + " no longer lists " + c.price_asset +
                         " and nothing else prices it \u2014 valued at the last price it traded for there (" +
                         series::format_day(s.day_at(s.size() - 1)) + ").");
  }
  // Forward fill only, then the trade prices before the first close, then the first close.
  std::vector<double> v(idx.size(), series::MISSING);
  std::size_t j = 0;
  double last = series::MISSING;
  for (std::size_t i = 0; i < v.size(); ++i) {
    while (j < s.size() && s.day_at(j) <= idx.day_at(i)) {
      if (!std::isnan(s[j])) last = s[j];
      ++j;
    }
    v[i] = last;
  }
  if (tx_price)
    for (std::size_t i = 0; i < v.size(); ++i)
      if (std::isnan(v[i])) v[i] = (*tx_price)[i];
  return DaySeries(idx.first, series::kernels::bfill(v));
}

void Engine::_build_component(Component& c, const BuildCtx& b) {
  _prog_comp(c, "prices");
  const Calendar& idx = b.idx;
  bool manual = starts_with(c.symbol, MANUAL);
  market::Frame hist;
  if (!manual && !starts_with(c.symbol, UNPRICED)) {
    try {
      hist = services_.history(c.symbol, b.hist_start.value_or(std::string(WARM_DEFAULT_START)));
    } catch (const std::exception& e) {
      logger()->info("[build] {} history unavailable ({}: {})", c.symbol, error_type_name(e), e.what());
      hist.reset();
    }
  }
  const char* unadj_col = hist && hist->has_column("close_unadj") ? "close_unadj" : "close";
  bool has_hist = hist && !hist->empty() && hist->has_column(unadj_col);
  if (!manual && !starts_with(c.symbol, UNPRICED)) _note_lookup(has_hist);
  auto tx_price = _tx_price_series(c, idx);
  std::optional<ExchangeQuote> xq = manual ? std::nullopt : _exchange_quote(c, b);
  _prog_comp(c, "timeline");
  c.qty = qty_series(c, idx);

  DaySeries price, adj;
  if (xq && !xq->series.empty() && (!xq->stale || !has_hist)) {
    price = _exchange_series(c, *xq, hist, tx_price, idx);
    adj = price;
    c.currency = "USD";
    c.estimated = false;
    c.price_source = "exchange";
  } else if (has_hist) {
    try {
      if (auto ccy = services_.currency(c.symbol); ccy && !ccy->empty()) c.currency = *ccy;
      if (std::string n = services_.shortname ? services_.shortname(c.symbol) : ""; !n.empty()) c.name = n;
    } catch (...) {
    }
    SparseSeries unadj = series::dropna(hist->series(unadj_col));
    std::vector<double> v(idx.size(), series::MISSING);
    std::vector<Day> obs;
    std::size_t j = 0;
    double last = series::MISSING;
    for (std::size_t i = 0; i < v.size(); ++i) {
      while (j < unadj.size() && unadj.day_at(j) <= idx.day_at(i)) {
        last = unadj[j];
        ++j;
      }
      v[i] = last;
    }
    for (std::size_t k = 0; k < unadj.size(); ++k)
      if (unadj.day_at(k) >= idx.first && unadj.day_at(k) <= idx.last) obs.push_back(unadj.day_at(k));
    if (tx_price)
      for (std::size_t i = 0; i < v.size(); ++i)
        if (std::isnan(v[i])) v[i] = (*tx_price)[i];
    price = DaySeries(idx.first, series::kernels::bfill(v));
    adj = hist->has_column("close") ? align_to_calendar(hist->series("close"), idx) : price;
    if (series::count_valid(adj.values()) == 0) adj = price;
    c.price_asof = last_quote_day(obs, idx.last);
    c.price_gap_days = quote_gap_days(obs, c.price_asof);
    c.price_obs_days = std::make_shared<const std::vector<Day>>(std::move(obs));
    c.splits = market::split_events(hist.get());
    c.estimated = false;
    c.price_source = manual ? "manual" : "market";
  } else {
    // Valued in the records' own currency, which is the holding's here.
    auto own = _tx_price_series(c, idx, true);
    price = own ? *own : DaySeries(idx.first, std::vector<double>(idx.size(), series::MISSING));
    adj = price;
    std::vector<Day> obs;
    for (const Transaction* t : c.txs)
      if (t->price && *t->price != 0.0 && idx.position(day_of(*t))) obs.push_back(day_of(*t));
    std::sort(obs.begin(), obs.end());
    obs.erase(std::unique(obs.begin(), obs.end()), obs.end());
    c.price_asof = last_quote_day(obs, idx.last);
    c.price_obs_days = std::make_shared<const std::vector<Day>>(std::move(obs));
    c.estimated = !manual;
    c.price_source = manual ? "manual" : "trades";
  }
  std::vector<double> value(idx.size());
  for (std::size_t i = 0; i < value.size(); ++i) value[i] = (*c.qty)[i] * price[i];
  DaySeries native_value(idx.first, fill0(value));

  // Pence-quoted prices convert through the pound.
  std::string ccy = c.currency;
  double factor = 1.0;
  if (ccy == "GBX" || ccy == "GBp") {
    ccy = "GBP";
    factor = 0.01;
  }
  try {
    SharedDaySeries r = rates_on_calendar(ccy, idx);
    std::vector<double> ve(idx.size()), ue(idx.size());
    for (std::size_t i = 0; i < ve.size(); ++i) {
      ve[i] = native_value[i] * factor / (*r)[i];
      ue[i] = price[i] * factor / (*r)[i];
    }
    c.value_eur_true = series::publish(DaySeries(idx.first, std::move(ve)));
    c.unit_value_true = series::publish(DaySeries(idx.first, std::move(ue)));
  } catch (const std::exception&) {
    // No euro value without a rate: the holding keeps its own-currency figures and is left out of
    // every total, named in the build's one warning.
    const std::vector<double> none(idx.size(), series::MISSING);
    c.value_eur_true = series::publish(DaySeries(idx.first, none));
    c.unit_value_true = series::publish(DaySeries(idx.first, none));
    if (!native_value.empty()) _note_unconverted(ccy, native_value[native_value.size() - 1] * factor);
  }
  c.price_native = series::publish(std::move(price));
  c.price_adj = series::publish(std::move(adj));
  c.value_eur = b.base == "EUR" && !has_missing(c.value_eur_true->values()) ? c.value_eur_true
                                                                             : series::publish(_display(*c.value_eur_true, b.base));
  _rebuild_flows(c, b.base);
  _prog_comp(c, "done");
}

namespace {

SharedDaySeries on_calendar(const SharedDaySeries& s, const Calendar& idx) {
  if (!s) return s;
  if (s->first_day() == idx.first && s->size() == idx.size()) return s;
  std::vector<double> v(idx.size(), series::MISSING);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = s->at(idx.day_at(i));
  // A longer calendar (a later day) carries the last value on.
  return series::publish(DaySeries(idx.first, series::kernels::ffill(v)));
}

}  // namespace

void Engine::_reuse_component(Component& c, const Component& old, const BuildCtx& b) {
  c.qty = on_calendar(old.qty, b.idx);
  c.price_native = on_calendar(old.price_native, b.idx);
  c.price_adj = on_calendar(old.price_adj, b.idx);
  c.value_eur_true = on_calendar(old.value_eur_true, b.idx);
  c.unit_value_true = on_calendar(old.unit_value_true, b.idx);
  c.splits = old.splits;
  c.currency = old.currency;
  c.name = old.name;
  c.estimated = old.estimated;
  c.price_source = old.price_source;
  c.price_exchange = old.price_exchange;
  c.price_asset = old.price_asset;
  c.price_asof = old.price_asof;
  c.price_gap_days = old.price_gap_days;
  c.price_obs_days = old.price_obs_days;
  c.value_eur = b.base == "EUR" && !has_missing(c.value_eur_true->values()) ? c.value_eur_true
                                                                             : series::publish(_display(*c.value_eur_true, b.base));
  _rebuild_flows(c, b.base);
  _prog_comp(c, "done");
}

// ---- Flow events -------------------------------------------------------------------------------------------

void Engine::_warn_unusable_amount(const Component& c, const Transaction& t, bool valued) {
  std::string msg = c.source + ": the " + series::format_day(day_of(t)) + " row for ";
  if (std::isfinite(t.quantity) && t.quantity != 0.0) msg += compat::numbers::format_g(t.quantity, 6) + " ";
  msg += _pretty(t.name.empty() ? c.name : t.name);
  msg += " has no usable amount";
  msg += valued ? " \u2014 valued at the previous day's market price instead, so the returns count it as money moved "
                  "at that price. Re-import the account if that is wrong."
                : ", quantity or exchange rate \u2014 left out of the returns (TWR, IRR) and the P/L contributions, "
                  "which may be off by what that row moved. Re-import the account to correct it.";
  _warnings_sink().add_unique(msg);
}

std::vector<FlowEvent> Engine::_flow_events(const Component& c, const std::string& base) {
  std::vector<FlowEvent> out;
  if (!c.qty) return out;
  Calendar cal{c.qty->first_day(), c.qty->last_day()};
  std::optional<std::vector<double>> unit;  // the previous day's unit value, made once
  for (const Transaction* t : c.txs) {
    Day day = day_of(*t);
    auto pos = cal.position(day);
    if (!pos) continue;
    double rate;
    try {
      rate = _base_rate(day, base);
    } catch (...) {
      continue;
    }
    bool internal = _is_internal_transfer(*t);
    auto amount = _tx_eur(*t);
    // An amount written in a currency with no rate is left out rather than guessed from a price.
    if (!amount && t->amount && *t->amount != 0.0 && t->currency && !t->currency->empty()) continue;
    std::string cash_kind = internal ? "internal" : "trade";
    bool has_amount = amount && (*amount != 0.0 || std::isnan(*amount));
    if (has_amount && std::isfinite(*amount * rate)) {
      out.push_back({day, -*amount * rate, cash_kind, t});
      continue;
    }
    bool bad = has_amount;
    if (t->quantity == 0.0 || std::isnan(t->quantity) || !c.unit_value_true) {
      if (bad) _warn_unusable_amount(c, *t, false);
      continue;
    }
    if (!bad && _is_split_credit(*t, c.splits)) continue;
    if (!unit) {
      auto shifted = series::kernels::shift(c.unit_value_true->values(), 1);
      auto filled = series::kernels::bfill(shifted);
      for (double& x : filled)
        if (std::isnan(x)) x = 0.0;
      unit = std::move(filled);
    }
    std::size_t upos = static_cast<std::size_t>((day - c.unit_value_true->first_day()).count());
    double uv = upos < unit->size() ? (*unit)[upos] : 0.0;
    double value = t->quantity * uv * rate;
    if (!std::isfinite(value)) {
      _warn_unusable_amount(c, *t, false);
      continue;
    }
    if (bad) {
      _warn_unusable_amount(c, *t, true);
      out.push_back({day, value, cash_kind, t});
      continue;
    }
    std::string kind = internal ? "internal"
                       : _is_correction(*t) ? "correction"
                       : _is_income(*t)     ? "income"
                       : _is_in_kind_cost(*t) ? "fee"
                                              : "transfer";
    out.push_back({day, value, kind, t});
  }
  return out;
}

void Engine::_rebuild_flows(Component& c, const std::string& base) {
  c.flow_events = _flow_events(c, base);
  std::vector<Leg> legs;
  for (const auto& e : c.flow_events)
    if (std::find(FLOW_KINDS.begin(), FLOW_KINDS.end(), e.kind) != FLOW_KINDS.end()) legs.push_back({e.day, e.amount});
  c.flow_legs = std::move(legs);
  std::tie(c.flows_eur, c.invested_eur) = _flow_totals(c.flow_legs);
}

std::vector<Leg> Engine::_external_flows(const Component& c) {
  std::vector<Leg> legs;
  for (const auto& e : _flow_events(c))
    if (std::find(FLOW_KINDS.begin(), FLOW_KINDS.end(), e.kind) != FLOW_KINDS.end()) legs.push_back({e.day, e.amount});
  return legs;
}

// ---- Cash ------------------------------------------------------------------------------------------------

DaySeries Engine::_build_cash(const std::string& label, const std::vector<const Transaction*>& rows, const Calendar& idx,
                              bool connected) {
  std::vector<std::pair<std::string, std::vector<double>>> daily;
  std::vector<std::pair<std::string, std::vector<double>>> manual;
  auto slot = [&](auto& list, const std::string& ccy) -> std::vector<double>& {
    for (auto& [c, v] : list)
      if (c == ccy) return v;
    list.push_back({ccy, std::vector<double>(idx.size(), 0.0)});
    return list.back().second;
  };
  for (const Transaction* t : rows) {
    const std::string ccy = cash_currency(*t);
    if (!t->amount || ccy.empty()) continue;
    if (is_manual_cash(*t)) {
      if (idx.position(day_of(*t))) {
        DaySeries bal = manual_cash_balance(*t, idx);
        auto& m = slot(manual, *t->currency);
        for (std::size_t i = 0; i < m.size(); ++i) m[i] += bal[i];
      }
      continue;
    }
    if (!connected && std::find(_CASH_EXPORTS.begin(), _CASH_EXPORTS.end(), t->broker) == _CASH_EXPORTS.end()) continue;
    auto& d = slot(daily, ccy);
    if (auto p = idx.position(day_of(*t))) d[*p] += *t->amount;
  }
  for (const auto& [ccy, v] : manual) slot(daily, ccy);
  std::vector<double> total(idx.size(), 0.0);
  for (const auto& [ccy, d] : daily) {
    std::vector<double> bal(idx.size());
    double run = 0.0;
    const std::vector<double>* m = nullptr;
    for (const auto& [mc, mv] : manual)
      if (mc == ccy) m = &mv;
    for (std::size_t i = 0; i < bal.size(); ++i) {
      run += d[i];
      bal[i] = run + (m ? (*m)[i] : 0.0);
    }
    DaySeries balance(idx.first, bal);
    try {
      DaySeries eur = _to_eur(balance, ccy, idx);
      for (std::size_t i = 0; i < total.size(); ++i) total[i] += std::isnan(eur[i]) ? 0.0 : eur[i];
    } catch (const std::exception&) {
      // Foreign cash never passes for euros: left out, and named in the build's one warning.
      if (!bal.empty()) _note_unconverted(ccy, bal.back());
    }
  }
  return DaySeries(idx.first, std::move(total));
}

std::vector<FlowEvent> Engine::_cash_flow_events() {
  Snapshot s = state();
  std::vector<FlowEvent> out;
  if (!s->index) return out;
  for (const Transaction* t : s->flow_cash_rows) {
    Day day = day_of(*t);
    if (!s->index->position(day)) continue;
    std::string kind = _cash_flow_kind(*t);
    auto amount = _tx_eur(*t);
    if (kind.empty() || !amount || *amount == 0.0) continue;
    double rate;
    try {
      rate = _base_rate(day);
    } catch (...) {
      continue;
    }
    out.push_back({day, *amount * rate, kind, t});
  }
  return out;
}

std::vector<std::pair<const Transaction*, DaySeries>> Engine::manual_cash() {
  Snapshot s = state();
  std::vector<std::pair<const Transaction*, DaySeries>> out;
  if (!s->index) return out;
  const Calendar& idx = *s->index;
  for (const Transaction* t : s->cash_rows_all) {
    if (!is_manual_cash(*t) || !t->currency || t->currency->empty()) continue;
    DaySeries bal = manual_cash_balance(*t, idx);
    DaySeries eur;
    try {
      eur = DaySeries(idx.first, fill0(_to_eur(bal, *t->currency, idx).values()));
    } catch (const std::exception&) {
      eur = DaySeries(idx.first, std::vector<double>(idx.size(), 0.0));
      _warnings_sink().add_unique("No FX rate for " + *t->currency + "; " + t->source + " cash in " + *t->currency +
                                  " left out of the totals.");
    }
    out.push_back({t, _display(eur, s->base)});
  }
  return out;
}

// ---- Return inputs -------------------------------------------------------------------------------------

DaySeries Engine::_securities_value(const Components& comps, const Calendar& idx) const {
  std::vector<double> total(idx.size(), 0.0);
  for (const auto& [k, c] : comps) {
    if (!c->value_eur) {
      std::fill(total.begin(), total.end(), series::MISSING);
      continue;
    }
    for (std::size_t i = 0; i < total.size(); ++i) total[i] += c->value_eur->at(idx.day_at(i));
  }
  return DaySeries(idx.first, std::move(total));
}

DaySeries Engine::_securities_value() const {
  Snapshot s = state();
  if (!s->index) return {};
  return _securities_value(s->components, *s->index);
}

DaySeries Engine::_daily_flow_series(const std::vector<const Component*>& comps) const {
  Snapshot s = state();
  if (!s->index) return {};
  const Calendar& idx = *s->index;
  std::vector<double> f(idx.size(), 0.0);
  // A leg off the calendar cannot come from a build; it is left out rather than moved.
  for (const Component* c : comps)
    for (const auto& [d, a] : c->flow_legs)
      if (auto p = idx.position(d)) f[*p] += a;
  return DaySeries(idx.first, std::move(f));
}

DaySeries Engine::_daily_flow_series() const {
  Snapshot s = state();
  std::vector<const Component*> comps;
  for (const auto& [k, c] : s->components) comps.push_back(c.get());
  return _daily_flow_series(comps);
}

std::optional<Engine::TwrInputs> Engine::_twr_inputs() {
  ensure_built();
  Snapshot s = state();
  if (s->components.empty() || !s->index) return std::nullopt;
  std::vector<const Component*> comps;
  for (const auto& [k, c] : s->components) comps.push_back(c.get());
  DaySeries V = _securities_value(s->components, *s->index);
  DaySeries F = _daily_flow_series(comps);
  std::optional<Day> start;
  for (std::size_t i = 0; i < F.size(); ++i)
    if (F[i] != 0.0) {
      start = F.day_at(i);
      break;
    }
  if (!start) return std::nullopt;
  DaySeries r = twr_returns(V, F, *start);
  return TwrInputs{std::move(V), std::move(F), *start, std::move(r)};
}

}  // namespace app::divuruvav
