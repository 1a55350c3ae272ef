#include "app/parsers/assets.hpp"

#include <cmath>

#include "app/compat/json.hpp"
#include "app/compat/text.hpp"
#include "app/instruments/asset_classes.hpp"
#include "app/parsers/common.hpp"
#include "app/store/values.hpp"

namespace app::parsers {

namespace {

using Json = nlohmann::ordered_json;
namespace values = app::store::values;

// The entries of a stored list; anything but a JSON list holds none.
Json entries_of(std::string_view text) {
  try {
    Json list = compat::json::loads(open_source(text));
    if (list.is_array()) return list;
  } catch (const std::exception&) {
  }
  return Json::array();
}

const Json* member(const Json& entry, const char* key) {
  auto it = entry.find(key);
  return it == entry.end() || it->is_null() ? nullptr : &*it;
}

// The text of a member, or "" when it is missing.
std::string text_of(const Json& entry, const char* key) {
  const Json* v = member(entry, key);
  return v ? values::text_form(*v) : std::string();
}

// A required number: a JSON number or numeric text, finite (a value that is not cannot be valued).
std::optional<double> number_of(const Json& entry, const char* key) {
  const Json* v = member(entry, key);
  if (!v || v->is_boolean() || !(v->is_number() || v->is_string())) return std::nullopt;
  auto x = values::as_double(*v);
  if (!x || !std::isfinite(*x)) return std::nullopt;
  return x;
}

// The entry's day: the first ten characters of its "date", within the days a reader accepts.
std::optional<Date> day_of_entry(const Json& entry) {
  const Json* v = member(entry, "date");
  if (!v) return std::nullopt;
  auto day = day_of_prefix(values::text_form(*v));
  if (!day || !readable_day(*day)) return std::nullopt;
  return day;
}

bool disabled(const Json& entry) {
  auto it = entry.find("enabled");
  return it != entry.end() && it->is_boolean() && !it->get<bool>();
}

// The trimmed text of a member, or `fallback` when that is empty.
std::string trimmed_or(const Json& entry, const char* key, std::string fallback) {
  std::string s = compat::text::strip(text_of(entry, key));
  return s.empty() ? std::move(fallback) : s;
}

// The records of a stored list: one per kept entry with a readable day, from `read` (nothing for an
// entry it skips), sorted by day with the list order kept within a day.
template <class Read>
std::vector<Transaction> read_entries(std::string_view text, std::string_view label, const char* broker, Read read) {
  std::vector<Transaction> out;
  for (const Json& entry : entries_of(text)) {
    if (!entry.is_object() || disabled(entry)) continue;
    const auto day = day_of_entry(entry);
    if (!day) continue;
    Transaction t;
    t.date = *day;
    t.source = std::string(label);
    t.broker = broker;
    if (read(entry, t)) out.push_back(std::move(t));
  }
  sort_by_date(out);
  return out;
}

}  // namespace

std::vector<Transaction> parse_manual_assets(std::string_view text, std::string_view label) {
  return read_entries(text, label, "manual", [](const Json& entry, Transaction& t) {
    const auto value = number_of(entry, "price");
    if (!value) return false;
    const bool cash = asset_classes::coerce_manual_class(entry.contains("assetClass") ? entry["assetClass"] : Json()) ==
                      asset_classes::CASH;
    std::string ccy = text_of(entry, "currency");
    t.currency = ccy.empty() ? "EUR" : compat::text::upper(ccy);
    t.name = trimmed_or(entry, "name", cash ? "Cash" : "Other asset");
    // The store writes an id for every entry; the name, then the shown name, stand in without one.
    std::string id = text_of(entry, "id");
    if (id.empty()) id = text_of(entry, "name");
    if (id.empty()) id = t.name;
    t.raw["apy"] = number_of(entry, "apy").value_or(0.0);
    t.raw["manual"] = true;
    if (cash) {
      t.kind = "cash";
      t.amount = *value;
      t.raw["manualId"] = id;
      t.raw["transfer"] = "deposit";
    } else {
      t.kind = "trade";
      t.instrument_key = "MANUAL:" + id;
      t.quantity = 1.0;
      t.amount = -*value;
      t.price = *value;
    }
    return true;
  });
}

std::vector<Transaction> parse_market_assets(std::string_view text, std::string_view label) {
  return read_entries(text, label, "market", [](const Json& entry, Transaction& t) {
    const auto quantity = number_of(entry, "quantity");
    if (!quantity || !member(entry, "symbol")) return false;
    const std::string symbol = compat::text::strip(text_of(entry, "symbol"));
    if (symbol.empty() || *quantity <= 0.0) return false;
    t.name = trimmed_or(entry, "name", symbol);
    if (auto base = asset_classes::fx_cash_currency(symbol)) {
      const std::string id = text_of(entry, "id");
      t.kind = "cash";
      t.amount = *quantity;
      t.currency = *base;
      t.raw["apy"] = 0.0;
      t.raw["manual"] = true;
      t.raw["market"] = true;
      t.raw["manualId"] = id.empty() ? symbol : id;
      t.raw["symbol"] = symbol;
      t.raw["transfer"] = "deposit";
      return true;
    }
    const auto price = number_of(entry, "price");
    if (!price) return false;
    std::string quoted = text_of(entry, "currency");
    if (quoted.empty()) quoted = "USD";
    const auto [ccy, unit] = minor_unit(std::string_view(quoted), *price);
    t.kind = "trade";
    t.instrument_key = symbol;
    t.quantity = *quantity;
    t.currency = ccy;
    t.price = unit;
    t.amount = -(*unit * *quantity);
    t.raw["market"] = true;
    // Two finite cells can still multiply past the double range.
    return std::isfinite(*t.amount);
  });
}

}  // namespace app::parsers
