#include "app/portfolio/trade_log_query.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include "app/compat/dates.hpp"
#include "app/compat/json.hpp"
#include "app/compat/numbers.hpp"
#include "app/compat/regex.hpp"
#include "app/compat/text.hpp"

namespace app::trade_log_query {

namespace {

std::string text_form(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  if (v.is_number_float()) return compat::numbers::repr(v.get<double>());
  if (v.is_null()) return "None";
  return compat::json::dumps(v);
}

const Json* member(const Json& row, std::string_view key) {
  if (!row.is_object()) return nullptr;
  auto it = row.find(key);
  return it == row.end() ? nullptr : &*it;
}

// A row's value as text, "" when missing, none, empty, zero or false.
std::string value_text(const Json& row, std::string_view key) {
  const Json* v = member(row, key);
  return v && compat::text::truthy(*v) ? text_form(*v) : std::string();
}

bool ends_with_usd(const std::string& symbol) { return compat::text::upper(symbol).ends_with("-USD"); }

std::vector<Json> default_sort_items(std::vector<Json> items, const std::string& order) {
  const std::string dir = compat::text::lower(order.empty() ? "desc" : order);
  const bool asc = dir == "asc";
  std::vector<Json> present, missing;
  for (auto& it : items) {
    const Json* v = member(it, "v");
    (v && !v->is_null() ? present : missing).push_back(std::move(it));
  }
  const bool numeric = std::all_of(present.begin(), present.end(), [](const Json& it) {
    const Json& v = it.at("v");
    return v.is_number() && !v.is_boolean();
  });
  if (numeric) {
    std::stable_sort(present.begin(), present.end(), [&](const Json& a, const Json& b) {
      const double x = a.at("v").get<double>(), y = b.at("v").get<double>();
      return asc ? x < y : y < x;
    });
  } else {
    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(present.size());
    for (std::size_t i = 0; i < present.size(); ++i) keys.emplace_back(compat::text::lower(text_form(present[i].at("v"))), i);
    std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
      return asc ? a.first < b.first : b.first < a.first;
    });
    std::vector<Json> sorted;
    sorted.reserve(present.size());
    for (auto& [k, i] : keys) sorted.push_back(std::move(present[i]));
    present = std::move(sorted);
  }
  for (auto& m : missing) present.push_back(std::move(m));
  return present;
}

Neighbours defaults() {
  Neighbours n;
  n.cached_metrics = [](const std::string&) { return Json::object(); };
  n.asset_type_bare = [](const std::string& symbol) {
    return ends_with_usd(symbol) ? std::string(CRYPTO) : std::string("Individual stocks");
  };
  n.asset_type_of = [](const std::string& symbol, const Json& metrics) {
    const Json* qt = member(metrics, "quoteType");
    const std::string quote = qt && qt->is_string() ? compat::text::upper(qt->get<std::string>()) : std::string();
    if (quote == "CRYPTOCURRENCY" || ends_with_usd(symbol)) return std::string(CRYPTO);
    if (quote == "ETF") return std::string("ETF funds");
    return std::string("Individual stocks");
  };
  n.sort_items = &default_sort_items;
  return n;
}

std::mutex neighbours_mu;
Neighbours& installed() {
  static Neighbours n = defaults();
  return n;
}

Neighbours neighbours() {
  std::lock_guard lock(neighbours_mu);
  return installed();
}

const compat::regex::Regex& term_split() {
  static const compat::regex::Regex re(R"([\s,;:]+)");
  return re;
}

// The day of an ISO week date; nullopt for a week the year lacks or a day outside years 1 to 9999.
std::optional<std::chrono::year_month_day> week_date(int year, int week, int weekday) {
  using namespace std::chrono;
  if (week < 1 || week > 53 || weekday < 1 || weekday > 7) return std::nullopt;
  const sys_days jan4 = sys_days(std::chrono::year(year) / January / 4);
  const sys_days week1 = jan4 - days(std::chrono::weekday(jan4).iso_encoding() - 1);
  if (week == 53) {
    // A year has a week 53 when its 28 December falls in it.
    const sys_days dec28 = sys_days(std::chrono::year(year) / December / 28);
    if ((dec28 - week1).count() / 7 + 1 < 53) return std::nullopt;
  }
  const sys_days day = week1 + days(7 * (week - 1) + (weekday - 1));
  const year_month_day ymd(day);
  if (int(ymd.year()) < 1 || int(ymd.year()) > 9999) return std::nullopt;
  return ymd;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

void set_neighbours(Neighbours n) {
  Neighbours d = defaults();
  if (!n.cached_metrics) n.cached_metrics = d.cached_metrics;
  if (!n.asset_type_of) n.asset_type_of = d.asset_type_of;
  if (!n.asset_type_bare) n.asset_type_bare = d.asset_type_bare;
  if (!n.sort_items) n.sort_items = d.sort_items;
  std::lock_guard lock(neighbours_mu);
  installed() = std::move(n);
}

std::vector<std::string> query_terms(const std::optional<std::string>& text) {
  const std::string whole = text.value_or("");
  const std::string_view s = compat::text::strip_view(whole);
  if (s.empty() || s.starts_with('"') || s.starts_with("\u201C")) return {};
  std::vector<std::string> out;
  for (auto& piece : term_split().split(compat::text::lower(s)))
    if (!piece.empty()) out.push_back(std::move(piece));
  return out;
}

std::set<std::string> _csv(const std::optional<Json>& values) {
  std::set<std::string> out;
  if (!values || values->is_null()) return out;
  std::vector<std::string> items;
  if (values->is_string()) {
    const std::string& s = values->get_ref<const std::string&>();
    std::size_t start = 0;
    for (;;) {
      const auto comma = s.find(',', start);
      items.push_back(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  } else if (values->is_array()) {
    for (const auto& v : *values) items.push_back(text_form(v));
  } else {
    items.push_back(text_form(*values));
  }
  for (auto& item : items) {
    std::string t = compat::text::strip(item);
    if (!t.empty()) out.insert(std::move(t));
  }
  return out;
}

std::string row_type(const Json& row) {
  const std::string symbol = value_text(row, "symbol");
  if (symbol.empty()) return std::string(OTHER_ASSETS);
  const Neighbours n = neighbours();
  const Json metrics = n.cached_metrics(symbol);
  if (metrics.is_null() || (metrics.is_object() && metrics.empty())) {
    return n.asset_type_bare(symbol) == CRYPTO ? std::string(CRYPTO) : std::string(UNKNOWN);
  }
  return n.asset_type_of(symbol, metrics);
}

TypeOf _typer(const TypeOf& type_of) {
  const TypeOf base = type_of ? type_of : TypeOf(&row_type);
  auto memo = std::make_shared<std::map<std::string, std::string>>();
  return [base, memo](const Json& row) {
    std::string key = value_text(row, "key");
    if (key.empty()) key = value_text(row, "symbol");
    if (key.empty()) key = value_text(row, "name");
    auto it = memo->find(key);
    if (it == memo->end()) it = memo->emplace(key, base(row)).first;
    return it->second;
  };
}

Log filter_rows(const Log* log, const Filters& f, const TypeOf& type_of) {
  Log out;
  const auto rows = filter_refs(log, f, type_of);
  out.reserve(rows.size());
  for (const Json* r : rows) out.push_back(*r);
  return out;
}

Refs filter_refs(const Log* log, const Filters& f, const TypeOf& type_of) {
  std::vector<const Json*> rows;
  if (log)
    for (const auto& r : *log) rows.push_back(&r);
  auto keep_if = [&](auto&& pred) {
    std::vector<const Json*> kept;
    for (const Json* r : rows)
      if (pred(*r)) kept.push_back(r);
    rows = std::move(kept);
  };
  auto date_text = [](const Json& r) {
    const Json* d = member(r, "date");
    return d && !d->is_null() ? text_form(*d) : std::string();
  };
  // Every filter keeps a subset in log order, so the order they run in changes nothing but the
  // time: the holding filters, which keep the fewest rows, run first.
  if (f.symbols && !f.symbols->is_null()) {
    std::set<std::string> want;
    for (const auto& s : _csv(f.symbols)) want.insert(compat::text::upper(s));
    keep_if([&](const Json& r) {
      std::string s = value_text(r, "symbol");
      if (s.empty()) s = value_text(r, "key");
      return want.count(compat::text::upper(s)) > 0;
    });
  } else if (auto terms = query_terms(f.q); !terms.empty()) {
    keep_if([&](const Json& r) {
      const std::string hay = compat::text::lower(value_text(r, "name") + " " + value_text(r, "symbol"));
      return std::any_of(terms.begin(), terms.end(), [&](const std::string& t) { return hay.find(t) != std::string::npos; });
    });
  }
  if (f.date_from && !f.date_from->empty()) keep_if([&](const Json& r) { return date_text(r) >= *f.date_from; });
  if (f.date_to && !f.date_to->empty()) keep_if([&](const Json& r) { return date_text(r) <= *f.date_to; });
  if (auto want = _csv(f.sides); !want.empty())
    keep_if([&](const Json& r) { return want.count(value_text(r, "side")) > 0; });
  if (auto want = _csv(f.accounts); !want.empty())
    keep_if([&](const Json& r) { return want.count(value_text(r, "account")) > 0; });
  if (auto want = _csv(f.types); !want.empty()) {
    const TypeOf typed = _typer(type_of);
    keep_if([&](const Json& r) { return want.count(typed(r)) > 0; });
  }
  return rows;
}

Log sort_rows(const Log& rows, std::string_view sort, bool desc, const AccountName& account_name) {
  Refs refs;
  refs.reserve(rows.size());
  for (const auto& r : rows) refs.push_back(&r);
  Log out;
  out.reserve(rows.size());
  for (const Json* r : sort_refs(std::move(refs), sort, desc, account_name)) out.push_back(*r);
  return out;
}

Refs sort_refs(Refs rows, std::string_view sort, bool desc, const AccountName& account_name) {
  const bool known = std::find(SORT_KEYS.begin(), SORT_KEYS.end(), sort) != SORT_KEYS.end();
  const std::string_view key = known ? sort : std::string_view("date");
  if (key == "date") {
    if (!desc) std::reverse(rows.begin(), rows.end());
    return rows;
  }
  static const std::map<std::string_view, std::string_view> FIELD{
      {"side", "side"}, {"price", "price"}, {"change", "changePct"}, {"qty", "qty"}, {"amount", "amount"}, {"fee", "fee"}};
  std::vector<Json> items;
  items.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Json& r = *rows[i];
    Json v;
    if (key == "asset") {
      std::string s = value_text(r, "symbol");
      if (s.empty()) s = value_text(r, "name");
      v = compat::text::lower(s);
    } else if (key == "account") {
      const std::string label = value_text(r, "account");
      std::string shown = label;
      if (account_name)
        if (auto name = account_name(label); name && !name->empty()) shown = *name;
      v = compat::text::lower(shown);
    } else {
      const Json* m = member(r, FIELD.at(key));
      if (m) v = *m;
    }
    Json item = Json::object();
    item["v"] = std::move(v);
    item["i"] = i;
    items.push_back(std::move(item));
  }
  const auto sorted = neighbours().sort_items(std::move(items), desc ? "desc" : "asc");
  Refs out;
  out.reserve(rows.size());
  for (const auto& it : sorted) out.push_back(rows[it.at("i").get<std::size_t>()]);
  return out;
}

Log query(const Log* log, std::string_view sort, bool desc, const AccountName& account_name, const TypeOf& type_of,
          const Filters& filters) {
  Log out;
  for (const Json* r : select(log, sort, desc, account_name, type_of, filters)) out.push_back(*r);
  return out;
}

Refs select(const Log* log, std::string_view sort, bool desc, const AccountName& account_name, const TypeOf& type_of,
            const Filters& filters) {
  return sort_refs(filter_refs(log, filters, type_of), sort, desc, account_name);
}

Json facet_parts(const Log* log) {
  std::set<std::string> accounts;
  std::map<std::string, std::string> assets;
  std::set<std::string> keys;
  Json typed = Json::array();
  if (log) {
    for (std::size_t i = 0; i < log->size(); ++i) {
      const Json& r = (*log)[i];
      // The trade type is the same for every row of one holding key: the first row stands for it.
      std::string key = value_text(r, "key");
      if (key.empty()) key = value_text(r, "symbol");
      if (key.empty()) key = value_text(r, "name");
      if (keys.insert(std::move(key)).second) typed.push_back(i);
      if (auto a = value_text(r, "account"); !a.empty()) accounts.insert(a);
      if (auto s = value_text(r, "symbol"); !s.empty() && !assets.count(s)) {
        std::string n = value_text(r, "name");
        assets.emplace(s, n.empty() ? s : n);
      }
    }
  }
  Json out = Json::object();
  out["accounts"] = Json(std::vector<std::string>(accounts.begin(), accounts.end()));
  Json list = Json::array();
  for (const auto& [s, n] : assets) list.push_back(Json{{"s", s}, {"n", n}});
  out["assets"] = std::move(list);
  out["typed"] = std::move(typed);
  return out;
}

Json facets(const Log* log, const TypeOf& type_of) {
  return facets_from(log, facet_parts(log), type_of);
}

Json facets_from(const Log* log, const Json& parts, const TypeOf& type_of) {
  std::set<std::string> types;
  if (log) {
    const TypeOf typed = _typer(type_of);
    for (const auto& i : parts.at("typed")) types.insert(typed(log->at(i.get<std::size_t>())));
  }
  Json out = Json::object();
  out["types"] = Json(std::vector<std::string>(types.begin(), types.end()));
  out["accounts"] = parts.at("accounts");
  out["assets"] = parts.at("assets");
  return out;
}

std::optional<std::string> parse_day(const std::optional<std::string>& value, std::string_view name) {
  if (!value || value->empty()) return std::nullopt;
  const std::string& v = *value;
  const InvalidDay refused(std::string(name) + " must be a YYYY-MM-DD date");
  if (compat::text::length(v) != 10 || v.size() != 10) throw refused;
  if (v[4] == '-' && v[5] == 'W' && v[8] == '-') {
    if (!all_digits(v.substr(0, 4)) || !all_digits(v.substr(6, 2)) || !all_digits(v.substr(9, 1))) throw refused;
    const int year = std::stoi(v.substr(0, 4));
    if (year < 1) throw refused;
    auto d = week_date(year, std::stoi(v.substr(6, 2)), v[9] - '0');
    if (!d) throw refused;
    return compat::dates::isoformat(*d);
  }
  auto d = compat::dates::parse_iso_date(v);
  if (!d) throw refused;
  return compat::dates::isoformat(*d);
}

}  // namespace app::trade_log_query
