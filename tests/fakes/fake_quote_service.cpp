#include "fakes/fake_quote_service.hpp"

#include <deque>
#include <map>
#include <mutex>

#include "app/net/url.hpp"

namespace qvtest {

using nlohmann::json;

struct FakeQuoteService::State {
  mutable std::mutex lock;
  std::map<std::string, FakeChart> charts;
  std::map<std::string, FakeChart> intraday;
  std::map<std::string, std::optional<std::string>> quote_currency;
  json search_hits = json::array();
  std::map<std::string, json> search_hits_for;
  std::map<std::pair<Surface, std::string>, std::deque<Reply>> scripted;
  std::map<Surface, Reply> always;
  std::map<Surface, std::chrono::milliseconds> delays;
  std::map<std::pair<Surface, std::string>, std::size_t> counts;
  std::map<std::string, json> summaries;          // symbol -> modules
  std::map<std::string, json> earnings_dates;     // symbol -> rows
  std::map<std::string, json> news;               // symbol -> items
  json search_news = json::array();
  std::map<std::pair<std::string, std::string>, std::deque<Reply>> path_scripted;
  std::map<std::string, Reply> path_always;
  std::map<std::pair<std::string, std::string>, std::size_t> path_counts;
};

namespace {

std::map<std::string, std::string> query_of(const std::string& q) {
  std::map<std::string, std::string> out;
  std::size_t pos = 0;
  while (pos <= q.size() && !q.empty()) {
    auto amp = q.find('&', pos);
    auto part = q.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    auto eq = part.find('=');
    if (!part.empty())
      out[app::net::percent_decode(part.substr(0, eq))] =
          eq == std::string::npos ? "" : app::net::percent_decode(part.substr(eq + 1));
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return out;
}

Reply not_found() {
  return Reply::json(
      R"({"chart":{"result":null,"error":{"code":"Not Found","description":"No data found, symbol may be delisted"}}})",
      404);
}

json chart_json(const std::string& symbol, const FakeChart& c, std::int64_t from, std::int64_t to, bool bars) {
  json meta = {{"currency", c.currency}, {"symbol", symbol}, {"gmtoffset", c.gmtoffset}};
  if (!c.zone.empty()) meta["exchangeTimezoneName"] = c.zone;
  if (!c.short_name.empty()) meta["shortName"] = c.short_name;
  if (!c.long_name.empty()) meta["longName"] = c.long_name;
  json result = {{"meta", meta}};
  json ts = json::array(), close = json::array(), adj = json::array();
  if (bars) {
    for (const auto& b : c.bars) {
      if (b.ts < from || b.ts >= to) continue;
      ts.push_back(b.ts);
      close.push_back(b.close ? json(*b.close) : json());
      auto a = b.adjclose ? b.adjclose : b.close;
      adj.push_back(a ? json(*a) : json());
    }
  }
  if (!ts.empty()) {
    result["timestamp"] = ts;
    json ind = {{"quote", json::array({json{{"close", close}}})}};
    if (c.with_adjclose) ind["adjclose"] = json::array({json{{"adjclose", adj}}});
    result["indicators"] = ind;
    if (c.with_events) {
      json events = json::object();
      json divs = json::object(), splits = json::object();
      for (auto [t, amount] : c.dividends)
        if (t >= from && t < to) divs[std::to_string(t)] = {{"amount", amount}, {"date", t}};
      for (auto [t, num, den] : c.splits)
        if (t >= from && t < to)
          splits[std::to_string(t)] = {{"date", t}, {"numerator", num}, {"denominator", den}};
      if (!divs.empty()) events["dividends"] = divs;
      if (!splits.empty()) events["splits"] = splits;
      if (!events.empty()) result["events"] = events;
    }
  } else {
    result["indicators"] = {{"quote", json::array({json::object()})}};
  }
  return json{{"chart", {{"result", json::array({result})}, {"error", nullptr}}}};
}

}  // namespace

FakeQuoteService::FakeQuoteService() : state_(std::make_shared<State>()) {
  auto st = state_;
  // The scripted reply of a request, if any, after counting it.
  auto scripted = [st](Surface s, const std::string& symbol) -> std::optional<Reply> {
    std::lock_guard l(st->lock);
    ++st->counts[{s, symbol}];
    ++st->counts[{s, ""}];
    std::optional<Reply> out;
    for (const auto& key : {std::pair{s, symbol}, std::pair{s, std::string()}}) {
      auto it = st->scripted.find(key);
      if (it != st->scripted.end() && !it->second.empty()) {
        out = it->second.front();
        it->second.pop_front();
        break;
      }
    }
    if (!out)
      if (auto it = st->always.find(s); it != st->always.end()) out = it->second;
    if (out)
      if (auto d = st->delays.find(s); d != st->delays.end()) out->delay += d->second;
    return out;
  };
  auto delayed = [st](Surface s, Reply r) {
    std::lock_guard l(st->lock);
    if (auto d = st->delays.find(s); d != st->delays.end()) r.delay += d->second;
    return r;
  };

  server_.route("GET", "/v8/finance/chart/*", [st, scripted, delayed](const RecordedRequest& req) {
    const std::string symbol = app::net::percent_decode(req.path.substr(std::string("/v8/finance/chart/").size()));
    auto q = query_of(req.query);
    if (q.count("range") && q["interval"] != "1d") {
      if (auto r = scripted(Surface::intraday, symbol)) return *r;
      std::optional<FakeChart> bars;
      {
        std::lock_guard l(st->lock);
        if (auto it = st->intraday.find(symbol); it != st->intraday.end()) bars = it->second;
      }
      if (!bars) return delayed(Surface::intraday, not_found());
      return delayed(Surface::intraday, Reply::json(chart_json(symbol, *bars, INT64_MIN, INT64_MAX, true).dump()));
    }
    const bool history = q.count("period1") > 0;
    const Surface s = history ? Surface::history : Surface::meta;
    if (auto r = scripted(s, symbol)) return *r;
    std::optional<FakeChart> chart;
    {
      std::lock_guard l(st->lock);
      if (auto it = st->charts.find(symbol); it != st->charts.end()) chart = it->second;
    }
    if (!chart) return delayed(s, not_found());
    std::int64_t from = INT64_MIN, to = INT64_MAX;
    if (history) {
      from = std::stoll(q["period1"]);
      if (q.count("period2")) to = std::stoll(q["period2"]);
    }
    return delayed(s, Reply::json(chart_json(symbol, *chart, from, to, history).dump()));
  });

  // The batched last two daily bars: {"spark": {"result": [{"symbol", "response": [chart result]}]}}.
  server_.route("GET", "/v7/finance/spark", [st, scripted, delayed](const RecordedRequest& req) {
    auto q = query_of(req.query);
    const std::string joined = q["symbols"];
    if (auto r = scripted(Surface::day_bars, joined)) return *r;
    json results = json::array();
    std::size_t pos = 0;
    while (pos <= joined.size()) {
      auto comma = joined.find(',', pos);
      const std::string sym = joined.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
      std::optional<FakeChart> chart;
      {
        std::lock_guard l(st->lock);
        if (auto it = st->charts.find(sym); it != st->charts.end()) chart = it->second;
      }
      if (chart) {
        if (chart->bars.size() > 2) chart->bars.erase(chart->bars.begin(), chart->bars.end() - 2);
        json one = chart_json(sym, *chart, INT64_MIN, INT64_MAX, true)["chart"]["result"][0];
        one.erase("events");
        results.push_back({{"symbol", sym}, {"response", json::array({one})}});
      }
      if (comma == std::string::npos) break;
      pos = comma + 1;
    }
    return delayed(Surface::day_bars, Reply::json(json{{"spark", {{"result", results}, {"error", nullptr}}}}.dump()));
  });

  server_.route("GET", "/v7/finance/quote", [st, scripted, delayed](const RecordedRequest& req) {
    auto q = query_of(req.query);
    const std::string symbol = q["symbols"];
    if (auto r = scripted(Surface::quote, symbol)) return *r;
    json result = json::array();
    {
      std::lock_guard l(st->lock);
      std::optional<std::string> ccy;
      bool known = false;
      if (auto it = st->charts.find(symbol); it != st->charts.end()) {
        known = true;
        ccy = it->second.currency;
      }
      if (auto it = st->quote_currency.find(symbol); it != st->quote_currency.end()) {
        known = true;
        ccy = it->second;
      }
      if (known) {
        json row = {{"symbol", symbol}};
        if (ccy) row["currency"] = *ccy;
        result.push_back(row);
      }
    }
    return delayed(Surface::quote,
                   Reply::json(json{{"quoteResponse", {{"result", result}, {"error", nullptr}}}}.dump()));
  });

  server_.route("GET", "/v1/finance/search", [st, scripted, delayed](const RecordedRequest& req) {
    auto q = query_of(req.query);
    if (auto r = scripted(Surface::search, q["q"])) return *r;
    std::size_t limit = 10;
    if (q.count("quotesCount")) limit = std::stoul(q["quotesCount"]);
    json quotes = json::array();
    {
      std::lock_guard l(st->lock);
      auto it = st->search_hits_for.find(q["q"]);
      for (const auto& h : it != st->search_hits_for.end() ? it->second : st->search_hits)
        if (quotes.size() < limit) quotes.push_back(h);
    }
    json news = json::array();
    {
      std::lock_guard l(st->lock);
      const std::size_t most = q.count("newsCount") ? std::stoul(q["newsCount"]) : 8;
      for (const auto& n : st->search_news)
        if (news.size() < most) news.push_back(n);
    }
    return delayed(Surface::search,
                   Reply::json(json{{"quotes", quotes}, {"news", news}, {"count", quotes.size()}}.dump()));
  });

  add_fundamentals_routes();
}

void FakeQuoteService::set_chart(const std::string& symbol, FakeChart chart) {
  std::lock_guard l(state_->lock);
  state_->charts[symbol] = std::move(chart);
}

void FakeQuoteService::set_intraday(const std::string& symbol, FakeChart chart) {
  std::lock_guard l(state_->lock);
  state_->intraday[symbol] = std::move(chart);
}

void FakeQuoteService::set_quote_currency(const std::string& symbol, std::optional<std::string> currency) {
  std::lock_guard l(state_->lock);
  state_->quote_currency[symbol] = std::move(currency);
}

void FakeQuoteService::set_search_hits_for(const std::string& query, json hits) {
  std::lock_guard l(state_->lock);
  state_->search_hits_for[query] = std::move(hits);
}

void FakeQuoteService::clear_answers() {
  std::lock_guard l(state_->lock);
  state_->charts.clear();
  state_->quote_currency.clear();
  state_->search_hits = json::array();
  state_->search_hits_for.clear();
}

void FakeQuoteService::set_search_hits(json hits) {
  std::lock_guard l(state_->lock);
  state_->search_hits = std::move(hits);
}

void FakeQuoteService::script(Surface surface, const std::string& symbol, Reply reply, int times) {
  std::lock_guard l(state_->lock);
  for (int i = 0; i < times; ++i) state_->scripted[{surface, symbol}].push_back(reply);
}

void FakeQuoteService::fail_always(Surface surface, Reply reply) {
  std::lock_guard l(state_->lock);
  state_->always[surface] = std::move(reply);
}

void FakeQuoteService::clear_failures() {
  std::lock_guard l(state_->lock);
  state_->always.clear();
  state_->scripted.clear();
  state_->path_always.clear();
  state_->path_scripted.clear();
}

void FakeQuoteService::set_delay(Surface surface, std::chrono::milliseconds delay) {
  std::lock_guard l(state_->lock);
  state_->delays[surface] = delay;
}

std::size_t FakeQuoteService::count(Surface surface, const std::string& symbol) const {
  std::lock_guard l(state_->lock);
  auto it = state_->counts.find({surface, symbol});
  return it == state_->counts.end() ? 0 : it->second;
}

void FakeQuoteService::reset_counts() {
  std::lock_guard l(state_->lock);
  state_->counts.clear();
}

void FakeQuoteService::add_fundamentals_routes() {
  auto st = state_;
  // Counts the request and answers its scripted reply, if any.
  auto scripted = [st](const std::string& kind, const std::string& symbol) -> std::optional<Reply> {
    std::lock_guard l(st->lock);
    ++st->path_counts[{kind, symbol}];
    ++st->path_counts[{kind, ""}];
    for (const auto& key : {std::pair{kind, symbol}, std::pair{kind, std::string()}}) {
      auto it = st->path_scripted.find(key);
      if (it != st->path_scripted.end() && !it->second.empty()) {
        Reply r = it->second.front();
        it->second.pop_front();
        return r;
      }
    }
    if (auto it = st->path_always.find(kind); it != st->path_always.end()) return it->second;
    return std::nullopt;
  };
  auto tail_symbol = [](const RecordedRequest& req, const std::string& prefix) {
    return app::net::percent_decode(req.path.substr(prefix.size()));
  };

  server_.route("GET", "/v10/finance/quoteSummary/*", [st, scripted, tail_symbol](const RecordedRequest& req) {
    const std::string symbol = tail_symbol(req, "/v10/finance/quoteSummary/");
    auto q = query_of(req.query);
    const std::string modules = q["modules"];
    const std::string kind = modules == "earningsHistory" ? "earnings_history"
                             : modules == "calendarEvents" ? "calendar"
                                                           : "summary";
    if (auto r = scripted(kind, symbol)) return *r;
    std::lock_guard l(st->lock);
    auto it = st->summaries.find(symbol);
    if (it == st->summaries.end())
      return Reply::json(
          R"({"quoteSummary":{"result":null,"error":{"code":"Not Found","description":"Quote not found for symbol"}}})",
          404);
    json result = json::object();
    std::size_t pos = 0;
    while (pos <= modules.size()) {
      auto comma = modules.find(',', pos);
      const std::string name = modules.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
      if (it->second.contains(name)) result[name] = it->second[name];
      if (comma == std::string::npos) break;
      pos = comma + 1;
    }
    return Reply::json(json{{"quoteSummary", {{"result", json::array({result})}, {"error", nullptr}}}}.dump());
  });

  server_.route("GET", "/v1/finance/earningsDates/*", [st, scripted, tail_symbol](const RecordedRequest& req) {
    const std::string symbol = tail_symbol(req, "/v1/finance/earningsDates/");
    if (auto r = scripted("earnings_dates", symbol)) return *r;
    auto q = query_of(req.query);
    const std::size_t size = q.count("size") ? std::stoul(q["size"]) : 25;
    json rows = json::array();
    std::lock_guard l(st->lock);
    if (auto it = st->earnings_dates.find(symbol); it != st->earnings_dates.end())
      for (const auto& row : it->second)
        if (rows.size() < size) rows.push_back(row);
    return Reply::json(json{{"earningsDates", {{"result", rows}, {"error", nullptr}}}}.dump());
  });

  server_.route("GET", "/v1/finance/news/*", [st, scripted, tail_symbol](const RecordedRequest& req) {
    const std::string symbol = tail_symbol(req, "/v1/finance/news/");
    if (auto r = scripted("news", symbol)) return *r;
    auto q = query_of(req.query);
    const std::size_t count = q.count("count") ? std::stoul(q["count"]) : 10;
    json items = json::array();
    std::lock_guard l(st->lock);
    if (auto it = st->news.find(symbol); it != st->news.end())
      for (const auto& n : it->second)
        if (items.size() < count) items.push_back(n);
    return Reply::json(json{{"news", items}}.dump());
  });
}

void FakeQuoteService::set_summary(const std::string& symbol, json modules) {
  std::lock_guard l(state_->lock);
  auto& m = state_->summaries[symbol];
  if (!m.is_object()) m = json::object();
  for (auto& [k, v] : modules.items()) m[k] = v;
}

void FakeQuoteService::set_earnings_dates(const std::string& symbol, json rows) {
  std::lock_guard l(state_->lock);
  state_->earnings_dates[symbol] = std::move(rows);
}

void FakeQuoteService::set_earnings_history(const std::string& symbol, json history) {
  std::lock_guard l(state_->lock);
  auto& m = state_->summaries[symbol];
  if (!m.is_object()) m = json::object();
  m["earningsHistory"] = {{"history", std::move(history)}};
}

void FakeQuoteService::set_calendar(const std::string& symbol, json calendar_events) {
  std::lock_guard l(state_->lock);
  auto& m = state_->summaries[symbol];
  if (!m.is_object()) m = json::object();
  m["calendarEvents"] = std::move(calendar_events);
}

void FakeQuoteService::set_news(const std::string& symbol, json items) {
  std::lock_guard l(state_->lock);
  state_->news[symbol] = std::move(items);
}

void FakeQuoteService::set_search_news(json news) {
  std::lock_guard l(state_->lock);
  state_->search_news = std::move(news);
}

void FakeQuoteService::script_path(const std::string& kind, const std::string& symbol, Reply reply, int times) {
  std::lock_guard l(state_->lock);
  for (int i = 0; i < times; ++i) state_->path_scripted[{kind, symbol}].push_back(reply);
}

void FakeQuoteService::fail_path_always(const std::string& kind, Reply reply) {
  std::lock_guard l(state_->lock);
  state_->path_always[kind] = std::move(reply);
}

std::size_t FakeQuoteService::path_count(const std::string& kind, const std::string& symbol) const {
  std::lock_guard l(state_->lock);
  auto it = state_->path_counts.find({kind, symbol});
  return it == state_->path_counts.end() ? 0 : it->second;
}

std::int64_t FakeQuoteService::at_utc(app::series::Day day, int hh, int mm) {
  return static_cast<std::int64_t>(day.time_since_epoch().count()) * 86400 + hh * 3600 + mm * 60;
}

FakeChart FakeQuoteService::weekdays(app::series::Day first, const std::vector<double>& closes) {
  FakeChart c;
  app::series::Day d = first;
  for (double v : closes) {
    while (!app::series::is_business_day(d)) d += std::chrono::days{1};
    // 16:00 in New York is 21:00 UTC in winter and 20:00 in summer; 20:30 UTC stays on the day.
    c.bars.push_back({at_utc(d, 20, 30), v, std::nullopt});
    d += std::chrono::days{1};
  }
  return c;
}

}  // namespace qvtest
