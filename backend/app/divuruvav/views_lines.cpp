// The value history split into lines: by holding, and by asset type, sector and category.
#include <algorithm>
#include <cmath>
#include <map>

#include "app/compat/hashing.hpp"
#include "app/compat/text.hpp"
#include "app/divuruvav/views.hpp"
#include "app/series/calendar.hpp"

namespace app::divuruvav::views {

namespace {

using Line = std::vector<double>;

void add_into(Line& into, const SharedDaySeries& s) {
  if (!s) return;
  for (std::size_t i = 0; i < into.size() && i < s->size(); ++i)
    if (!series::is_missing((*s)[i])) into[i] += (*s)[i];
}

// Labels to lines in the order the labels were first met.
struct Groups {
  std::vector<std::string> labels;
  std::vector<Line> lines;
  std::map<std::string, std::size_t> at;
  Line& of(const std::string& label, std::size_t n) {
    auto [it, fresh] = at.try_emplace(label, labels.size());
    if (fresh) {
      labels.push_back(label);
      lines.emplace_back(n, 0.0);
    }
    return lines[it->second];
  }
  // Positions ordered by last-day value, largest first; ties keep first-met order.
  std::vector<std::size_t> ranked() const {
    std::vector<std::size_t> order(labels.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      const double la = lines[a].empty() ? 0.0 : lines[a].back(), lb = lines[b].empty() ? 0.0 : lines[b].back();
      return -la < -lb;
    });
    return order;
  }
};

Json rows_of(const Calendar* idx, const std::vector<std::pair<std::string, const Line*>>& lines) {
  Json rows = Json::array();
  if (!idx) return rows;
  for (std::size_t i = 0; i < idx->size(); ++i) {
    Json row = Json::object();
    row["date"] = series::format_day(idx->day_at(i));
    for (const auto& [id, line] : lines) row[id] = rnum((*line)[i], 2);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

std::string category_line_id(const std::string& label) {
  return "c" + compat::hashing::sha1_hex(compat::text::casefold(label)).substr(0, 10);
}

Json history_by_asset(const Published& s, int top) {
  const std::size_t n = s.index ? s.index->size() : 0;
  Groups g;
  std::vector<std::string> names;
  for (const auto& [k, c] : s.components) {
    const bool fresh = !g.at.count(k.second);
    Line& line = g.of(k.second, n);
    if (fresh) names.push_back(c->name);
    add_into(line, c->value_eur);
    if (!c->estimated) names[g.at[k.second]] = c->name;
  }
  std::vector<std::size_t> chosen;
  for (std::size_t i : g.ranked()) {
    if (static_cast<int>(chosen.size()) >= top) break;
    if (n && g.lines[i].back() > 0.5) chosen.push_back(i);
  }
  std::vector<bool> is_chosen(g.labels.size(), false);
  for (std::size_t i : chosen) is_chosen[i] = true;
  Line other(n, 0.0);
  for (std::size_t i = 0; i < g.labels.size(); ++i)
    if (!is_chosen[i])
      for (std::size_t d = 0; d < n; ++d) other[d] += g.lines[i][d];
  Line cash(n, 0.0);
  add_into(cash, s.cash_eur);

  Json assets = Json::array();
  std::vector<std::pair<std::string, const Line*>> lines;
  for (std::size_t j = 0; j < chosen.size(); ++j) {
    const std::string id = "a" + std::to_string(j);
    Json a = Json::object();
    a["id"] = id;
    a["key"] = g.labels[chosen[j]];
    a["name"] = _pretty(names[chosen[j]]);
    assets.push_back(std::move(a));
    lines.emplace_back(id, &g.lines[chosen[j]]);
  }
  lines.emplace_back("other", &other);
  lines.emplace_back("cash", &cash);
  Json out = Json::object();
  out["assets"] = std::move(assets);
  out["series"] = rows_of(s.index ? &*s.index : nullptr, lines);
  return out;
}

Json history_by_asset(Engine& e, int top) {
  e.ensure_built();
  return history_by_asset(*e.state(), top);
}

Json history_by_class(const Published& s, const Classifier& classify, const std::map<std::string, std::string>& categories) {
  const std::size_t n = s.index ? s.index->size() : 0;
  Groups types, sectors, cats;
  std::map<std::string, std::pair<std::string, std::string>> classes;
  for (const auto& [k, c] : s.components) {
    auto it = classes.find(k.second);
    if (it == classes.end()) it = classes.emplace(k.second, classify(k.second, _pretty(c->name), c->estimated)).first;
    const auto& [type, sector] = it->second;
    auto cat = categories.find(k.second);
    const std::string category = cat == categories.end() || cat->second.empty() ? "Other" : cat->second;
    add_into(types.of(type, n), c->value_eur);
    add_into(sectors.of(sector, n), c->value_eur);
    add_into(cats.of(category, n), c->value_eur);
  }
  add_into(types.of("Cash", n), s.cash_eur);
  bool cash_matters = false;
  if (s.cash_eur)
    for (double v : s.cash_eur->values()) cash_matters = cash_matters || std::fabs(v) > 0.005;
  if (cash_matters) add_into(cats.of("Cash", n), s.cash_eur);

  std::vector<std::pair<std::string, const Line*>> lines;
  auto pack = [&](const Groups& g, const char* prefix) {
    Json entries = Json::array();
    std::size_t j = 0;
    for (std::size_t i : g.ranked()) {
      const std::string id = prefix ? prefix + std::to_string(j++) : category_line_id(g.labels[i]);
      entries.push_back(Json{{"id", id}, {"label", g.labels[i]}});
      lines.emplace_back(id, &g.lines[i]);
    }
    return entries;
  };
  Json out = Json::object();
  out["types"] = pack(types, "t");
  out["sectors"] = pack(sectors, "s");
  out["categories"] = pack(cats, nullptr);
  out["series"] = rows_of(s.index ? &*s.index : nullptr, lines);
  return out;
}

Json history_by_class(Engine& e, const Classifier& classify, const std::map<std::string, std::string>& categories) {
  e.ensure_built();
  return history_by_class(*e.state(), classify, categories);
}

}  // namespace app::divuruvav::views
