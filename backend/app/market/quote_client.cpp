#include "app/market/quote_client.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <unordered_map>

#include "app/market/entry_file.hpp"
#include "app/market/foundation.hpp"
#include "app/net/client.hpp"
#include "app/net/url.hpp"
#include "app/series/calendar.hpp"

namespace app::market {

namespace {

using nlohmann::json;

// Instants the calendar can place: years 1900 to 9999.
constexpr std::int64_t MIN_TS = -2208988800LL;
constexpr std::int64_t MAX_TS = 253402300799LL;

net::Request base_request(const std::string& url, const QuoteSettings& s) {
  net::Request r;
  r.url = url;
  r.connect_timeout = s.connect_timeout;
  r.timeout = s.timeout;
  r.max_body = s.max_body;
  r.headers = {{"Accept", "application/json"}};
  return r;
}

json parse_body(const net::Response& r) {
  json doc = json::parse(r.body, nullptr, false);
  if (doc.is_discarded()) throw QuoteError("the quote service answered no JSON");
  return doc;
}

double number_or_missing(const json& v) {
  if (!v.is_number()) return series::MISSING;
  const double d = v.get<double>();
  return std::isfinite(d) ? d : series::MISSING;
}

const json* member(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}

const json* first_of(const json* arr) {
  return arr && arr->is_array() && !arr->empty() ? &(*arr)[0] : nullptr;
}

// The answer's day of an instant: its IANA zone when the time-zone database knows it, else its
// UTC offset in seconds.
struct DayOf {
  std::string zone;
  std::int64_t offset = 0;
  series::Day operator()(std::int64_t ts) const {
    if (!zone.empty()) return series::exchange_day(ts, zone);
    std::int64_t local = ts + offset;
    std::int64_t d = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
    return series::Day{std::chrono::days{d}};
  }
};

DayOf day_reader(const json& meta) {
  DayOf r;
  if (const json* z = member(meta, "exchangeTimezoneName"); z && z->is_string()) {
    try {
      series::exchange_day(0, z->get<std::string>());
      r.zone = z->get<std::string>();
    } catch (const std::invalid_argument&) {
    }
  }
  if (r.zone.empty()) {
    if (const json* o = member(meta, "gmtoffset"); o && o->is_number_integer()) {
      const auto off = o->get<std::int64_t>();
      if (off > -86400 && off < 86400) r.offset = off;
    }
  }
  return r;
}

std::int64_t timestamp_of(const json& v) {
  if (!v.is_number_integer()) throw QuoteError("a chart time stamp is not a whole number");
  const auto ts = v.get<std::int64_t>();
  if (ts < MIN_TS || ts > MAX_TS) throw QuoteError("a chart time stamp is out of range");
  return ts;
}

// Events by their day: {"<key>": {"date": ts, ...}}.
template <class Value>
std::vector<std::pair<series::Day, double>> events_of(const json* obj, const DayOf& day_of, Value value) {
  std::vector<std::pair<series::Day, double>> out;
  if (!obj || !obj->is_object()) return out;
  if (obj->size() > ENTRY_MAX_ROWS) throw QuoteError("too many chart events");
  for (const auto& [k, ev] : obj->items()) {
    const json* date = member(ev, "date");
    if (!date) continue;
    out.emplace_back(day_of(timestamp_of(*date)), value(ev));
  }
  std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.first < b.first; });
  return out;
}

// The row an event lands on: its own day, else the first trading day after it.
std::optional<std::size_t> row_for(const std::vector<series::Day>& days, series::Day d) {
  auto it = std::lower_bound(days.begin(), days.end(), d);
  if (it == days.end()) return std::nullopt;
  return static_cast<std::size_t>(it - days.begin());
}

std::string chart_url(const std::string& symbol, net::QueryParams query) {
  return net::build_url(quote_settings().chart_base_url, {"v8", "finance", "chart", symbol}, query);
}

// The chart answer of `symbol`; nothing when the service answers that it has no such symbol.
std::optional<json> chart(const std::string& symbol, net::QueryParams query) {
  auto r = net::request(base_request(chart_url(symbol, std::move(query)), quote_settings()));
  if (r.status == 404) return std::nullopt;
  if (!r.ok()) throw QuoteError("the quote service answered HTTP " + std::to_string(r.status));
  return parse_body(r);
}

}  // namespace

std::string error_kind(const std::exception& e) {
  if (dynamic_cast<const net::Timeout*>(&e)) return "Timeout";
  if (dynamic_cast<const net::Unreachable*>(&e)) return "Unreachable";
  if (dynamic_cast<const net::TooLarge*>(&e)) return "TooLarge";
  if (dynamic_cast<const net::Cancelled*>(&e)) return "Cancelled";
  if (dynamic_cast<const net::RedirectError*>(&e)) return "RedirectError";
  if (dynamic_cast<const net::HttpStatusError*>(&e)) return "HttpStatusError";
  if (dynamic_cast<const net::NetError*>(&e)) return "NetError";
  if (dynamic_cast<const QuoteError*>(&e)) return "QuoteError";
  return "Error";
}

Frame parse_chart_history(const json& answer) {
  const json* chart = member(answer, "chart");
  if (!chart) throw QuoteError("the chart answer has no chart");
  const json* result = first_of(member(*chart, "result"));
  if (!result) return empty_provider_frame();
  const json* stamps = member(*result, "timestamp");
  if (!stamps || !stamps->is_array() || stamps->empty()) return empty_provider_frame();
  const std::size_t n = stamps->size();
  if (n > ENTRY_MAX_ROWS) throw QuoteError("the chart answer has too many rows");
  static const json no_meta = json::object();
  const json* meta = member(*result, "meta");
  const DayOf day_of = day_reader(meta ? *meta : no_meta);

  const json* indicators = member(*result, "indicators");
  const json* quote = indicators ? first_of(member(*indicators, "quote")) : nullptr;
  const json* close = quote ? member(*quote, "close") : nullptr;
  if (!close || !close->is_array() || close->size() != n) throw QuoteError("the chart answer has no closes");
  const json* adj_block = indicators ? first_of(member(*indicators, "adjclose")) : nullptr;
  const json* adj = adj_block ? member(*adj_block, "adjclose") : nullptr;
  if (adj && (!adj->is_array() || adj->size() != n)) adj = nullptr;

  // Each row on its exchange-local day; of rows sharing a day the last one in answer order stays.
  std::vector<std::size_t> order(n);
  std::vector<series::Day> row_day(n);
  bool ascending = true;
  for (std::size_t i = 0; i < n; ++i) {
    row_day[i] = day_of(timestamp_of((*stamps)[i]));
    order[i] = i;
    if (i > 0 && row_day[i] < row_day[i - 1]) ascending = false;
  }
  if (!ascending)
    std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return row_day[a] < row_day[b]; });
  std::vector<series::Day> days;
  std::vector<double> c, tr;
  days.reserve(n);
  c.reserve(n);
  tr.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = order[k];
    const double cl = number_or_missing((*close)[i]);
    const double at = adj ? number_or_missing((*adj)[i]) : cl;
    if (!days.empty() && days.back() == row_day[i]) {
      c.back() = cl;
      tr.back() = at;
    } else {
      days.push_back(row_day[i]);
      c.push_back(cl);
      tr.push_back(at);
    }
  }
  const std::size_t rows = days.size();

  const json* events = member(*result, "events");
  auto splits = events_of(events ? member(*events, "splits") : nullptr, day_of, [](const json& ev) {
    const json* num = member(ev, "numerator");
    const json* den = member(ev, "denominator");
    const double a = num ? number_or_missing(*num) : series::MISSING;
    const double b = den ? number_or_missing(*den) : series::MISSING;
    const double r = a / b;
    return std::isfinite(r) ? r : series::MISSING;
  });
  const json* div_obj = events ? member(*events, "dividends") : nullptr;
  auto dividends = events_of(div_obj, day_of, [](const json& ev) {
    const json* amount = member(ev, "amount");
    return amount ? number_or_missing(*amount) : series::MISSING;
  });

  std::vector<double> split(rows, 0.0);
  for (const auto& [d, ratio] : splits) {
    if (!(ratio > 0)) continue;  // zero, negative or missing ratios are no split
    if (auto r = row_for(days, d)) split[*r] = ratio;
  }
  std::vector<double> dividend(rows, div_obj ? 0.0 : series::MISSING);
  for (const auto& [d, amount] : dividends)
    if (auto r = row_for(days, d)) dividend[*r] = amount;

  // The factor of a day is the product of the ratios of every split on a strictly later day.
  std::vector<double> unadj(rows);
  double factor = 1.0;
  for (std::size_t k = rows; k-- > 0;) {
    const double u = c[k] * factor;
    unadj[k] = std::isfinite(u) ? u : series::MISSING;
    const double dv = dividend[k] * factor;
    dividend[k] = std::isfinite(dv) ? dv : series::MISSING;
    if (split[k] > 0) factor *= split[k];
  }
  std::vector<series::DatedTable::Column> cols;
  cols.push_back({COL_CLOSE, std::move(c)});
  cols.push_back({COL_CLOSE_UNADJ, std::move(unadj)});
  cols.push_back({COL_CLOSE_TR, std::move(tr)});
  cols.push_back({COL_SPLIT, std::move(split)});
  cols.push_back({COL_DIVIDEND, std::move(dividend)});
  return series::publish(series::DatedTable(std::move(days), std::move(cols)));
}

Frame provider_fetch_history(const std::string& symbol, const std::string& start) {
  auto first = series::parse_day(start);
  if (!first) throw std::invalid_argument("start is not an ISO day");
  const auto period1 = static_cast<std::int64_t>(first->time_since_epoch().count()) * 86400;
  const auto period2 = static_cast<std::int64_t>(now_seconds()) + 86400;
  YF_REQUESTS().inc({"history"});
  std::optional<json> answer;
  try {
    answer = chart(symbol, {{"period1", std::to_string(period1)},
                            {"period2", std::to_string(period2)},
                            {"interval", "1d"},
                            {"events", "div,splits"},
                            {"includeAdjustedClose", "true"}});
  } catch (const std::exception& e) {
    _health_note("yahoo", false, error_kind(e));
    throw;
  }
  if (!answer) return empty_provider_frame();
  const json* chart_obj = member(*answer, "chart");
  if (!chart_obj) {
    _health_note("yahoo", false, "QuoteError");
    throw QuoteError("the chart answer has no chart");
  }
  // An answer without rows is no evidence either way: nothing is noted.
  const json* result = first_of(member(*chart_obj, "result"));
  const json* stamps = result ? member(*result, "timestamp") : nullptr;
  if (!stamps || !stamps->is_array() || stamps->empty()) return empty_provider_frame();
  _health_note("yahoo", true);
  return parse_chart_history(*answer);
}

nlohmann::ordered_json provider_history_meta(const std::string& symbol) {
  YF_REQUESTS().inc({"meta"});
  auto answer = chart(symbol, {{"range", "5d"}, {"interval", "1d"}});
  if (!answer) return nlohmann::ordered_json::object();
  const json* chart_obj = member(*answer, "chart");
  const json* result = chart_obj ? first_of(member(*chart_obj, "result")) : nullptr;
  const json* meta = result ? member(*result, "meta") : nullptr;
  if (!meta || !meta->is_object()) return nlohmann::ordered_json::object();
  return nlohmann::ordered_json::parse(meta->dump());
}

std::optional<std::string> provider_quick_currency(const std::string& symbol) {
  YF_REQUESTS().inc({"currency"});
  const auto url = net::build_url(quote_settings().quote_base_url, {"v7", "finance", "quote"},
                                  {{"symbols", symbol}, {"fields", "currency"}});
  auto r = net::request(base_request(url, quote_settings()));
  if (!r.ok()) throw QuoteError("the quote service answered HTTP " + std::to_string(r.status));
  json doc = parse_body(r);
  const json* resp = member(doc, "quoteResponse");
  if (!resp) throw QuoteError("the quote answer has no quoteResponse");
  const json* first = first_of(member(*resp, "result"));
  const json* ccy = first ? member(*first, "currency") : nullptr;
  if (!ccy || !ccy->is_string() || ccy->get_ref<const std::string&>().empty()) return std::nullopt;
  return ccy->get<std::string>();
}

std::optional<std::string> provider_meta_currency(const std::string& symbol) {
  YF_REQUESTS().inc({"currency"});
  auto answer = chart(symbol, {{"range", "5d"}, {"interval", "1d"}});
  if (!answer) return std::nullopt;
  const json* chart_obj = member(*answer, "chart");
  const json* result = chart_obj ? first_of(member(*chart_obj, "result")) : nullptr;
  const json* meta = result ? member(*result, "meta") : nullptr;
  const json* ccy = meta ? member(*meta, "currency") : nullptr;
  if (!ccy || !ccy->is_string() || ccy->get_ref<const std::string&>().empty()) return std::nullopt;
  return ccy->get<std::string>();
}

Frame _fetch_history(const std::string& symbol, const std::string& start) {
  auto h = hooks();
  return h->_fetch_history(symbol, start);
}

}  // namespace app::market
