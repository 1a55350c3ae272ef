// Purchases and sales per week, month or year; the money-flow timeline and the source coverage.
#include <cmath>
#include <map>
#include <stdexcept>

#include "app/divuruvav/views.hpp"
#include "app/parsers/corrections.hpp"
#include "app/parsers/row_flags.hpp"
#include "app/series/calendar.hpp"

namespace app::divuruvav::views {

long flow_default_count(std::string_view period) {
  if (period == "week") return 26;
  if (period == "month") return 24;
  return 10;
}

Day flow_period_start(Day day, std::string_view period) {
  using namespace std::chrono;
  if (period == "week") {
    const unsigned monday_based = (weekday{day}.c_encoding() + 6) % 7;
    return day - days{monday_based};
  }
  const year_month_day ymd{day};
  if (period == "year") return sys_days{ymd.year() / January / 1};
  return sys_days{ymd.year() / ymd.month() / 1};
}

Day flow_period_back(Day start, std::string_view period, long n) {
  using namespace std::chrono;
  if (period == "week") return start - days{n * 7};
  const year_month_day ymd{start};
  if (period == "year") return sys_days{(ymd.year() - years{n}) / January / 1};
  const long m = static_cast<long>(static_cast<int>(ymd.year())) * 12 + static_cast<long>(static_cast<unsigned>(ymd.month())) - 1 - n;
  const long y = m >= 0 ? m / 12 : -((-m + 11) / 12);
  const long mm = m - y * 12;
  return sys_days{year{static_cast<int>(y)} / month{static_cast<unsigned>(mm + 1)} / 1};
}

namespace {

long count_of(const Json& count) {
  if (count.is_number_integer()) return count.get<long>();
  if (count.is_number_float()) {
    const double d = count.get<double>();
    if (!std::isfinite(d)) throw std::invalid_argument("count must be a whole number");
    return static_cast<long>(std::clamp(std::trunc(d), -1e9, 1e9));
  }
  if (count.is_string()) {
    const std::string& t = count.get_ref<const std::string&>();
    std::size_t used = 0;
    long v = 0;
    try {
      v = std::stol(t, &used);
    } catch (const std::exception&) {
      throw std::invalid_argument("count must be a whole number");
    }
    while (used < t.size() && std::isspace(static_cast<unsigned char>(t[used]))) ++used;
    if (used != t.size()) throw std::invalid_argument("count must be a whole number");
    return v;
  }
  throw std::invalid_argument("count must be a whole number");
}

}  // namespace

Json trade_flow_buckets(const Json& log, std::string_view period, const Json& count, Day today) {
  if (std::find(FLOW_PERIODS.begin(), FLOW_PERIODS.end(), period) == FLOW_PERIODS.end())
    throw std::invalid_argument("period must be one of ('week', 'month', 'year')");
  const long n = std::max(1L, std::min(count_of(count), FLOW_MAX_COUNT));
  const Day current = flow_period_start(today, period);
  const Day oldest = flow_period_back(current, period, n - 1);
  struct Bucket {
    Day start;
    double purchases = 0.0, sales = 0.0;
    long buys = 0, sells = 0, unpriced = 0;
  };
  std::vector<Bucket> buckets;
  std::map<Day, std::size_t> at;
  for (long i = n - 1; i >= 0; --i) {
    const Day s = flow_period_back(current, period, i);
    at.emplace(s, buckets.size());
    buckets.push_back(Bucket{s});
  }
  if (log.is_array()) {
    for (const Json& row : log) {
      if (!row.is_object()) continue;
      auto d = row.find("date");
      if (d == row.end() || !d->is_string()) continue;
      const auto day = series::parse_day(d->get_ref<const std::string&>());
      if (!day || *day < oldest || *day > today) continue;
      auto b = at.find(flow_period_start(*day, period));
      if (b == at.end()) continue;
      Bucket& k = buckets[b->second];
      auto side = row.find("side");
      const bool sale = side != row.end() && side->is_string() && side->get_ref<const std::string&>() == "sell";
      (sale ? k.sells : k.buys) += 1;
      auto amount = row.find("amount");
      if (amount == row.end() || amount->is_null()) {
        ++k.unpriced;
        continue;
      }
      if (!amount->is_number()) throw std::invalid_argument("amount must be a number");
      (sale ? k.sales : k.purchases) += amount->get<double>();
    }
  }
  Json out = Json::array();
  for (const Bucket& b : buckets) {
    const double purchases = parsers::round_to(b.purchases, 2), sales = parsers::round_to(b.sales, 2);
    Json o = Json::object();
    o["start"] = series::format_day(b.start);
    o["purchases"] = num(purchases);
    o["sales"] = num(sales);
    o["buys"] = b.buys;
    o["sells"] = b.sells;
    o["unpriced"] = b.unpriced;
    o["net"] = rnum(sales - purchases, 2);
    o["trades"] = b.buys + b.sells;
    out.push_back(std::move(o));
  }
  return out;
}

Json flow_days(Engine& e) {
  e.ensure_built();
  const Snapshot snap = e.state();
  struct Group {
    double net = 0.0;
    std::vector<Json> items;
  };
  // "correction" sorts before "transfer" on one day, as the timeline shows them
  std::map<std::pair<Day, std::string>, Group> groups;
  auto take = [&](const FlowEvent& ev, const Component* c) {
    if (std::find(MARKED_FLOW_KINDS.begin(), MARKED_FLOW_KINDS.end(), ev.kind) == MARKED_FLOW_KINDS.end() || !ev.tx)
      return;
    const Transaction& t = *ev.tx;
    const std::string kind = _is_correction(t) ? "correction" : "transfer";
    Group& g = groups[{day_of(t), kind}];
    const bool internal = ev.kind == "internal";
    if (!internal) g.net += ev.amount;
    Json item = Json::object();
    item["dir"] = ev.amount >= 0 ? "in" : "out";
    item["kind"] = kind;
    item["symbol"] = c ? Json(c->symbol) : Json(nullptr);
    if (c) {
      item["name"] = _pretty(c->name);
    } else {
      item["name"] = !t.name.empty() ? t.name : t.currency && !t.currency->empty() ? *t.currency : std::string("Cash");
    }
    item["qty"] = c ? rnum(std::fabs(t.quantity), 6) : Json(0.0);
    item["value"] = rnum(ev.amount, 2);
    item["source"] = t.source;
    item["internal"] = internal;
    item["note"] = kind == "correction" ? Json(parsers::correction_note(t)) : Json(nullptr);
    if (kind == "correction") item["_group"] = parsers::correction_group(t, item);
    g.items.push_back(std::move(item));
  };
  for (const auto& [k, c] : snap->components)
    for (const FlowEvent& ev : c->flow_events) take(ev, c.get());
  for (const FlowEvent& ev : e._cash_flow_events()) take(ev, nullptr);

  Json out = Json::array();
  for (auto& [key, g] : groups) {
    Json o = Json::object();
    o["date"] = series::format_day(key.first);
    o["kind"] = key.second;
    o["items"] = key.second == "correction" ? Json(parsers::group_corrections(g.items)) : Json(g.items);
    o["net"] = g.net >= 0 ? "in" : "out";
    out.push_back(std::move(o));
  }
  return out;
}

std::shared_ptr<const Json> source_coverage(Engine& e) {
  e.ensure_built();
  Snapshot snap = e.state();
  return std::shared_ptr<const Json>(snap, &snap->src_coverage);
}

}  // namespace app::divuruvav::views
