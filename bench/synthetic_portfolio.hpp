#pragma once
// A large synthetic owner for the engine and view benchmarks: listings with prepared daily frames
// and trades, deposits and dividends spread over five accounts up to a fixed today, every price
// already in memory, so the figures are the engine's and the views' own work.
#include <map>

#include "app/divuruvav/engine.hpp"
#include "app/market/frame.hpp"
#include "app/series/random.hpp"

namespace bench_portfolio {

using namespace app::divuruvav;
using app::series::Day;
using app::series::make_day;

const Day TODAY = make_day(2024, 6, 14);

class Clock final : public app::series::Clock {
 public:
  app::series::Instant now() const override { return app::series::Instant{std::chrono::duration_cast<std::chrono::microseconds>(TODAY.time_since_epoch() + std::chrono::hours{12})}; }
  Day today() const override { return TODAY; }
};

struct World {
  int SYMBOLS;
  int ACTIVITIES;
  Day FIRST;
  std::map<std::string, Txs> rows;
  std::map<std::string, app::market::Frame> frames;
  std::map<std::string, std::string> ccy;
  app::series::SparseSeries usd;
  Clock clock;

  World(int symbols, int activities, Day first) : SYMBOLS(symbols), ACTIVITIES(activities), FIRST(first) {
    app::series::Pcg64 rng(7);
    std::vector<Day> days;
    for (Day d = FIRST - std::chrono::days{20}; d <= TODAY; d += std::chrono::days{1})
      if (app::series::is_business_day(d)) days.push_back(d);
    for (int s = 0; s < SYMBOLS; ++s) {
      std::string sym = "SYM" + std::to_string(s);
      std::vector<double> close(days.size()), unadj(days.size()), tr(days.size()), split(days.size(), 0.0);
      double p = 20 + s;
      for (std::size_t i = 0; i < days.size(); ++i) {
        p *= 1.0 + 0.01 * rng.standard_normal();
        close[i] = unadj[i] = tr[i] = p;
      }
      frames[sym] = app::series::publish(app::series::DatedTable(
          days, {{"close", close}, {"close_unadj", unadj}, {"close_tr", tr}, {"split", split}}));
      ccy[sym] = s % 5 < 3 ? "USD" : "EUR";
    }
    std::vector<double> rate(days.size());
    for (std::size_t i = 0; i < days.size(); ++i) rate[i] = 1.1 + 0.05 * std::sin(static_cast<double>(i) / 200.0);
    usd = app::series::SparseSeries(days, rate);

    const long span = (TODAY - FIRST).count();
    for (int i = 0; i < ACTIVITIES; ++i) {
      int s = (i * 7919) % SYMBOLS;
      std::string label = "Account " + std::to_string(s % 5);
      Transaction t;
      Day d = FIRST + std::chrono::days{static_cast<long>(i) * span / ACTIVITIES};
      t.date = std::chrono::year_month_day{d};
      t.source = label;
      t.broker = "revolut";
      std::string key = "ISIN" + std::to_string(s);
      if (i % 7 == 6) {
        t.kind = i % 14 == 6 ? "cash" : "dividend";
        t.amount = i % 14 == 6 ? 5000.0 : 12.5;
        t.currency = "EUR";
        if (t.kind == "cash") t.raw["transfer"] = "deposit";
        else t.instrument_key = key;
      } else {
        t.kind = "trade";
        t.instrument_key = key;
        t.name = "Company " + std::to_string(s);
        t.quantity = i % 4 == 3 ? -1.0 : 3.0;
        t.currency = ccy["SYM" + std::to_string(s)];
        t.price = 50.0;
        t.amount = -t.quantity * 50.0;
      }
      rows[label].push_back(std::move(t));
    }
  }

  Services services() {
    Services s = default_services();
    s.clock = &clock;
    s.parse = [this](const std::string&, std::string_view, const std::string& label, const Json*) { return rows.at(label); };
    s.resolve = [](const std::string& key, const std::string&, const std::string&) -> std::optional<std::string> {
      return "SYM" + key.substr(4);
    };
    s.history = [this](const std::string& sym, const std::string&) { return frames.at(sym); };
    s.currency = [this](const std::string& sym) -> std::optional<std::string> { return ccy.at(sym); };
    s.shortname = [](const std::string&) { return std::string(); };
    s.fx_rate_on = [](const std::string& c, Day) { return c == "EUR" ? 1.0 : 1.1; };
    s.fx_series = [this](const std::string& c) {
      if (c != "USD") throw std::runtime_error("No FX data for EUR" + c);
      return usd;
    };
    s.submit = [](std::string, std::function<void()>) { return true; };
    return s;
  }

  std::vector<Source> sources() const {
    std::vector<Source> out;
    for (const auto& [label, r] : rows)
      out.push_back(Source::from_json(Json{{"label", label}, {"kind", "revolut"}, {"content", label}}));
    return out;
  }
};

}  // namespace bench_portfolio
