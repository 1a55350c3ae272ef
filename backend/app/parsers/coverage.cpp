#include "app/parsers/coverage.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "app/compat/dates.hpp"
#include "app/compat/numbers.hpp"
#include "app/compat/text.hpp"
#include "app/parsers/row_flags.hpp"

namespace app::parsers {

namespace {

using nlohmann::ordered_json;
using compat::dates::isoformat;

std::string text_field(const ordered_json& m, const char* key) {
  if (!m.is_object()) return {};
  const auto it = m.find(key);
  if (it == m.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

bool is_live(std::string_view kind) {
  return std::find(std::begin(LIVE_SOURCE_KINDS), std::end(LIVE_SOURCE_KINDS), kind) != std::end(LIVE_SOURCE_KINDS);
}

Date previous_day(Date d) { return Date(std::chrono::sys_days(d) - std::chrono::days(1)); }
Date next_day(Date d) { return Date(std::chrono::sys_days(d) + std::chrono::days(1)); }
long days_between(Date from, Date to) {
  return static_cast<long>((std::chrono::sys_days(to) - std::chrono::sys_days(from)).count());
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

bool has_opening(const Transaction& t) { return flag_set(t, "opening"); }

std::vector<const Transaction*> addresses(const std::vector<Transaction>& txs) {
  std::vector<const Transaction*> out;
  out.reserve(txs.size());
  for (const auto& t : txs) out.push_back(&t);
  return out;
}

}  // namespace

Date add_months_first(Date d, int n) {
  const long total = static_cast<long>(static_cast<int>(d.year())) * 12 + (static_cast<unsigned>(d.month()) - 1) + n;
  const long year = total >= 0 ? total / 12 : -((-total + 11) / 12);
  const long month = total - year * 12;
  return Date{std::chrono::year{static_cast<int>(year)}, std::chrono::month{static_cast<unsigned>(month + 1)},
              std::chrono::day{1}};
}

std::vector<std::string> export_windows(Date start, Date end) {
  std::vector<std::string> out;
  Date cur = add_months_first(start, 0);
  const Date last = previous_day(add_months_first(end, 1));
  while (cur <= last && out.size() < MAX_EXPORT_WINDOWS) {
    const Date stop = std::min(last, previous_day(add_months_first(cur, EXPORT_WINDOW_MONTHS)));
    out.push_back(isoformat(cur) + " → " + isoformat(stop));
    cur = add_months_first(cur, EXPORT_WINDOW_MONTHS);
  }
  return out;
}

std::map<std::string, std::string> broker_tags(const ordered_json& sources, const LiveSourceBroker& broker) {
  std::map<std::string, std::string> tags;
  if (!sources.is_array()) return tags;
  for (const auto& s : sources) {
    const std::string kind = text_field(s, "kind");
    const std::string content = text_field(s, "content");
    if (!is_live(kind) || content.empty()) continue;
    const std::string tag = broker ? broker(kind, content) : std::string();
    if (!tag.empty()) tags[text_field(s, "label")] = tag;
  }
  return tags;
}

std::vector<std::string> window_warning(std::string_view label, const ordered_json& window,
                                        const std::vector<Transaction>& txs) {
  return window_warning(label, window, addresses(txs));
}

std::vector<std::string> window_warning(std::string_view label, const ordered_json& window, Rows txs) {
  const std::string start = text_field(window, "from");
  const std::string end = text_field(window, "to");
  if (start.empty() || end.empty()) return {};
  long days = 0;
  if (window.is_object())
    if (auto it = window.find("days"); it != window.end()) {
      if (it->is_number()) days = static_cast<long>(it->get<double>());
      if (it->is_string()) days = static_cast<long>(compat::numbers::parse_int(it->get<std::string>()).value_or(0));
    }
  std::optional<Date> earliest_day;
  for (const Transaction* t : txs)
    if (t->source != label && (!earliest_day || t->date < *earliest_day)) earliest_day = t->date;
  const std::string earliest = earliest_day ? isoformat(*earliest_day) : "";
  const bool starts_late = !earliest.empty() && earliest < start;
  if (days > IMPORT_WINDOW_WARN_DAYS && !starts_late) return {};
  const std::string hint = compat::text::strip(text_field(window, "hint"));
  std::string w = std::string(label) + ": this export was made over " + start + " – " + end;
  if (days != 0) w += " (" + std::to_string(days) + " days)";
  w += ", and nothing outside that window is in the file — including the deposits and withdrawals returns are "
       "measured from.";
  if (starts_late) w += " Your other accounts already reach back to " + earliest + ".";
  if (!hint.empty()) w += " " + hint;
  return {w};
}

std::vector<std::string> coverage_warnings(const std::vector<Transaction>& txs, const ordered_json& sources,
                                           const LiveSourceBroker& broker) {
  return coverage_warnings(addresses(txs), sources, broker);
}

std::vector<std::string> coverage_warnings(Rows txs, const ordered_json& sources, const LiveSourceBroker& broker) {
  std::set<std::string> known;
  if (sources.is_array())
    for (const auto& s : sources) known.insert(text_field(s, "label"));
  const auto tags = broker_tags(sources, broker);
  if (tags.empty()) return {};
  std::set<std::string> live;
  for (const auto& [label, tag] : tags) live.insert(label);

  using Key = std::pair<std::string, std::string>;  // (tag, source)
  std::map<Key, Date> first;
  std::map<Key, std::set<std::string>> holdings;
  std::vector<const Transaction*> real;
  for (const Transaction* t : txs) {
    if (!known.contains(t->source) || is_correction(*t)) continue;
    real.push_back(t);
    const auto tagged = tags.find(t->source);
    const std::string& tag = tagged != tags.end() ? tagged->second : t->broker;
    if (tag.empty()) continue;
    const Key key{tag, t->source};
    if (auto it = first.find(key); it == first.end() || t->date < it->second) first[key] = t->date;
    if (!t->instrument_key.empty()) holdings[key].insert(t->instrument_key);
  }

  std::vector<std::string> out;
  std::set<std::string> brokers;
  for (const auto& [key, day] : first) brokers.insert(key.first);
  for (const auto& b : brokers) {
    std::vector<std::string> conns;
    std::vector<std::string> ups;
    for (const auto& [key, day] : first) {
      if (key.first != b) continue;
      (live.contains(key.second) ? conns : ups).push_back(key.second);
    }
    if (conns.empty() || ups.empty()) continue;  // both come out of the map in ascending order
    Date opened = first.at({b, conns.front()});
    for (const auto& c : conns) opened = std::min(opened, first.at({b, c}));
    const std::string proof = join(conns, ", ");
    const std::set<std::string> conn_set(conns.begin(), conns.end());

    for (const auto& lbl : ups) {
      const Date starts = first.at({b, lbl});
      const long gap = days_between(opened, starts);
      if (gap < COVERAGE_GAP_DAYS) continue;
      std::size_t missing = 0;
      for (const auto* t : real)
        if (conn_set.contains(t->source) && t->date < starts) ++missing;
      const std::string ranges = join(export_windows(opened, previous_day(starts)), "; ");
      out.push_back(lbl + ": the export starts " + isoformat(starts) + " but " + proof +
                    " shows this account already moving on " + isoformat(opened) + " — " + std::to_string(missing) +
                    " transactions in the " + std::to_string(gap / 30) +
                    " months before the file begins. Everything earlier is reconstructed from today's balances "
                    "instead of read, so those positions carry an assumed cost and an assumed acquisition date. "
                    "Export the missing history and upload it as " +
                    ranges + " — separate files because a statement export answers at most " +
                    std::to_string(EXPORT_WINDOW_MONTHS) + " months at a time.");
    }

    std::set<std::string> covered;
    for (const auto& lbl : ups)
      if (auto it = holdings.find({b, lbl}); it != holdings.end()) covered.insert(it->second.begin(), it->second.end());
    for (const auto& c : conns) {
      std::set<std::string> unseen;
      for (const Transaction* t : txs) {
        if (t->source != c || !has_opening(*t) || !t->instrument_key.starts_with("XC:") ||
            covered.contains(t->instrument_key))
          continue;
        unseen.insert(t->name.empty() ? t->instrument_key : t->name);
      }
      if (unseen.empty()) continue;
      std::vector<std::string> named(unseen.begin(), unseen.end());
      std::string list = join(std::vector<std::string>(named.begin(),
                                                       named.begin() + std::min(named.size(), MAX_UNREPORTED_NAMED)),
                              ", ");
      if (named.size() > MAX_UNREPORTED_NAMED)
        list += " and " + std::to_string(named.size() - MAX_UNREPORTED_NAMED) + " more";
      out.push_back(c + ": " + list + " — reported by the connection, never mentioned by " + join(ups, ", ") +
                    ". Earn, staking and locked balances live outside the spot account a statement export covers, "
                    "so if that is where these are, no re-export will add them and the connection is the only "
                    "source that reports them at all.");
    }
  }
  return out;
}

ordered_json source_coverage(const std::vector<Transaction>& txs, const ordered_json& sources,
                             const CoverageFloor& floor) {
  return source_coverage(addresses(txs), sources, floor);
}

ordered_json source_coverage(Rows txs, const ordered_json& sources, const CoverageFloor& floor) {
  std::map<std::string, std::string> kinds;
  if (sources.is_array())
    for (const auto& s : sources) kinds[text_field(s, "label")] = text_field(s, "kind");
  std::map<std::string, std::vector<const Transaction*>> rows;
  for (const Transaction* t : txs)
    if (kinds.contains(t->source) && !is_correction(*t)) rows[t->source].push_back(t);
  auto out = ordered_json::array();
  std::set<std::string> written;
  if (!sources.is_array()) return out;
  for (const auto& s : sources) {
    const std::string label = text_field(s, "label");
    const auto it = rows.find(label);
    if (it == rows.end() || it->second.empty() || written.contains(label)) continue;
    written.insert(label);
    Date first_row = it->second.front()->date;
    for (const auto* t : it->second) first_row = std::min(first_row, t->date);
    const std::optional<Date> f = floor ? floor(it->second) : std::nullopt;
    const std::string& kind = kinds[label];
    out.push_back({{"label", label},
                   {"kind", kind},
                   {"live", is_live(kind)},
                   {"firstRow", isoformat(first_row)},
                   {"floor", f ? ordered_json(isoformat(*f)) : ordered_json()},
                   {"firstTrade", f ? ordered_json(isoformat(next_day(*f))) : ordered_json()}});
  }
  return out;
}

}  // namespace app::parsers
