// Row tests, implied openings, manual cash growth and the small series helpers of the engine:
// pure functions, shared by the build and the views.
#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/compat/numbers.hpp"
#include "app/divuruvav/engine.hpp"
#include "app/series/align.hpp"
#include "app/series/ops.hpp"

namespace app::divuruvav {

namespace {

bool truthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<std::int64_t>() != 0;
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return false;
}

std::string raw_text_of(const Json& raw, const char* key) {
  if (!raw.is_object()) return {};
  auto it = raw.find(key);
  if (it == raw.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

constexpr std::array<std::string_view, 5> ST_CASH_MOVES{"INTERNAL_CASH_TRANSFER_OUT", "CONTRIBUTION",
                                                         "INTERNAL_CASH_TRANSFER_IN", "TRANSFER", "WITHDRAWAL"};
constexpr std::array<std::string_view, 9> NAME_SUFFIXES{"INC", "SE", "PLC", "AG", "NV", "CORP", "LTD", "SA", "CO"};

}  // namespace

bool raw_true(const Json& raw, const char* key) {
  if (!raw.is_object()) return false;
  auto it = raw.find(key);
  return it != raw.end() && truthy(*it);
}

// ---- Sources and warnings --------------------------------------------------------------------------

Source Source::from_json(const Json& m) {
  Source s;
  if (m.contains("id") && m["id"].is_number_integer()) s.id = m["id"].get<std::int64_t>();
  if (m.contains("label") && m["label"].is_string()) s.label = m["label"].get<std::string>();
  if (m.contains("kind") && m["kind"].is_string()) s.kind = m["kind"].get<std::string>();
  if (m.contains("content") && m["content"].is_string()) s.content = m["content"].get<std::string>();
  if (m.contains("options")) s.options = m["options"];
  if (m.contains("enabled") && m["enabled"].is_boolean()) s.enabled = m["enabled"].get<bool>();
  // A stored or imported map never names a file to read: only the built-in defaults do.
  return s;
}

Json Source::to_json() const {
  Json m = Json::object();
  if (id) m["id"] = *id;
  m["label"] = label;
  m["kind"] = kind;
  if (content) m["content"] = *content;
  m["options"] = options;
  m["enabled"] = enabled;
  return m;
}

Source Source::builtin_file(std::string label, std::string kind, std::string path) {
  Source s;
  s.label = std::move(label);
  s.kind = std::move(kind);
  s.path_ = std::move(path);
  return s;
}

bool WarningList::add_unique(const std::string& text) {
  std::lock_guard g(m_);
  if (std::find(texts_.begin(), texts_.end(), text) != texts_.end()) return false;
  texts_.push_back(text);
  return true;
}

void WarningList::add(const std::string& text) {
  std::lock_guard g(m_);
  texts_.push_back(text);
}

std::vector<std::string> WarningList::texts() const {
  std::lock_guard g(m_);
  return texts_;
}

void WarningList::remove_prefix(const std::string& prefix) {
  std::lock_guard g(m_);
  std::erase_if(texts_, [&](const std::string& t) { return t.rfind(prefix, 0) == 0; });
}

const Component* Published::component(const ComponentKey& key) const {
  for (const auto& [k, c] : components)
    if (k == key) return c.get();
  return nullptr;
}

// ---- Row tests -----------------------------------------------------------------------------------------

bool _is_correction(const Transaction& t) {
  return raw_true(t.raw, "synthetic") || raw_true(t.raw, "opening") || raw_true(t.raw, "closing");
}
bool _is_internal_transfer(const Transaction& t) { return raw_true(t.raw, "internalTransfer"); }
bool _is_income(const Transaction& t) { return raw_true(t.raw, "reward"); }
bool _is_in_kind_cost(const Transaction& t) { return raw_true(t.raw, "fee"); }
bool _is_corporate_action(const Transaction& t) { return raw_true(t.raw, "corporateAction"); }

bool _is_split_credit(const Transaction& t, const std::vector<market::SplitEvent>& splits) {
  if (_is_corporate_action(t)) return true;
  return market::near_split(splits, day_of(t), SPLIT_FOLD_DAYS);
}

std::string _cash_flow_kind(const Transaction& t) {
  if (raw_true(t.raw, "fee") || raw_true(t.raw, "reward")) return "";
  if (_is_correction(t)) return "correction";
  std::string st = raw_text_of(t.raw, "stType");
  bool moves = raw_true(t.raw, "transfer") ||
               std::find(ST_CASH_MOVES.begin(), ST_CASH_MOVES.end(), st) != ST_CASH_MOVES.end();
  if (moves) return _is_internal_transfer(t) ? "internal" : "transfer";
  return "";
}

std::map<std::string, std::string> currency_hints(const std::vector<const Transaction*>& rows) {
  std::map<std::string, bool> all_usd;
  for (const Transaction* t : rows) {
    if (t->instrument_key.empty()) continue;
    std::string c = t->currency.value_or("");
    std::transform(c.begin(), c.end(), c.begin(), [](unsigned char ch) { return std::toupper(ch); });
    auto [it, fresh] = all_usd.try_emplace(t->instrument_key, true);
    if (c != "USD") it->second = false;
  }
  std::map<std::string, std::string> out;
  for (const auto& [k, usd] : all_usd) out[k] = usd ? "USD" : "";
  return out;
}

std::string _pretty(const std::string& name) {
  bool has_lower = false, has_upper = false;
  for (unsigned char ch : name) {
    if (std::islower(ch)) has_lower = true;
    if (std::isupper(ch)) has_upper = true;
  }
  if (has_lower || !has_upper) return name;
  std::vector<std::string> words;
  std::string w;
  for (char ch : name) {
    if (std::isspace(static_cast<unsigned char>(ch))) {
      if (!w.empty()) words.push_back(std::move(w)), w.clear();
    } else {
      w += ch;
    }
  }
  if (!w.empty()) words.push_back(std::move(w));
  std::string out;
  for (auto& word : words) {
    bool upper = std::none_of(word.begin(), word.end(), [](unsigned char c) { return std::islower(c); });
    bool keep = word.size() <= 4 && upper &&
                std::find(NAME_SUFFIXES.begin(), NAME_SUFFIXES.end(), word) == NAME_SUFFIXES.end();
    if (!keep) {
      for (std::size_t i = 0; i < word.size(); ++i)
        word[i] = static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(word[i]))
                                           : std::tolower(static_cast<unsigned char>(word[i])));
    }
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

std::tuple<double, double> _flow_totals(const std::vector<Leg>& legs) {
  double total = 0.0, invested = 0.0;
  for (const auto& [d, amount] : legs) {
    total -= amount;
    if (amount > 0) invested += amount;
  }
  return {total, invested};
}

// ---- Implied openings --------------------------------------------------------------------------------

std::vector<std::pair<Day, double>> _daily_runs(const std::vector<std::pair<Day, double>>& pairs) {
  std::map<Day, double> per_day;
  for (const auto& [d, v] : pairs) per_day[d] += v;
  return {per_day.begin(), per_day.end()};
}

Txs _implied_openings(const std::vector<const Transaction*>& txs) {
  // moves: key -> sources in order of first record -> (day, qty) pairs.
  std::map<std::string, std::vector<std::pair<std::string, std::vector<std::pair<Day, double>>>>> moves;
  std::map<std::pair<std::string, std::string>, Day> first;
  std::map<std::string, std::string> name;
  std::map<std::pair<std::string, std::string>, std::string> broker;
  for (const Transaction* t : txs) {
    if (t->kind != "trade" || t->instrument_key.empty() || t->quantity == 0.0 || std::isnan(t->quantity)) continue;
    const std::string& k = t->instrument_key;
    auto& per_src = moves[k];
    auto it = std::find_if(per_src.begin(), per_src.end(), [&](const auto& e) { return e.first == t->source; });
    if (it == per_src.end()) {
      per_src.push_back({t->source, {}});
      it = per_src.end() - 1;
    }
    it->second.push_back({day_of(*t), t->quantity});
    auto pk = std::make_pair(k, t->source);
    auto f = first.find(pk);
    if (f == first.end() || day_of(*t) < f->second) first[pk] = day_of(*t);
    auto n = name.find(k);
    if (n == name.end()) name[k] = t->name.empty() ? k : t->name;
    else if (t->quantity > 0 && !t->name.empty()) n->second = t->name;
    broker.try_emplace(pk, t->broker);
  }
  Txs out;
  for (const auto& [k, per_src] : moves) {
    std::map<std::string, std::map<Day, double>> runs;
    std::set<Day> days;
    for (const auto& [src, pairs] : per_src) {
      for (const auto& [d, v] : _daily_runs(pairs)) {
        runs[src][d] = v;
        days.insert(d);
      }
    }
    std::map<std::string, double> pos;
    for (const auto& [src, _] : per_src) pos[src] = 0.0;
    double low = 0.0;
    std::map<std::string, double> worst;
    std::optional<Day> since;
    for (Day d : days) {
      double total = 0.0;
      for (auto& [src, p] : pos) {
        auto r = runs[src].find(d);
        if (r != runs[src].end()) p += r->second;
        total += p;
      }
      if (!since && total < -SHORT_QTY_TOL) since = d;
      if (total < low) {
        low = total;
        worst = pos;
      }
    }
    if (low >= -SHORT_QTY_TOL) continue;
    double need = -low;
    std::vector<std::pair<double, std::string>> shorts;
    for (const auto& [src, p] : worst)
      if (p < 0) shorts.push_back({p, src});
    std::sort(shorts.begin(), shorts.end());
    for (const auto& [p, src] : shorts) {
      double take = std::min(need, -p);
      need -= take;
      Transaction o;
      o.date = std::chrono::year_month_day{first[{k, src}] - std::chrono::days{1}};
      o.source = src;
      o.broker = broker[{k, src}];
      o.kind = "trade";
      o.instrument_key = k;
      o.name = name[k];
      o.quantity = take;
      o.raw = Json::object();
      o.raw["opening"] = true;
      o.raw["synthetic"] = "opening_balance";
      o.raw["implied"] = true;
      o.raw["dated"] = "first-row";
      o.raw["shortFrom"] = series::format_day(*since);
      out.push_back(std::move(o));
      if (need <= SHORT_QTY_TOL) break;
    }
  }
  return out;
}

std::string cash_currency(const Transaction& t) {
  if (t.raw.is_object())
    if (auto it = t.raw.find("cashCcy"); it != t.raw.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      return it->get<std::string>();
  return t.currency.value_or("");
}

bool moves_account_cash(const Transaction& t, bool connected) {
  if (!t.amount || cash_currency(t).empty()) return false;
  if (is_manual_cash(t)) return false;
  return connected || std::find(_CASH_EXPORTS.begin(), _CASH_EXPORTS.end(), t.broker) != _CASH_EXPORTS.end();
}

Txs _implied_cash_openings(const std::vector<const Transaction*>& txs, const std::set<std::string>& connections) {
  // (account, currency) in order of first movement -> dated amounts.
  std::vector<std::pair<std::pair<std::string, std::string>, std::vector<std::pair<Day, double>>>> groups;
  std::vector<std::string> brokers;  // of each group's first movement
  std::map<std::pair<std::string, std::string>, std::size_t> at;
  for (const Transaction* t : txs) {
    bool cash_kind = t->kind == "cash" || t->kind == "dividend" ||
                     (t->kind == "trade" && !t->instrument_key.empty() &&
                      (t->broker == "revolut" || t->broker == "snaptrade" || raw_true(t->raw, "movesCash")));
    if (!cash_kind || !moves_account_cash(*t, connections.count(t->source) > 0)) continue;
    auto key = std::make_pair(t->source, cash_currency(*t));
    auto [it, fresh] = at.try_emplace(key, groups.size());
    if (fresh) {
      groups.push_back({key, {}});
      brokers.push_back(t->broker);
    }
    groups[it->second].second.push_back({day_of(*t), *t->amount});
  }
  Txs out;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const auto& [key, pairs] = groups[g];
    double bal = 0.0, low = 0.0;
    std::optional<Day> short_from;
    auto runs = _daily_runs(pairs);
    for (const auto& [d, v] : runs) {
      bal += v;
      if (bal < -_CASH_TOL && !short_from) short_from = d;
      low = std::min(low, bal);
    }
    if (low >= -_CASH_TOL) continue;
    Transaction o;
    o.date = std::chrono::year_month_day{runs.front().first - std::chrono::days{1}};
    o.source = key.first;
    // The account's own broker, so the opening moves the same cash series as the rows it covers.
    o.broker = brokers[g];
    o.kind = "cash";
    o.currency = key.second;
    o.amount = -low;
    o.raw = Json::object();
    o.raw["opening"] = true;
    o.raw["synthetic"] = "opening_cash";
    o.raw["implied"] = true;
    o.raw["shortFrom"] = short_from ? Json(series::format_day(*short_from)) : Json(nullptr);
    out.push_back(std::move(o));
  }
  return out;
}

// ---- Manual cash -------------------------------------------------------------------------------------

bool is_manual_cash(const Transaction& t) {
  return (t.broker == "manual" || t.broker == "market") && t.kind == "cash" && raw_true(t.raw, "manual");
}

DaySeries apy_growth(const Calendar& index, Day start, const Json& apy) {
  double y = 0.0;
  if (apy.is_number()) y = apy.get<double>();
  else if (apy.is_string()) y = compat::numbers::parse_float(apy.get<std::string>()).value_or(0.0);
  std::vector<double> v(index.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    long days = (index.day_at(i) - start).count();
    double years = static_cast<double>(std::max(days, 0L)) / 365.25;
    v[i] = std::pow(1.0 + y, years);
  }
  return DaySeries(index.first, std::move(v));
}

DaySeries manual_cash_balance(const Transaction& t, const Calendar& index) {
  Day start = day_of(t);
  double amount = t.amount.value_or(0.0);
  Json apy = t.raw.is_object() && t.raw.contains("apy") ? t.raw["apy"] : Json(nullptr);
  DaySeries g = apy_growth(index, start, apy);
  std::vector<double> v(g.values().begin(), g.values().end());
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = index.day_at(i) < start ? 0.0 : amount * v[i];
  return DaySeries(index.first, std::move(v));
}

// ---- Series helpers ----------------------------------------------------------------------------------

DaySeries align_to_calendar(const SparseSeries& s, const Calendar& idx) {
  std::vector<double> out(idx.size(), series::MISSING);
  auto days = s.days();
  auto vals = s.values();
  std::size_t j = 0;
  double last = series::MISSING;
  for (std::size_t i = 0; i < out.size(); ++i) {
    Day d = idx.day_at(i);
    while (j < days.size() && days[j] <= d) {
      if (!series::is_missing(vals[j])) last = vals[j];
      ++j;
    }
    out[i] = last;
  }
  return DaySeries(idx.first, series::kernels::bfill(out));
}

SparseSeries chain(const SparseSeries& primary, const SparseSeries& older) {
  if (older.empty()) return primary;
  if (primary.empty()) return older;
  Day first = primary.day_at(0);
  double ratio = 1.0;
  for (std::size_t i = 0; i < primary.size(); ++i) {
    auto p = older.position(primary.day_at(i));
    if (p) {
      double o = older[*p];
      if (o != 0.0 && !std::isnan(o)) ratio = primary[i] / o;
      break;
    }
  }
  std::vector<Day> days;
  std::vector<double> vals;
  for (std::size_t i = 0; i < older.size() && older.day_at(i) < first; ++i) {
    days.push_back(older.day_at(i));
    vals.push_back(older[i] * ratio);
  }
  for (std::size_t i = 0; i < primary.size(); ++i) {
    days.push_back(primary.day_at(i));
    vals.push_back(primary[i]);
  }
  return SparseSeries(std::move(days), std::move(vals));
}

}  // namespace app::divuruvav
