#include "app/market/quote_service.hpp"

#include <cmath>
#include <mutex>

#include "app/compat/json.hpp"
#include "app/market/foundation.hpp"
#include "app/market/quote_client.hpp"
#include "app/net/client.hpp"
#include "app/net/url.hpp"
#include "app/series/calendar.hpp"

namespace app::market {

namespace {

using nlohmann::ordered_json;

// Instants the calendar can place: years 1900 to 9999.
constexpr std::int64_t MIN_TS = -2208988800LL;
constexpr std::int64_t MAX_TS = 253402300799LL;
// No list of an answer is read past this many elements.
constexpr std::size_t MAX_ELEMENTS = 10'000;

const char* const SUMMARY_MODULES =
    "price,summaryDetail,defaultKeyStatistics,financialData,assetProfile,fundProfile";

// The decoded answer; nothing for a 404. Throws for any other failure.
std::optional<ordered_json> ask(const std::vector<std::string>& segments, net::QueryParams query) {
  const QuoteSettings s = quote_settings();
  net::Request r;
  r.url = net::build_url(s.quote_base_url, segments, query);
  r.connect_timeout = s.connect_timeout;
  r.timeout = s.timeout;
  r.max_body = s.max_body;
  r.headers = {{"Accept", "application/json"}};
  const auto resp = net::request(r);
  if (resp.status == 404) return std::nullopt;
  if (!resp.ok()) throw QuoteError("the quote service answered HTTP " + std::to_string(resp.status));
  try {
    return compat::json::loads(resp.body);
  } catch (const compat::json::JsonError&) {
    throw QuoteError("the quote service answered no JSON");
  }
}

const ordered_json* member(const ordered_json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}

// The first result of {"<outer>": {"result": [...]}}, or nothing.
const ordered_json* first_result(const ordered_json& doc, const char* outer) {
  const ordered_json* o = member(doc, outer);
  const ordered_json* result = o ? member(*o, "result") : nullptr;
  if (!result || !result->is_array() || result->empty()) return nullptr;
  return &(*result)[0];
}

std::optional<std::int64_t> epoch_of(const ordered_json& v) {
  if (v.is_number_integer()) {
    const auto t = v.get<std::int64_t>();
    if (t >= MIN_TS && t <= MAX_TS) return t;
  } else if (v.is_number_float()) {
    const double d = v.get<double>();
    if (std::isfinite(d) && d >= double(MIN_TS) && d <= double(MAX_TS)) return static_cast<std::int64_t>(std::floor(d));
  }
  return std::nullopt;
}

std::string utc_day(std::int64_t ts) {
  const std::int64_t d = ts >= 0 ? ts / 86400 : -((-ts + 86399) / 86400);
  return series::format_day(series::Day{std::chrono::days{d}});
}

std::string summary_url_symbol(const std::string& symbol) { return symbol; }

ordered_json summary_modules(const std::string& symbol, const char* modules) {
  auto doc = ask({"v10", "finance", "quoteSummary", summary_url_symbol(symbol)}, {{"modules", modules}});
  if (!doc) return ordered_json::object();
  const ordered_json* r = first_result(*doc, "quoteSummary");
  if (!r) {
    if (!member(*doc, "quoteSummary")) throw QuoteError("the summary answer has no quoteSummary");
    return ordered_json::object();
  }
  return r->is_object() ? *r : ordered_json::object();
}

class HttpQuoteService final : public QuoteService {
 public:
  ordered_json summary(const std::string& symbol) override {
    const ordered_json modules = summary_modules(symbol, SUMMARY_MODULES);
    ordered_json out = ordered_json::object();
    for (const auto& [name, fields] : modules.items()) {
      if (!fields.is_object()) continue;
      for (const auto& [key, value] : fields.items()) {
        ordered_json v = unwrap(value);
        auto it = out.find(key);
        if (it == out.end())
          out[key] = std::move(v);
        else if (it->is_null())
          *it = std::move(v);
      }
    }
    return out;
  }

  std::vector<EarningsDateRow> earnings_dates(const std::string& symbol, int limit) override {
    std::vector<EarningsDateRow> out;
    if (limit <= 0) return out;
    auto doc = ask({"v1", "finance", "earningsDates", symbol}, {{"size", std::to_string(limit)}});
    if (!doc) return out;
    const ordered_json* o = member(*doc, "earningsDates");
    const ordered_json* rows = o ? member(*o, "result") : nullptr;
    if (!rows || !rows->is_array()) return out;
    for (const auto& row : *rows) {
      if (out.size() >= static_cast<std::size_t>(limit)) break;
      if (!row.is_object()) continue;
      const ordered_json* start = member(row, "startdatetime");
      auto ts = start ? epoch_of(unwrap(*start)) : std::nullopt;
      if (!ts) continue;
      EarningsDateRow r;
      r.ts = *ts;
      if (const ordered_json* off = member(row, "gmtOffsetMilliSeconds")) {
        const ordered_json v = unwrap(*off);
        if (v.is_number()) {
          const double ms = v.get<double>();
          if (std::fabs(ms) <= 18 * 3600 * 1000.0) r.offset = static_cast<std::int32_t>(ms / 1000);
        }
      }
      if (const ordered_json* a = member(row, "epsactual")) r.reported_eps = unwrap(*a);
      if (const ordered_json* e = member(row, "epsestimate")) r.eps_estimate = unwrap(*e);
      out.push_back(std::move(r));
    }
    return out;
  }

  std::vector<EarningsHistoryRow> earnings_history(const std::string& symbol) override {
    std::vector<EarningsHistoryRow> out;
    const ordered_json modules = summary_modules(symbol, "earningsHistory");
    const ordered_json* eh = member(modules, "earningsHistory");
    const ordered_json* hist = eh ? member(*eh, "history") : nullptr;
    if (!hist || !hist->is_array()) return out;
    for (const auto& row : *hist) {
      if (out.size() >= MAX_ELEMENTS) break;
      if (!row.is_object()) continue;
      const ordered_json* q = member(row, "quarter");
      if (!q) continue;
      EarningsHistoryRow r;
      const ordered_json qv = unwrap(*q);
      if (auto ts = epoch_of(qv)) {
        r.quarter = utc_day(*ts);
      } else if (qv.is_string() && qv.get_ref<const std::string&>().size() >= 10 &&
                 series::parse_day(std::string_view(qv.get_ref<const std::string&>()).substr(0, 10))) {
        r.quarter = qv.get_ref<const std::string&>().substr(0, 10);
      } else {
        continue;
      }
      if (const ordered_json* a = member(row, "epsActual")) r.eps_actual = unwrap(*a);
      if (const ordered_json* e = member(row, "epsEstimate")) r.eps_estimate = unwrap(*e);
      out.push_back(std::move(r));
    }
    return out;
  }

  ordered_json calendar(const std::string& symbol) override {
    ordered_json out = ordered_json::object();
    const ordered_json modules = summary_modules(symbol, "calendarEvents");
    const ordered_json* ce = member(modules, "calendarEvents");
    if (!ce || !ce->is_object()) return out;
    if (const ordered_json* e = member(*ce, "earnings")) {
      if (const ordered_json* d = member(*e, "earningsDate")) {
        if (d->is_array()) {
          ordered_json list = ordered_json::array();
          for (const auto& v : *d) {
            if (list.size() >= MAX_ELEMENTS) break;
            list.push_back(unwrap(v));
          }
          out["Earnings Date"] = std::move(list);
        } else {
          out["Earnings Date"] = unwrap(*d);
        }
      }
    }
    if (const ordered_json* x = member(*ce, "exDividendDate")) out["Ex-Dividend Date"] = unwrap(*x);
    if (const ordered_json* p = member(*ce, "dividendDate")) out["Dividend Date"] = unwrap(*p);
    return out;
  }

  ordered_json news(const std::string& symbol, int count) override {
    ordered_json out = ordered_json::array();
    if (count <= 0) return out;
    auto doc = ask({"v1", "finance", "news", symbol}, {{"count", std::to_string(count)}});
    if (!doc) return out;
    const ordered_json* items = member(*doc, "news");
    if (!items || !items->is_array()) return out;
    for (const auto& it : *items) {
      if (out.size() >= static_cast<std::size_t>(count)) break;
      out.push_back(it);
    }
    return out;
  }

  QuoteSearch search(const std::string& query, int quotes, int news) override {
    QuoteSearch out;
    auto doc = ask({"v1", "finance", "search"}, {{"q", query},
                                                 {"quotesCount", std::to_string(std::max(quotes, 0))},
                                                 {"newsCount", std::to_string(std::max(news, 0))}});
    // Not found (404) is the provider's answer that it knows nothing of the query: a miss, which
    // is kept like any miss, not an outage that every build would ask about again.
    out.answered = true;
    if (!doc) return out;
    auto take = [](const ordered_json* list, int most, ordered_json& into) {
      if (!list || !list->is_array()) return;
      for (const auto& v : *list) {
        if (into.size() >= static_cast<std::size_t>(std::max(most, 0))) break;
        into.push_back(v);
      }
    };
    const ordered_json* listed = member(*doc, "quotes");
    // No list at all is an empty answer too; only a list of another shape is not understood.
    out.answered = !listed || listed->is_array();
    take(listed, quotes, out.quotes);
    take(member(*doc, "news"), news, out.news);
    return out;
  }
};

std::mutex service_lock;
std::shared_ptr<QuoteService> installed;

}  // namespace

ordered_json unwrap(const ordered_json& v) {
  if (v.is_object()) {
    auto it = v.find("raw");
    if (it == v.end()) return nullptr;
    return unwrap(*it);
  }
  if (v.is_number_float() && !std::isfinite(v.get<double>())) return nullptr;
  return v;
}

std::shared_ptr<QuoteService> http_quote_service() {
  static const auto service = std::make_shared<HttpQuoteService>();
  return service;
}

std::shared_ptr<QuoteService> quote_service() {
  std::lock_guard l(service_lock);
  return installed ? installed : http_quote_service();
}

std::shared_ptr<QuoteService> set_quote_service(std::shared_ptr<QuoteService> service) {
  std::lock_guard l(service_lock);
  auto previous = installed ? installed : http_quote_service();
  installed = std::move(service);
  return previous;
}

}  // namespace app::market
