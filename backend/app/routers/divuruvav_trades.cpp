#include "app/routers/divuruvav_trades.hpp"

#include <algorithm>

#include "app/divuruvav/views.hpp"
#include "app/portfolio/engines.hpp"
#include "app/market/foundation.hpp"
#include "app/store/accounts.hpp"
#include "app/portfolio/trade_log_query.hpp"
#include "app/web/schema.hpp"

namespace app::routers::divuruvav_api {

namespace {

namespace views = divuruvav::views;

std::string joined(auto const& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

// The rows of the memoised pair as the trade-log query reads them (the JSON array's own vector).
const trade_log_query::Log& rows_of(const Json& pair) { return pair.at(0).get_ref<const Json::array_t&>(); }

// A one-key object around a view answer, memoised whole: the route answers its stored text, which
// is written once per answer rather than once per request.
Answer wrapped(const char* name, const char* key, const std::function<Json(Engine&)>& view) {
  return memoised(memo_key(name), [&](Engine& e) { return Json{{key, view(e)}}; });
}

Answer flow_days_answer() { return wrapped("flow_days", "days", [](auto& e) { return views::flow_days(e); }); }
Answer source_coverage_answer() {
  return wrapped("source_coverage", "sources", [](auto& e) { return *views::source_coverage(e); });
}

}  // namespace

series::Day client_today(const std::optional<std::string>& today, std::optional<series::Day> server,
                         std::optional<int> max_behind) {
  const series::Day srv = server ? *server : market::clock().today();
  if (!today) return srv;
  std::optional<series::Day> day;
  if (today->size() == 10) day = series::parse_day(*today);
  if (!day) refuse(422, "today must be a YYYY-MM-DD date");
  const series::Day floor =
      max_behind ? srv - std::chrono::days{*max_behind} : *series::parse_day(EARLIEST_READER_DAY);
  return std::min(std::max(*day, floor), srv + std::chrono::days{1});
}

Answer _trade_log() {
  return memoised(memo_key("trade_log"), [](Engine& e) {
    Json rows = views::trade_log(e);
    // What every trades page reads of the whole log besides its rows, made with the log.
    Json parts = trade_log_query::facet_parts(&rows.get_ref<const Json::array_t&>());
    return Json::array({std::move(rows), e.base(), std::move(parts)});
  });
}

Json divuruvav_activity() { return views::activity(*engines::_engine()); }

Answer trade_days_answer() { return wrapped("trade_days", "days", [](auto& e) { return views::trade_days(e); }); }

Json divuruvav_trade_days() { return *trade_days_answer(); }

Json divuruvav_flow_days() { return *flow_days_answer(); }

Json divuruvav_source_coverage() { return *source_coverage_answer(); }

Json divuruvav_trades(const TradesQuery& p) {
  using trade_log_query::SORT_KEYS;
  if (std::find(SORT_KEYS.begin(), SORT_KEYS.end(), p.sort) == SORT_KEYS.end())
    refuse(422, "sort must be one of " + joined(SORT_KEYS));
  if (p.dir != "asc" && p.dir != "desc") refuse(422, "dir must be asc or desc");
  if (p.side && !p.side->empty() && *p.side != "buy" && *p.side != "sell") refuse(422, "side must be buy or sell");
  trade_log_query::Filters f;
  try {
    f.date_from = trade_log_query::parse_day(p.from_, "from");
    f.date_to = trade_log_query::parse_day(p.to, "to");
  } catch (const trade_log_query::InvalidDay& e) {
    refuse(422, e.what());
  }
  const auto pair = _trade_log();
  const auto& log = rows_of(*pair);

  // Only the account sort reads the owner's display names (a settings read).
  trade_log_query::AccountName name_of;
  if (p.sort == "account") {
    auto names = std::make_shared<Json>(store::account_names());
    name_of = [names](const std::string& label) -> std::optional<std::string> {
      auto it = names->find(label);
      if (it == names->end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
  }
  f.q = p.q;
  if (p.symbols) f.symbols = Json(*p.symbols);
  if (p.types) f.types = Json(*p.types);
  if (p.side && !p.side->empty()) f.sides = Json(*p.side);
  if (p.accounts) f.accounts = Json(*p.accounts);
  // Pointers into the shared log: only the page's rows are copied.
  const auto rows = trade_log_query::select(&log, p.sort, p.dir == "desc", name_of, {}, f);

  const auto limit = std::clamp<std::int64_t>(p.limit, 1, TRADES_PAGE_MAX);
  auto offset = std::max<std::int64_t>(p.offset, 0);
  const auto total = static_cast<std::int64_t>(rows.size());
  if (offset >= total) offset = total == 0 ? 0 : (total - 1) / limit * limit;
  Json page = Json::array();
  for (auto i = offset; i < std::min(total, offset + limit); ++i) page.push_back(*rows[static_cast<std::size_t>(i)]);
  return Json{{"trades", std::move(page)},
              {"total", total},
              {"offset", offset},
              {"currency", pair->at(1)},
              {"all", log.size()},
              {"facets", trade_log_query::facets_from(&log, pair->at(2))}};
}

Json divuruvav_trade_flows(const std::string& period, std::optional<std::int64_t> count,
                           const std::optional<std::string>& today) {
  using views::FLOW_PERIODS;
  if (std::find(FLOW_PERIODS.begin(), FLOW_PERIODS.end(), period) == FLOW_PERIODS.end())
    refuse(422, "period must be one of " + joined(FLOW_PERIODS));
  const std::int64_t n = count ? *count : views::flow_default_count(period);
  const series::Day day = client_today(today);
  const auto pair = _trade_log();
  return Json{{"period", period},
              {"currency", pair->at(1)},
              {"buckets", views::trade_flow_buckets(pair->at(0), period, Json(n), day)}};
}

namespace {
namespace sch = web::schema;
std::vector<std::string> sort_keys() {
  return {trade_log_query::SORT_KEYS.begin(), trade_log_query::SORT_KEYS.end()};
}
}  // namespace

void add_trade_routes(web::Router& r) {
  heavy(r.get("/api/divuruvav/activity", [](web::Request&) { return respond(divuruvav_activity()); },
              "divuruvav_activity"));
  heavy(r.get("/api/divuruvav/trade-days", [](web::Request&) { return respond(trade_days_answer()); },
              "divuruvav_trade_days"));
  heavy(r.get(
      "/api/divuruvav/trades",
      [](web::Request& req) {
        // Both integers are read before either is refused, so one answer names every bad one.
        web::Validator v;
        TradesQuery q;
        auto read_int = [&](const char* name, std::int64_t& out) {
          try {
            out = int_param(req, name, out);
          } catch (const web::ValidationError& e) {
            for (const auto& issue : e.detail) v.add(issue);
          }
        };
        read_int("limit", q.limit);
        read_int("offset", q.offset);
        v.raise_if_any();
        if (auto s = web::query_str(req, "sort")) q.sort = *s;
        if (auto s = web::query_str(req, "dir")) q.dir = *s;
        q.q = web::query_str(req, "q");
        q.symbols = web::query_str(req, "symbols");
        q.types = web::query_str(req, "types");
        q.side = web::query_str(req, "side");
        q.accounts = web::query_str(req, "accounts");
        q.from_ = web::query_str(req, "from");
        q.to = web::query_str(req, "to");
        return respond(divuruvav_trades(q));
      },
      "divuruvav_trades"))
      .query("limit", sch::integer(1, TRADES_PAGE_MAX, TradesQuery{}.limit), "rows per page (held to 1..100)")
      .query("offset", sch::integer(0, std::nullopt, 0))
      .query("sort", sch::one_of(sort_keys(), "date"))
      .query("dir", sch::one_of({"asc", "desc"}, "desc"))
      .query("q", sch::string(), "free text")
      .query("symbols", sch::string(), "comma-separated")
      .query("types", sch::string(), "comma-separated")
      .query("side", sch::string())
      .query("accounts", sch::string(), "comma-separated account labels")
      .query("from", sch::date())
      .query("to", sch::date());
  heavy(r.get(
      "/api/divuruvav/trade-flows",
      [](web::Request& req) {
        const auto count = web::query_int(req, "count");
        return respond(divuruvav_trade_flows(web::query_str(req, "period").value_or("month"), count,
                                             web::query_str(req, "today")));
      },
      "divuruvav_trade_flows"))
      .query("period", sch::one_of({views::FLOW_PERIODS.begin(), views::FLOW_PERIODS.end()}, "month"))
      .query("count", sch::integer(), "how many periods (default: the period's own)")
      .query("today", sch::date(), "the reader's local day");
  heavy(r.get("/api/divuruvav/flow-days", [](web::Request&) { return respond(flow_days_answer()); },
              "divuruvav_flow_days"));
  heavy(r.get("/api/divuruvav/source-coverage", [](web::Request&) { return respond(source_coverage_answer()); },
              "divuruvav_source_coverage"));
}

}  // namespace app::routers::divuruvav_api
