// Annual dividend per share of the held symbols: declared by the metrics, or trailing twelve months.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <map>
#include <thread>

#include "app/divuruvav/views.hpp"
#include "app/series/calendar.hpp"
#include "app/parsers/corrections.hpp"
#include "app/series/table.hpp"

namespace app::divuruvav::views {

RatePair ttm_dividend(const market::Frame& hist, Day day) {
  if (!hist || hist->empty() || !hist->has_column("dividend")) return {};
  const Day from = series::add_years(day, -1);
  const auto days = hist->days();
  const auto paid = hist->column("dividend");
  const bool adjust = hist->has_column("close") && hist->has_column("close_unadj");
  std::span<const double> close, unadj;
  if (adjust) {
    close = hist->column("close");
    unadj = hist->column("close_unadj");
  }
  double total = 0.0, adjusted = 0.0;
  for (std::size_t i = 0; i < days.size(); ++i) {
    if (days[i] <= from || days[i] > day) continue;
    const double p = std::isnan(paid[i]) ? 0.0 : paid[i];
    total += p;
    double ratio = 1.0;
    if (adjust && !std::isnan(close[i]) && !std::isnan(unadj[i]) && unadj[i] > 0) ratio = close[i] / unadj[i];
    adjusted += p * ratio;
  }
  if (!(total > 0)) return {};
  return {total, adjust ? adjusted : total};
}

std::vector<std::pair<std::string, RatePair>> dividend_rates(Engine& e, const std::vector<std::string>& syms, Day day,
                                                             const std::map<std::string, std::optional<double>>* prices,
                                                             const MetricsFetch& metrics, std::string_view basis) {
  std::vector<std::pair<std::string, RatePair>> out;
  auto put = [&](const std::string& sym, RatePair p) {
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& kv) { return kv.first == sym; });
    if (it == out.end()) out.emplace_back(sym, p);
    else it->second = p;
  };
  if (basis.empty()) basis = e.dividend_rate_basis();
  if (basis == "ttm") {
    const auto start = e.state()->hist_start;
    for (const std::string& sym : syms) {
      market::Frame hist;
      try {
        if (start) hist = e.services().history(sym, *start);
      } catch (const std::exception&) {
        hist = nullptr;
      }
      put(sym, ttm_dividend(hist, day));
    }
    return out;
  }

  std::vector<Json> records(syms.size(), Json::object());
  std::vector<std::exception_ptr> errors(syms.size());
  if (metrics && !syms.empty()) {
    std::atomic<std::size_t> next{0};
    auto work = [&] {
      for (std::size_t i; (i = next.fetch_add(1)) < syms.size();) {
        try {
          records[i] = metrics(syms[i]);
        } catch (...) {
          errors[i] = std::current_exception();
        }
      }
    };
    const std::size_t n = std::min<std::size_t>(DIVIDEND_METRICS_WORKERS, syms.size());
    std::vector<std::jthread> pool;
    pool.reserve(n);
    for (std::size_t w = 0; w < n; ++w) pool.emplace_back(work);
    pool.clear();  // joins: every fetch has finished before any error is looked at
  }
  for (const auto& err : errors)
    if (err) std::rethrow_exception(err);

  for (std::size_t i = 0; i < syms.size(); ++i) {
    const Json& m = records[i].is_object() ? records[i] : Json::object();
    std::optional<double> rate;
    if (auto it = m.find("dividendRate"); it != m.end() && it->is_number()) rate = it->get<double>();
    std::optional<double> price;
    if (prices)
      if (auto p = prices->find(syms[i]); p != prices->end()) price = p->second;
    if (!rate || *rate == 0.0) {
      auto y = m.find("dividendYield");
      if (y != m.end() && y->is_number() && y->get<double>() != 0.0 && price && *price != 0.0)
        rate = y->get<double>() * *price;
    }
    put(syms[i], {rate, rate});
  }
  return out;
}

Json dividends(Engine& e, const MetricsFetch& metrics, std::string_view basis) {
  using parsers::round_to;
  e.ensure_built();
  const Snapshot snap = e.state();
  const Published& s = *snap;
  const Day today = s.index ? s.index->last : Day{};
  const auto& fx = e.services().fx_rate_on;

  struct Payment {
    Day date;
    std::string sym;
    double eur;
    bool tax;  // tax kept back from a payment: lowers what was received, is no payment itself
  };
  std::vector<Payment> received;
  for (const Transaction* t : s.dividend_txs) {
    try {
      double amount;
      if (t->amount_eur) {
        amount = *t->amount_eur;
      } else {
        if (!t->amount || !t->currency || t->currency->empty()) continue;
        amount = *t->amount / fx(*t->currency, day_of(*t));
      }
      if (s.base != "EUR") amount *= e._base_rate(day_of(*t), s.base);
      if (!std::isfinite(amount)) continue;
      auto r = s.resolved.find(t->instrument_key);
      std::string sym = r != s.resolved.end() && r->second && !r->second->empty() ? *r->second : t->instrument_key;
      // Tax kept back (its own row, negative, or marked "tax": true; other statements write the tax
      // a payment carried as a number beside it) lowers what was received and is no payment.
      const bool tax = amount < 0 || (t->raw.is_object() && t->raw.value("tax", Json(nullptr)) == Json(true));
      received.push_back({day_of(*t), std::move(sym), amount, tax});
    } catch (const std::exception&) {
      // a payment that cannot be converted is left out of every figure
    }
  }

  struct Recv {
    double eur = 0.0;
    long count = 0;
    std::optional<Day> last;
  };
  std::map<std::pair<int, unsigned>, double> by_month;
  std::vector<std::pair<std::string, Recv>> by_sym_recv;
  auto recv_of = [&](const std::string& sym) -> Recv* {
    for (auto& [k, r] : by_sym_recv)
      if (k == sym) return &r;
    return nullptr;
  };
  double total = 0.0, last12 = 0.0;
  for (const Payment& p : received) {
    const std::chrono::year_month_day ymd{p.date};
    by_month[{static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month())}] += p.eur;
    Recv* r = recv_of(p.sym);
    if (!r) r = &by_sym_recv.emplace_back(p.sym, Recv{}).second;
    r->eur += p.eur;
    if (!p.tax) {
      ++r->count;
      if (!r->last || p.date > *r->last) r->last = p.date;
    }
    total += p.eur;
    if ((today - p.date).count() <= 365) last12 += p.eur;
  }

  Json months = Json::array();
  if (!by_month.empty()) {
    const std::chrono::year_month_day end{today};
    auto [y, m] = by_month.begin()->first;
    const auto last_key = std::pair{static_cast<int>(end.year()), static_cast<unsigned>(end.month())};
    while (std::pair{y, m} <= last_key) {
      char text[16];
      std::snprintf(text, sizeof text, "%04d-%02u", y, m);
      auto it = by_month.find({y, m});
      months.push_back(Json{{"month", text}, {"eur", rnum(it == by_month.end() ? 0.0 : it->second, 2)}});
      if (++m > 12) m = 1, ++y;
    }
  }

  struct Slot {
    double qty = 0.0;
    std::string name, ccy;
    bool estimated = false;
    std::vector<const Transaction*> txs;
    std::optional<double> price;
    std::vector<market::SplitEvent> splits;
  };
  std::vector<std::pair<std::string, Slot>> by_sym;
  for (const auto& [k, c] : s.components) {
    auto it = std::find_if(by_sym.begin(), by_sym.end(), [&](const auto& kv) { return kv.first == k.second; });
    if (it == by_sym.end()) {
      Slot sl;
      sl.name = c->name;
      sl.ccy = c->currency;
      sl.estimated = c->estimated;
      sl.splits = c->splits;
      by_sym.emplace_back(k.second, std::move(sl));
      it = by_sym.end() - 1;
    }
    Slot& sl = it->second;
    if (c->qty && !c->qty->empty()) {
      const double q = (*c->qty)[c->qty->size() - 1];
      if (!std::isnan(q)) sl.qty += q;
    }
    sl.txs.insert(sl.txs.end(), c->txs.begin(), c->txs.end());
    if (!c->estimated) {
      sl.name = c->name;
      sl.estimated = false;
      if (c->price_native && !c->price_native->empty()) sl.price = (*c->price_native)[c->price_native->size() - 1];
    }
  }

  std::vector<std::string> live;
  std::map<std::string, std::optional<double>> prices;
  for (const auto& [sym, sl] : by_sym)
    if (sl.qty > 1e-9 && !sl.estimated) {
      live.push_back(sym);
      prices[sym] = sl.price;
    }
  const auto rates = dividend_rates(e, live, today, &prices, metrics, basis);

  struct Row {
    double sort;
    Json row;
  };
  std::vector<Row> rows;
  auto recv_cols = [](Json& o, const Recv* r) {
    o["receivedEur"] = rnum(r ? r->eur : 0.0, 2);
    o["payments"] = r ? r->count : 0;
    o["lastPayment"] = r && r->last ? Json(series::format_day(*r->last)) : Json(nullptr);
  };
  double projected_total = 0.0;
  for (const auto& [sym, sl] : by_sym) {
    std::optional<Recv> recv;
    auto rit = std::find_if(by_sym_recv.begin(), by_sym_recv.end(), [&](const auto& kv) { return kv.first == sym; });
    if (rit != by_sym_recv.end()) {
      recv = rit->second;
      by_sym_recv.erase(rit);
    }
    RatePair pair;
    for (const auto& [k, p] : rates)
      if (k == sym) pair = p;
    const auto& [rate, rate_split] = pair;
    std::optional<double> projection, yield, on_cost;
    if (rate && *rate != 0.0 && sl.qty > 1e-9) {
      try {
        const double v = sl.qty * *rate / fx(sl.ccy, today) * e._base_rate(today, s.base);
        if (std::isfinite(v)) projection = v;
      } catch (const std::exception&) {
        projection.reset();
      }
      if (sl.price && *sl.price != 0.0) yield = *rate / *sl.price;
      const auto avg = avg_cost(price_chart_trades(e, sl.txs, sl.ccy, sl.splits, {}));
      if (avg && *avg != 0.0 && rate_split && *rate_split != 0.0) on_cost = *rate_split / *avg;
    }
    if (!recv && !(projection && *projection != 0.0)) continue;
    Json o = Json::object();
    o["key"] = sym;
    o["symbol"] = sl.estimated ? Json(nullptr) : Json(sym);
    o["name"] = _pretty(sl.name);
    recv_cols(o, recv ? &*recv : nullptr);
    const bool has_proj = projection && *projection != 0.0;
    o["projectedEur"] = has_proj ? rnum(*projection, 2) : Json(nullptr);
    o["dividendYield"] = yield && *yield != 0.0 ? rnum(*yield, 4) : Json(nullptr);
    o["yieldOnCost"] = on_cost && *on_cost != 0.0 ? rnum(*on_cost, 4) : Json(nullptr);
    const double proj_r = has_proj ? round_to(*projection, 2) : 0.0;
    projected_total += proj_r;
    rows.push_back({proj_r + round_to(recv ? recv->eur : 0.0, 2), std::move(o)});
  }
  for (const auto& [sym, r] : by_sym_recv) {
    Json o = Json::object();
    o["key"] = sym;
    o["symbol"] = sym;
    o["name"] = sym;
    recv_cols(o, &r);
    o["projectedEur"] = nullptr;
    o["dividendYield"] = nullptr;
    o["yieldOnCost"] = nullptr;
    rows.push_back({round_to(r.eur, 2), std::move(o)});
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.sort > b.sort; });
  Json holdings = Json::array();
  for (Row& r : rows) holdings.push_back(std::move(r.row));

  Json out = Json::object();
  out["totalEur"] = rnum(total, 2);
  out["last12mEur"] = rnum(last12, 2);
  out["projectedEur"] = rnum(projected_total, 2);
  out["byMonth"] = std::move(months);
  out["holdings"] = std::move(holdings);
  return out;
}

}  // namespace app::divuruvav::views
