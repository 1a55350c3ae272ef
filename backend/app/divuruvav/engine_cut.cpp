// Cutting a built engine at a past day. Every daily series has one entry per calendar day, so the
// first n entries are exactly the days up to the cut; row lists are filtered by date.
#include <mutex>

#include "app/divuruvav/engine.hpp"
#include "app/divuruvav/engine_internal.hpp"
#include "app/divuruvav/memo.hpp"

namespace app::divuruvav {

namespace {

// The first n days of a series. The values are not copied: the cut shares the live series' block,
// which no one writes, so the view stays valid however long it outlives the live state.
SharedDaySeries head(const SharedDaySeries& s, std::size_t n) {
  if (!s) return nullptr;
  if (s->size() <= n) return s;  // already ends on or before the cut: share it
  return series::publish(s->head(n));
}

std::vector<const Transaction*> upto(const std::vector<const Transaction*>& rows, Day d) {
  std::vector<const Transaction*> out;
  out.reserve(rows.size());
  for (const Transaction* t : rows)
    if (day_of(*t) <= d) out.push_back(t);
  return out;
}

ComponentPtr cut_component(const Component& c, Day d, std::size_t n) {
  auto out = std::make_shared<Component>();
  out->source = c.source;
  out->symbol = c.symbol;
  out->name = c.name;
  out->currency = c.currency;
  out->estimated = c.estimated;
  out->price_source = c.price_source;
  out->price_exchange = c.price_exchange;
  out->price_asset = c.price_asset;
  out->splits = c.splits;
  out->price_obs_days = c.price_obs_days;
  out->price_asof = c.price_asof;
  out->price_gap_days = c.price_gap_days;
  // Series that are one object in the live component (a value in EUR shown in EUR) stay one.
  std::vector<std::pair<const DaySeries*, SharedDaySeries>> done;
  auto cut = [&](const SharedDaySeries& s) -> SharedDaySeries {
    for (const auto& [from, to] : done)
      if (from == s.get()) return to;
    SharedDaySeries r = head(s, n);
    done.emplace_back(s.get(), r);
    return r;
  };
  out->qty = cut(c.qty);
  out->value_eur = cut(c.value_eur);
  out->value_eur_true = cut(c.value_eur_true);
  out->unit_value_true = cut(c.unit_value_true);
  out->price_native = cut(c.price_native);
  out->price_adj = cut(c.price_adj);
  out->txs = upto(c.txs, d);
  for (const FlowEvent& f : c.flow_events)
    if (f.day <= d) out->flow_events.push_back(f);
  for (const Leg& l : c.flow_legs)
    if (l.first <= d) out->flow_legs.push_back(l);
  std::tie(out->flows_eur, out->invested_eur) = _flow_totals(out->flow_legs);
  if (c.price_source == "market" || c.price_source == "exchange") {
    if (c.price_obs_days) {
      out->price_asof = last_quote_day(*c.price_obs_days, d);
      out->price_gap_days = quote_gap_days(*c.price_obs_days, out->price_asof);
    } else {
      out->price_asof.reset();
      out->price_gap_days = quote_gap_days({}, std::nullopt);
    }
  } else if (c.price_source == "manual") {
    out->price_asof = d;
  }
  return out;
}

}  // namespace

std::shared_ptr<Engine> Engine::cut_at(Day d, const std::function<void(const Calendar&)>& check) {
  ensure_built();
  auto next = std::make_shared<Published>();
  std::shared_ptr<AmountCache> amounts;
  std::shared_ptr<RateCache> rates;
  {
    std::lock_guard g(lock_);
    Snapshot s = state();
    if (!s->index) throw std::runtime_error("the engine has no calendar");
    check(*s->index);
    const std::size_t n = *s->index->position(d) + 1;
    *next = *s;
    next->index = Calendar{s->index->first, d};
    next->cash_eur = head(s->cash_eur, n);
    for (auto& [label, series] : next->cash_by_label) series = head(series, n);
    for (auto& [label, series] : next->cash_true) series = head(series, n);
    next->flow_cash_rows = upto(s->flow_cash_rows, d);
    next->cash_rows_all = upto(s->cash_rows_all, d);
    next->fee_rows = upto(s->fee_rows, d);
    next->dividend_txs = upto(s->dividend_txs, d);
    for (auto& [key, c] : next->components) c = cut_component(*c, d, n);
    next->warnings = std::make_shared<WarningList>();
    for (const auto& w : s->warnings->texts()) next->warnings->add(w);
    std::lock_guard p(pub_m_);
    amounts = tx_eur_cache_;
    rates = rate_cache_;
  }
  next->shares_series = false;
  next->last_update.reset();
  next->base_epoch = 0;
  next->memo = std::make_shared<AnswerMap>();
  auto v = make(sources_, next->base, nullptr, tx_loader_, services_);
  // The amount and rate caches hold values per record and per (currency, day), which do not change
  // with the cut: the view shares them, as a copy of the engine does.
  v->pub_ = std::move(next);
  v->tx_eur_cache_ = std::move(amounts);
  v->rate_cache_ = std::move(rates);
  v->built_.store(true);
  v->skip_warm_ = true;
  v->view_ = true;
  v->progress_["phase"] = "done";
  return v;
}

}  // namespace app::divuruvav
