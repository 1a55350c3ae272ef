// Filed-fact selection, trailing-twelve-month assembly, point-in-time fundamentals and the
// split-adjusted EPS history, all read from an SEC company-facts document.
#include <algorithm>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "app/compat/numbers.hpp"
#include "app/refdata/historical_data.hpp"
#include "app/series/calendar.hpp"

namespace app::historical_data {

namespace {

constexpr long USABLE_MIN = 60, USABLE_MAX = 380;
constexpr long ANNUAL_MIN = 330, ANNUAL_MAX = 380;
constexpr long QUARTER_MIN = 70, QUARTER_MAX = 110;
constexpr long BRIDGE_TOLERANCE = 7;
constexpr long GROWTH_TOLERANCE = 7;

// The member `key` of an object level; nothing when absent or null. A level of another kind is a
// malformed document and reaches the caller.
const Json* level(const Json& obj, std::string_view key) {
  if (!obj.is_object()) throw std::invalid_argument("a level of the facts document is not an object");
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// The fact list under facts / taxonomy / tag / units / unit, or nothing.
const Json* fact_list(const Json& doc, std::string_view taxonomy, std::string_view tag, std::string_view unit) {
  const Json* p = level(doc, "facts");
  for (std::string_view k : {taxonomy, tag, std::string_view("units"), unit}) {
    if (!p) return nullptr;
    p = level(*p, k);
  }
  if (p && !p->is_array()) throw std::invalid_argument("a fact list is not a list");
  return p;
}

std::optional<Day> day_of(std::string_view text) { return series::parse_day(text); }

Day must_day(std::string_view text) {
  auto d = series::parse_day(text);
  if (!d) throw std::invalid_argument("'" + std::string(text) + "' is not a date");
  return *d;
}

std::optional<double> value_of(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return compat::numbers::parse_float(v.get_ref<const std::string&>());
  return std::nullopt;
}

std::string_view text_of(const Json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

struct Rank {
  std::string_view filed, accn;
  int priority;
  auto tie() const { return std::tie(filed, accn, priority); }
  bool operator>(const Rank& o) const { return tie() > o.tie(); }
};

// (start as stored or none, end): views into the document.
struct SelectionKey {
  bool has_start;
  std::string_view start, end;
  bool operator==(const SelectionKey&) const = default;
};
struct SelectionKeyHash {
  std::size_t operator()(const SelectionKey& k) const {
    const std::hash<std::string_view> h;
    return h(k.end) * 1000003u ^ h(k.start) ^ static_cast<std::size_t>(k.has_start);
  }
};

std::string key_of(const std::optional<std::string_view>& start, std::string_view end) {
  std::string k;
  k.reserve(2 + (start ? start->size() : 0) + end.size());
  if (start) {
    k += 'S';
    k += *start;
  } else {
    k += 'N';
  }
  k += '|';
  k += end;
  return k;
}

// A row of `_ttm` with its dates read.
struct Period {
  const FactRow* row;
  Day start, end;
  long days;
};

struct Candidate {
  std::string_view end;
  int method;
  double value;
  auto tie() const { return std::tie(end, method, value); }
};

}  // namespace

const std::vector<TagRow>& _TAGS() {
  static const std::vector<TagRow> tags{
      {"totalRevenue",
       {"RevenueFromContractWithCustomerExcludingAssessedTax", "Revenues", "SalesRevenueNet",
        "RevenueFromContractWithCustomerIncludingAssessedTax"}},
      {"netIncome", {"NetIncomeLoss", "ProfitLoss"}},
      {"operatingCashflow", {"NetCashProvidedByUsedInOperatingActivities"}},
      {"capitalExpenditures", {"PaymentsToAcquirePropertyPlantAndEquipment"}},
      {"totalCash", {"CashAndCashEquivalentsAtCarryingValue"}},
      {"equity", {"StockholdersEquity", "StockholdersEquityIncludingPortionAttributableToNoncontrollingInterest"}},
      {"longDebt", {"LongTermDebtNoncurrent", "LongTermDebt"}},
      {"shortDebt", {"LongTermDebtCurrent", "LongTermDebtAndCapitalLeaseObligationsCurrent"}},
      {"sharesOutstanding", {"CommonStockSharesOutstanding", "EntityCommonStockSharesOutstanding"}},
  };
  return tags;
}

bool _is_flow(std::string_view key) {
  return key == "totalRevenue" || key == "netIncome" || key == "operatingCashflow" || key == "capitalExpenditures";
}

std::vector<FactRow> _eligible(const Json& doc, const std::vector<std::string_view>& tags, std::string_view when,
                               std::string_view unit, const std::vector<std::string_view>& taxonomies) {
  std::vector<std::pair<Rank, FactRow>> table;
  std::unordered_map<SelectionKey, std::size_t, SelectionKeyHash> index;
  for (std::size_t priority = 0; priority < tags.size(); ++priority) {
    for (std::string_view taxonomy : taxonomies) {
      const Json* list = fact_list(doc, taxonomy, tags[priority], unit);
      if (!list) continue;
      index.reserve(index.size() + list->size());
      for (const Json& entry : *list) {
        if (!entry.is_object()) continue;
        // One pass over the members picks out the fields read here.
        const Json *e = nullptr, *f = nullptr, *v = nullptr, *st = nullptr, *ac = nullptr;
        for (const auto& [k, val] : entry.get_ref<const Json::object_t&>()) {
          if (k == "end") e = &val;
          else if (k == "filed") f = &val;
          else if (k == "val") v = &val;
          else if (k == "start") st = &val;
          else if (k == "accn") ac = &val;
        }
        if (!e || !f || !v || !e->is_string() || !f->is_string()) continue;
        const std::string_view end = e->get_ref<const std::string&>();
        const std::string_view filed = f->get_ref<const std::string&>();
        if (!(filed < when && end < when)) continue;
        const auto value = value_of(*v);
        if (!value || !std::isfinite(*value)) continue;
        const auto end_day = day_of(end);
        if (!end_day || !day_of(filed)) continue;
        std::optional<std::string_view> start;
        if (st && !st->is_null()) {
          if (!st->is_string()) continue;
          start = st->get_ref<const std::string&>();
          if (!start->empty()) {
            const auto start_day = day_of(*start);
            if (!start_day || *start_day > *end_day) continue;
          }
        }
        const std::string_view accn = ac && ac->is_string() ? std::string_view(ac->get_ref<const std::string&>()) : "";
        const Rank rank{filed, accn, -static_cast<int>(priority)};
        FactRow row{start, end, *value, filed, accn, &entry};
        auto [it, inserted] = index.try_emplace(SelectionKey{start.has_value(), start.value_or(""), end}, table.size());
        if (inserted) table.emplace_back(rank, row);
        else if (rank > table[it->second].first) table[it->second] = {rank, row};
      }
    }
  }
  std::vector<FactRow> out;
  out.reserve(table.size());
  for (auto& [rank, row] : table) out.push_back(row);
  return out;
}

long _duration(const FactRow& row) {
  if (!row.start) throw std::invalid_argument("a period without a start");
  return (must_day(row.end) - must_day(*row.start)).count() + 1;
}

std::optional<std::pair<double, std::string>> _ttm(std::span<const FactRow> rows) {
  std::vector<Period> periods;
  periods.reserve(rows.size());
  for (const FactRow& r : rows) {
    if (!r.start || r.start->empty()) continue;
    const Day s = must_day(*r.start), e = must_day(r.end);
    const long days = (e - s).count() + 1;
    if (days >= USABLE_MIN && days <= USABLE_MAX) periods.push_back({&r, s, e, days});
  }
  std::vector<Candidate> candidates;
  std::vector<const Period*> annual;
  std::vector<const Period*> quarters;
  for (const Period& p : periods) {
    if (p.days >= ANNUAL_MIN && p.days <= ANNUAL_MAX) {
      annual.push_back(&p);
      candidates.push_back({p.row->end, 3, p.row->val});
    }
    if (p.days >= QUARTER_MIN && p.days <= QUARTER_MAX) quarters.push_back(&p);
  }
  std::stable_sort(quarters.begin(), quarters.end(),
                   [](const Period* a, const Period* b) { return a->row->end < b->row->end; });

  // Four-quarter chains, each link ending the day before the next one starts.
  std::unordered_map<long, std::vector<const Period*>> by_end;
  for (const Period* q : quarters) by_end[q->end.time_since_epoch().count()].push_back(q);
  for (const Period* final_q : quarters) {
    std::vector<const Period*> chain{final_q};
    while (chain.size() < 4) {
      const Day before = chain.back()->start - std::chrono::days{1};
      auto it = by_end.find(before.time_since_epoch().count());
      if (it == by_end.end()) break;
      const Period* best = nullptr;
      for (const Period* p : it->second)
        if (!best || *p->row->start > *best->row->start) best = p;
      chain.push_back(best);
    }
    if (chain.size() == 4) {
      const long span = (final_q->end - chain.back()->start).count() + 1;
      if (span >= ANNUAL_MIN && span <= ANNUAL_MAX) {
        double sum = 0.0;
        for (const Period* p : chain) sum += p->row->val;
        candidates.push_back({final_q->row->end, 2, sum});
      }
    }
  }

  // Year-to-date bridges: the last fiscal year plus this year's period less last year's.
  std::unordered_map<std::string_view, std::vector<const Period*>> by_start;
  for (const Period& p : periods) by_start[*p.row->start].push_back(&p);
  std::unordered_map<long, std::vector<const Period*>> annual_by_next;
  for (const Period* y : annual) annual_by_next[(y->end + std::chrono::days{1}).time_since_epoch().count()].push_back(y);
  for (const Period& current : periods) {
    if (current.days >= ANNUAL_MIN) continue;
    auto years = annual_by_next.find(current.start.time_since_epoch().count());
    if (years == annual_by_next.end()) continue;
    for (const Period* year : years->second) {
      auto same = by_start.find(*year->row->start);
      if (same == by_start.end()) continue;
      const Period* old = nullptr;
      for (const Period* p : same->second) {
        const long diff = std::labs(p->days - current.days);
        if (diff > BRIDGE_TOLERANCE) continue;
        if (!old || diff < std::labs(old->days - current.days)) old = p;
      }
      if (!old) continue;
      candidates.push_back({current.row->end, 1, year->row->val + current.row->val - old->row->val});
    }
  }
  if (candidates.empty()) return std::nullopt;
  const Candidate* best = &candidates.front();
  for (const Candidate& c : candidates)
    if (c.tie() > best->tie()) best = &c;
  return std::make_pair(best->value, std::string(best->end));
}

Json fundamentals_asof(const Json& doc, Day date) {
  const std::string when = series::format_day(date);
  Json out = Json::object();
  std::map<std::string_view, std::string> ends;
  std::map<std::string_view, std::vector<FactRow>> all_rows;
  for (const TagRow& t : _TAGS()) {
    const std::string_view unit = t.key == "sharesOutstanding" ? "shares" : "USD";
    std::vector<FactRow>& rows = all_rows[t.key] = _eligible(doc, t.tags, when, unit);
    std::optional<std::pair<double, std::string>> value;
    if (_is_flow(t.key)) {
      value = _ttm(rows);
    } else {
      const FactRow* latest = nullptr;
      for (const FactRow& r : rows) {
        if (r.start && !r.start->empty()) continue;
        if (!latest || std::tie(r.end, r.filed) > std::tie(latest->end, latest->filed)) latest = &r;
      }
      if (latest) {
        value = std::make_pair(latest->val, std::string(latest->end));
        if (t.key == "sharesOutstanding") out["sharesFiled"] = std::string(latest->filed);
      }
    }
    if (value) {
      out[std::string(t.key)] = value->first;
      ends[t.key] = value->second;
    }
  }
  if (out.contains("sharesOutstanding")) out["sharesDate"] = ends["sharesOutstanding"];

  auto num = [&](const char* k) { return out.contains(k) ? out[k].get<double>() : 0.0; };
  auto same_end = [&](std::string_view a, std::string_view b) {
    auto x = ends.find(a), y = ends.find(b);
    return x != ends.end() && y != ends.end() && x->second == y->second;
  };
  if (out.contains("netIncome") && num("totalRevenue") > 0 && same_end("netIncome", "totalRevenue"))
    out["profitMargins"] = num("netIncome") / num("totalRevenue");
  if (out.contains("netIncome") && num("equity") > 0 && same_end("netIncome", "equity"))
    out["returnOnEquity"] = num("netIncome") / num("equity");
  if (out.contains("operatingCashflow") && out.contains("capitalExpenditures") &&
      same_end("operatingCashflow", "capitalExpenditures"))
    out["freeCashflow"] = num("operatingCashflow") - num("capitalExpenditures");
  if (out.contains("longDebt") && out.contains("shortDebt") && same_end("longDebt", "shortDebt"))
    out["totalDebt"] = num("longDebt") + num("shortDebt");

  for (auto [key, growth] : {std::pair<const char*, const char*>{"totalRevenue", "revenueGrowth"},
                             std::pair<const char*, const char*>{"netIncome", "earningsGrowth"}}) {
    if (!out.contains(key)) continue;
    const Day cutoff = series::add_years(must_day(ends[key]), -1);
    const std::string limit = series::format_day(cutoff + std::chrono::days{GROWTH_TOLERANCE});
    std::vector<FactRow> before;
    for (const FactRow& r : all_rows[key])
      if (r.end <= limit) before.push_back(r);
    const auto earlier = _ttm(before);
    if (!earlier || !(earlier->first > 0)) continue;
    if (std::labs((must_day(earlier->second) - cutoff).count()) > GROWTH_TOLERANCE) continue;
    out[growth] = num(key) / earlier->first - 1.0;
  }
  return out;
}

namespace {

// Fundamentals change only where the set of facts filed and ended before the day changes, that is
// at the filing and period-end texts of the facts they read. A backtest asks for every day of a
// run, so the answers are kept per document and per such boundary (the number of those texts that
// sort before the day).
struct FundamentalsMemo {
  std::weak_ptr<const Json> doc;
  std::vector<std::string> points;
  std::map<std::size_t, std::shared_ptr<const Json>> answers;
};
constexpr std::size_t MEMO_DOCS = 32;
std::mutex memo_lock;
std::vector<std::pair<const Json*, std::shared_ptr<FundamentalsMemo>>> memos;

std::vector<std::string> change_points(const Json& doc) {
  std::vector<std::string> points;
  for (const TagRow& t : _TAGS()) {
    const std::string_view unit = t.key == "sharesOutstanding" ? "shares" : "USD";
    for (std::string_view tag : t.tags)
      for (std::string_view taxonomy : default_taxonomies()) {
        const Json* list = fact_list(doc, taxonomy, tag, unit);
        if (!list) continue;
        for (const Json& e : *list) {
          if (!e.is_object()) continue;
          for (const char* k : {"filed", "end"})
            if (auto it = e.find(k); it != e.end() && it->is_string()) points.push_back(it->get<std::string>());
        }
      }
  }
  std::sort(points.begin(), points.end());
  points.erase(std::unique(points.begin(), points.end()), points.end());
  return points;
}

std::shared_ptr<FundamentalsMemo> memo_for(const Document& doc) {
  {
    std::lock_guard l(memo_lock);
    for (auto& [p, m] : memos)
      if (p == doc.get() && m->doc.lock() == doc) return m;
  }
  auto m = std::make_shared<FundamentalsMemo>();
  m->doc = doc;
  m->points = change_points(*doc);
  std::lock_guard l(memo_lock);
  std::erase_if(memos, [&](auto& e) { return e.first == doc.get() || e.second->doc.expired(); });
  memos.emplace_back(doc.get(), m);
  if (memos.size() > MEMO_DOCS) memos.erase(memos.begin());
  return m;
}

}  // namespace

std::shared_ptr<const Json> _fundamentals_for(const Document& doc, Day date) {
  std::shared_ptr<FundamentalsMemo> memo;
  try {
    memo = memo_for(doc);
  } catch (const std::exception&) {
    // A malformed document: computed directly, so its error reaches the caller as it would.
    return std::make_shared<const Json>(fundamentals_asof(*doc, date));
  }
  const std::string when = series::format_day(date);
  const std::size_t boundary =
      static_cast<std::size_t>(std::lower_bound(memo->points.begin(), memo->points.end(), when) - memo->points.begin());
  {
    std::lock_guard l(memo_lock);
    if (auto it = memo->answers.find(boundary); it != memo->answers.end()) return it->second;
  }
  auto answer = std::make_shared<const Json>(fundamentals_asof(*doc, date));
  std::lock_guard l(memo_lock);
  memo->answers.emplace(boundary, answer);
  return answer;
}

double _split_factor(std::span<const Split> splits, std::string_view filed) {
  double factor = 1.0;
  for (const auto& [day, ratio] : splits)
    if (std::string_view(day) > filed && ratio > 0) factor *= ratio;
  return factor;
}

Json eps_ttm_series(const Json& doc, std::span<const Split> splits) {
  auto empty_result = [] {
    return Json{{"series", Json::array()}, {"currency", nullptr}, {"basis", nullptr}, {"foreign", false}};
  };
  const Json* facts = nullptr;
  if (doc.is_object())
    if (auto it = doc.find("facts"); it != doc.end() && it->is_object()) facts = &*it;
  if (!facts) return empty_result();

  auto units_of = [&](std::string_view taxonomy, std::string_view tag) -> const Json* {
    const Json* p = facts;
    for (std::string_view k : {taxonomy, tag, std::string_view("units")}) {
      if (!p->is_object()) return nullptr;
      auto it = p->find(k);
      if (it == p->end() || it->is_null()) return nullptr;
      p = &*it;
    }
    return p->is_object() ? p : nullptr;
  };
  auto adjust = [&](std::vector<FactRow> rows) {
    for (FactRow& r : rows) r.val /= _split_factor(splits, r.filed);
    return rows;
  };

  for (const EpsTag& row : _EPS_TAGS) {
    const Json* units = units_of(row.taxonomy, row.tag);
    if (!units) continue;
    std::optional<std::pair<std::size_t, std::string_view>> best;
    for (const auto& [name, list] : units->items()) {
      if (name.size() < 7 || name.compare(name.size() - 7, 7, "/shares") != 0) continue;
      if (!list.is_array() || list.empty()) continue;
      const std::pair<std::size_t, std::string_view> cand{list.size(), name};
      if (!best || cand > *best) best = cand;
    }
    if (!best) continue;
    const std::string unit(best->second);
    const Json& entries = (*units)[unit];

    std::vector<std::string_view> filed_days;
    for (const Json& e : entries) {
      if (!e.is_object()) throw std::invalid_argument("a fact entry is not an object");
      const std::string_view f = text_of(e, "filed");
      if (!f.empty()) filed_days.push_back(f);
    }
    std::sort(filed_days.begin(), filed_days.end());
    filed_days.erase(std::unique(filed_days.begin(), filed_days.end()), filed_days.end());

    const std::vector<std::string_view> tags{row.tag};
    const std::vector<std::string_view> taxonomies{row.taxonomy};
    const std::vector<FactRow> everything = adjust(_eligible(doc, tags, "9999-12-31", unit, taxonomies));

    Json points = Json::array();
    double last_eps = 0.0;
    std::string last_end;
    for (std::string_view filed : filed_days) {
      const Day filed_day = must_day(filed);
      const std::string when = series::format_day(filed_day + std::chrono::days{1});
      std::vector<FactRow> rows = adjust(_eligible(doc, tags, when, unit, taxonomies));
      auto got = _ttm(rows);
      const std::string cutoff = series::format_day(filed_day - std::chrono::days{_LATE_FACT_DAYS});
      std::unordered_set<std::string> have;
      for (const FactRow& r : rows) have.insert(key_of(r.start, r.end));
      std::vector<FactRow> widened = rows;
      bool late = false;
      for (const FactRow& r : everything) {
        if (r.end < cutoff && !have.count(key_of(r.start, r.end))) {
          widened.push_back(r);
          late = true;
        }
      }
      if (late) {
        auto wider = _ttm(widened);
        if (wider && (!got || wider->second > got->second)) got = std::move(wider);
      }
      if (!got) continue;
      const auto& [value, end] = *got;
      if (!points.empty()) {
        if (last_end == end && std::fabs(value - last_eps) <= 0.005 * std::fabs(last_eps) + 1e-6) continue;
        if (end < last_end) continue;
      }
      last_eps = compat::numbers::round(value, 4);
      last_end = end;
      points.push_back(Json{{"date", std::string(filed)}, {"eps", last_eps}, {"periodEnd", end}});
    }
    if (points.empty()) continue;

    bool foreign = row.taxonomy == "ifrs-full";
    for (const Json& e : entries) {
      const std::string_view form = text_of(e, "form");
      if (form.substr(0, 4) == "20-F" || form.substr(0, 4) == "40-F") foreign = true;
    }
    return Json{{"series", std::move(points)},
                {"currency", unit.substr(0, unit.find('/'))},
                {"basis", std::string(row.basis)},
                {"foreign", foreign}};
  }
  return empty_result();
}

}  // namespace app::historical_data
