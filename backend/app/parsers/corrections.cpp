#include "app/parsers/corrections.hpp"

#include <algorithm>
#include <cmath>

#include "app/compat/dates.hpp"
#include "app/compat/json.hpp"
#include "app/compat/numbers.hpp"
#include "app/compat/text.hpp"

namespace app::parsers {

namespace {

using nlohmann::ordered_json;

constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

const ordered_json* entry(const Transaction& t, std::string_view key) {
  if (!t.raw.is_object()) return nullptr;
  const auto it = t.raw.find(key);
  return it == t.raw.end() ? nullptr : &*it;
}

bool is_set(const ordered_json* v) { return v != nullptr && compat::text::truthy(*v); }

// A value's text form as it reads in a sentence.
std::string text_of(const ordered_json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  if (v.is_number_float()) return compat::numbers::repr(v.get<double>());
  if (v.is_null()) return "None";
  return compat::json::dumps(v);
}

// A numeric entry as a number: 0 when unset; a text is read as a decimal number.
double number_of(const ordered_json* v) {
  if (!is_set(v)) return 0.0;
  if (v->is_number()) return v->get<double>();
  if (v->is_boolean()) return 1.0;
  if (v->is_string()) return compat::numbers::parse_decimal(v->get<std::string>()).value_or(0.0);
  return 0.0;
}

std::string with_commas(std::string fixed) {
  const std::size_t start = fixed.starts_with('-') ? 1 : 0;
  std::size_t end = fixed.find('.');
  if (end == std::string::npos) end = fixed.size();
  for (std::size_t i = end; i > start + 3; i -= 3) fixed.insert(i - 3, 1, ',');
  return fixed;
}

bool all_lower(const std::string& s) {
  return compat::text::lower(s) == s && compat::text::upper(s) != s;
}

std::string capitalize(const std::string& s) {
  const auto cps = compat::text::to_u32(s);
  if (cps.empty()) return s;
  std::string first;
  compat::text::append_utf8(first, cps[0]);
  return compat::text::upper(first) + compat::text::lower(compat::text::to_utf8(std::u32string_view(cps).substr(1)));
}

std::string day_of_value(const ordered_json& v) {
  return v.is_string() ? day_text(v.get_ref<const std::string&>()) : day_text(text_of(v));
}

}  // namespace

std::string reporter(const Transaction& t) {
  const auto* v = entry(t, "brokerage");
  std::string name = is_set(v) ? compat::text::strip(text_of(*v)) : std::string();
  if (name.empty()) return "The connection";
  if (all_lower(name)) name = capitalize(name);
  return name + "'s API";
}

std::string uploads(const Transaction& t) {
  std::vector<std::string> names;
  const auto* v = entry(t, "ledger");
  if (is_set(v) && v->is_array())
    for (const auto& e : *v)
      if (compat::text::truthy(e)) names.push_back(text_of(e));
  if (names.empty()) return {};
  std::string listed = names.front();
  for (std::size_t i = 1; i < names.size(); ++i) listed += (i + 1 == names.size() ? " and " : ", ") + names[i];
  return "your " + listed + " CSV export" + (names.size() > 1 ? "s" : "");
}

std::string qty_text(double v) {
  if (std::fabs(v) < 1000) {
    std::string s = with_commas(compat::numbers::format_fixed(v, 8));
    while (s.ends_with('0')) s.pop_back();
    if (s.ends_with('.')) s.pop_back();
    return s;
  }
  return with_commas(compat::numbers::format_fixed(v, 2));
}

std::string day_text(Date d) {
  return std::to_string(static_cast<unsigned>(d.day())) + " " + MONTHS[static_cast<unsigned>(d.month()) - 1] + " " +
         std::to_string(static_cast<int>(d.year()));
}

std::string day_text(std::string_view text) {
  const auto day = compat::dates::parse_iso_date(compat::text::prefix(text, 10));
  return day ? day_text(*day) : std::string(text);
}

double round_to(double v, int n) { return compat::numbers::round(v, n) + 0.0; }

std::string correction_note(const Transaction& t, bool many) {
  const auto* synthetic = entry(t, "synthetic");
  const std::string syn = is_set(synthetic)             ? text_of(*synthetic)
                          : is_set(entry(t, "closing")) ? "closing_balance"
                                                        : "opening_balance";
  const std::string api = reporter(t);
  const std::string csv = uploads(t);
  const auto* dated = entry(t, "dated");
  const std::string how = dated != nullptr && !dated->is_null() ? text_of(*dated) : "";

  if (syn == "closing_balance") {
    const std::string says = !csv.empty() ? "the API history and " + csv + " together imply" : "its history implies";
    const std::string blind = !csv.empty() ? "a route neither can see" : "a route the API cannot see";
    const std::string when = how == "earliest-consistent"
                                 ? "dated as early as the records allow"
                                 : "dated at the balance snapshot, the only day the import can date it by";
    const std::string head = many ? api + " reports fewer units than " + says
                                  : api + " reports " + qty_text(number_of(entry(t, "reportedUnits"))) +
                                        " units; " + says + " " + qty_text(number_of(entry(t, "impliedByActivities")));
    return head + ". The rest left by " + blind + " — " + when + ".";
  }
  const auto* since = entry(t, "shortFrom");
  const std::string from = is_set(since) ? ", from " + day_of_value(*since) : "";
  const std::string goes = many ? "positions never go" : "position never goes";
  if (syn == "history_shortfall") {
    const std::string these = many ? "these" : "this";
    const std::string who = !csv.empty() ? api + " and " + csv + " together sell more of " + these +
                                               " than they ever buy"
                                         : api + " sells more of " + these + " than it ever buys";
    return who + from + ". Missing units credited so the " + goes + " negative; their cost is unknown.";
  }
  if (syn == "opening_cash") {
    const std::string these = many ? "these accounts" : "it";
    return "Your " + t.source + " CSV export spends more than " + these + " ever shows arriving" + from +
           ". The shortfall is credited before the history starts so the balance never goes negative; where the "
           "money came from is not in the file.";
  }
  const auto* cash = entry(t, "reportedCash");
  if (syn == "opening_balance" && cash != nullptr && !cash->is_null()) {
    if (many)
      return api + "'s reported cash disagrees with the imported activities. The difference is credited before the "
                   "history starts.";
    return api + " reports " + qty_text(number_of(cash)) + " in cash; the imported activities imply " +
           qty_text(number_of(entry(t, "impliedByActivities"))) +
           ". The difference is credited before the history starts.";
  }
  const auto* units_entry = entry(t, "reportedUnits");
  if (units_entry != nullptr && !units_entry->is_null()) {
    const std::string units = qty_text(number_of(units_entry));
    const std::string row_day = day_text(t.date);
    const std::string day_after = day_text(Date(std::chrono::sys_days(t.date) + std::chrono::days(1)));
    const bool named = !csv.empty();
    if (how == "coverage-floor") {
      if (many)
        return api + " reports " +
               (named ? "units neither its trade history nor " + csv + " mentions"
                      : std::string("units its trade history never mentions")) +
               "; trades are only known from " + day_after + ", so they are dated " + row_day +
               ", the last day they could have arrived unseen.";
      return api + " reports " + units + " units. " +
             (named ? "Neither its trade history nor " + csv + " mentions this holding"
                    : std::string("Its trade history never mentions this holding")) +
             " — trades are only known from " + day_after + ", so the units are dated " + row_day +
             ", the last day they could have arrived unseen.";
    }
    if (how == "first-row") {
      if (many)
        return api + " reports " +
               (named ? "units neither its trade history nor " + csv + " shows being bought"
                      : std::string("units its trade history does not show being bought")) +
               ", so each is dated just before that holding's first record.";
      return api + " reports " + units + " units. " +
             (named ? "Neither its trade history nor " + csv + " shows them being bought"
                    : std::string("Its trade history does not show them being bought")) +
             ", so they are dated just before this holding's first record.";
    }
    if (many)
      return api + " reports " +
             (named ? "units neither its history nor " + csv + " mentions"
                    : std::string("units its history never mentions")) +
             ", and the ledger records no trade at all, so they are dated before the import starts.";
    return api + " reports " + units + " units. " +
           (named ? "Neither its history nor " + csv + " mentions this holding"
                  : std::string("Its history never mentions this holding")) +
           ", and the ledger records no trade at all, so they are dated before the import starts.";
  }
  const std::string these = many ? "these" : "this";
  return "Your " + t.source + " CSV export sells more of " + these + " than it ever buys, from " + day_text(t.date) +
         ". Missing units credited so the " + goes + " negative; their cost is unknown.";
}

ordered_json correction_group(const Transaction& t, const ordered_json& item) {
  const auto dir = item.find("dir");
  const auto internal = item.find("internal");
  return ordered_json::array({t.source, dir == item.end() ? ordered_json() : *dir,
                              internal == item.end() ? ordered_json() : *internal, correction_note(t, true)});
}

std::vector<ordered_json> group_corrections(std::vector<ordered_json>& items) {
  struct Slot {
    ordered_json key;             // null for an ungrouped item
    std::vector<std::size_t> members;
  };
  std::vector<Slot> order;
  for (std::size_t i = 0; i < items.size(); ++i) {
    ordered_json key;
    if (items[i].is_object()) {
      if (auto it = items[i].find("_group"); it != items[i].end()) {
        key = std::move(*it);
        items[i].erase("_group");
      }
    }
    if (key.is_null()) {
      order.push_back({nullptr, {i}});
      continue;
    }
    auto slot = std::find_if(order.begin(), order.end(), [&](const Slot& s) { return !s.key.is_null() && s.key == key; });
    if (slot == order.end()) {
      order.push_back({std::move(key), {}});
      slot = std::prev(order.end());
    }
    slot->members.push_back(i);
  }
  const auto value_of = [&](std::size_t i) {
    const auto it = items[i].find("value");
    return it != items[i].end() && it->is_number() ? it->get<double>() : 0.0;
  };
  std::vector<ordered_json> out;
  for (auto& slot : order) {
    if (slot.members.size() == 1) {
      out.push_back(items[slot.members.front()]);
      continue;
    }
    std::stable_sort(slot.members.begin(), slot.members.end(),
                     [&](std::size_t a, std::size_t b) { return std::fabs(value_of(a)) > std::fabs(value_of(b)); });
    double sum = 0.0;
    bool all_symbols = true;
    auto members = ordered_json::array();
    for (auto i : slot.members) {
      const auto& item = items[i];
      sum += value_of(i);
      const auto symbol = item.value("symbol", ordered_json());
      all_symbols = all_symbols && compat::text::truthy(symbol);
      members.push_back({{"symbol", symbol}, {"name", item.value("name", ordered_json())},
                         {"value", item.value("value", ordered_json())}});
    }
    const auto n = slot.members.size();
    out.push_back({{"dir", slot.key[1]},
                   {"kind", "correction"},
                   {"symbol", nullptr},
                   {"name", std::to_string(n) + (all_symbols ? " holdings" : " entries")},
                   {"qty", 0.0},
                   {"value", compat::numbers::round(sum, 2)},
                   {"source", slot.key[0]},
                   {"internal", slot.key[2]},
                   {"note", slot.key[3]},
                   {"count", n},
                   {"members", std::move(members)}});
  }
  return out;
}

}  // namespace app::parsers
