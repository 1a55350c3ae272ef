#include "app/parsers/row_id.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <stdexcept>
#include <tuple>

#include "app/compat/hashing.hpp"
#include "app/compat/json.hpp"
#include "app/compat/numbers.hpp"
#include "app/compat/text.hpp"

namespace app::parsers {

namespace {

void append_number(std::string& out, std::optional<double> v) {
  if (v) compat::numbers::append_repr(out, *v);
}

// The group of a pair key: its text form, so that the number 7 and the text "7" meet.
std::string key_text(const nlohmann::ordered_json& key) {
  if (key.is_string()) return key.get<std::string>();
  if (key.is_boolean()) return key.get<bool>() ? "True" : "False";
  if (key.is_number_integer()) return std::to_string(key.get<std::int64_t>());
  if (key.is_number_unsigned()) return std::to_string(key.get<std::uint64_t>());
  if (key.is_number_float()) return compat::numbers::repr(key.get<double>());
  return compat::json::dumps(key);
}

// The digest's leading bytes: SHA-1 output is uniform, so they need no further mixing.
std::uint64_t slot_hash(const compat::hashing::Sha1Digest& d) {
  std::uint64_t h;
  std::memcpy(&h, d.data(), sizeof h);
  return h;
}

struct Slot {
  std::int64_t day;
  std::size_t number;
  friend auto operator<=>(const Slot&, const Slot&) = default;
};

}  // namespace

std::string row_number(std::optional<double> v) {
  std::string out;
  append_number(out, v);
  return out;
}

void append_row_key_text(std::string& s, std::string_view broker, std::string_view day, std::string_view kind,
                         std::string_view instrument_key, std::optional<double> quantity,
                         std::optional<double> price, std::optional<double> amount,
                         const std::optional<std::string>& currency, std::optional<double> amount_eur) {
  s.reserve(s.size() + 96 + broker.size() + kind.size() + instrument_key.size());
  s += broker;
  s += '|';
  s += day;
  s += '|';
  s += kind;
  s += '|';
  s += instrument_key;
  s += '|';
  append_number(s, quantity);
  s += '|';
  append_number(s, price);
  s += '|';
  append_number(s, amount);
  s += '|';
  if (currency) s += *currency;
  s += '|';
  append_number(s, amount_eur);
}

std::string row_key_text(std::string_view broker, std::string_view day, std::string_view kind,
                         std::string_view instrument_key, std::optional<double> quantity, std::optional<double> price,
                         std::optional<double> amount, const std::optional<std::string>& currency,
                         std::optional<double> amount_eur) {
  std::string s;
  append_row_key_text(s, broker, day, kind, instrument_key, quantity, price, amount, currency, amount_eur);
  return s;
}

std::string row_text(const Transaction& t) {
  return row_key_text(t.broker, compat::dates::isoformat(t.date), t.kind, t.instrument_key, t.quantity, t.price,
                      t.amount, t.currency, t.amount_eur);
}

void SeenRowIds::reserve(std::size_t rows) {
  std::size_t capacity = 16;
  while (capacity < rows * 2) capacity *= 2;  // at most half full
  if (capacity > slots_.size()) rehash(capacity);
  entries_.reserve(rows);
}

void SeenRowIds::rehash(std::size_t capacity) {
  slots_.assign(capacity, 0);
  const std::size_t mask = capacity - 1;
  for (std::size_t k = 0; k < entries_.size(); ++k) {
    const std::uint64_t h = slot_hash(entries_[k].digest);
    std::size_t i = static_cast<std::size_t>(h) & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = (h >> 32 << 32) | (k + 1);
  }
}

std::size_t SeenRowIds::add(const compat::hashing::Sha1Digest& digest) {
  if ((entries_.size() + 1) * 2 > slots_.size()) rehash(std::max<std::size_t>(16, slots_.size() * 2));
  const std::uint64_t h = slot_hash(digest);
  const std::uint64_t tag = h >> 32 << 32;
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = static_cast<std::size_t>(h) & mask;
  for (; slots_[i] != 0; i = (i + 1) & mask) {
    if ((slots_[i] & ~0xFFFFFFFFull) != tag) continue;
    Entry& e = entries_[(slots_[i] & 0xFFFFFFFFull) - 1];
    if (e.digest == digest) return ++e.count;
  }
  // Positions are kept in 32 bits: no source comes near four billion rows.
  if (entries_.size() >= 0xFFFFFFFFull) throw std::length_error("too many rows in one source");
  entries_.push_back({digest, 1});
  slots_[i] = tag | entries_.size();
  return 1;
}

void append_row_external_id(std::string& out, std::string_view text, SeenRowIds& seen) {
  static constexpr char digits[] = "0123456789abcdef";
  const auto digest = compat::hashing::sha1(text);
  const std::size_t n = seen.add(digest);
  for (const unsigned char b : digest) {
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
  if (n == 1) return;
  out += '#';
  out += std::to_string(n);
}

std::string row_external_id(std::string_view text, SeenRowIds& seen) {
  std::string id;
  id.reserve(48);
  append_row_external_id(id, text, seen);
  return id;
}

std::string transaction_external_id(const Transaction& t, SeenRowIds& seen) {
  return row_external_id(row_text(t), seen);
}

std::vector<std::size_t> paired_transfer_legs(const std::vector<TransferLegView>& legs) {
  struct Group {
    std::vector<Slot> outs;
    std::set<Slot> ins;  // free in-legs, by day then number
  };
  std::map<std::string, Group> groups;
  for (std::size_t i = 0; i < legs.size(); ++i) {
    const auto& leg = legs[i];
    if (leg.raw == nullptr || !leg.raw->is_object()) continue;
    const auto it = leg.raw->find("xferPair");
    if (it == leg.raw->end() || !compat::text::truthy(*it)) continue;
    if (!leg.size || *leg.size == 0.0) continue;
    const Slot slot{std::chrono::sys_days(leg.when).time_since_epoch().count(), i};
    auto& g = groups[key_text(*it)];
    if (*leg.size < 0.0) {
      g.outs.push_back(slot);
    } else {
      g.ins.insert(slot);
    }
  }
  std::vector<std::size_t> paired;
  for (auto& [key, g] : groups) {
    std::sort(g.outs.begin(), g.outs.end());
    for (const auto& out : g.outs) {
      // The nearest free in-leg on or after the out-leg's day, and the first free in-leg of the
      // nearest day before it; the earlier one wins a tie.
      const auto after = g.ins.lower_bound(Slot{out.day, 0});
      std::set<Slot>::iterator before = g.ins.end();
      if (after != g.ins.begin()) before = g.ins.lower_bound(Slot{std::prev(after)->day, 0});
      std::set<Slot>::iterator best = g.ins.end();
      std::int64_t best_gap = DECLARED_TRANSFER_DAYS + 1;
      if (before != g.ins.end() && out.day - before->day < best_gap) {
        best = before;
        best_gap = out.day - before->day;
      }
      if (after != g.ins.end() && after->day - out.day < best_gap) best = after;
      if (best == g.ins.end()) continue;
      paired.push_back(out.number);
      paired.push_back(best->number);
      g.ins.erase(best);
    }
  }
  std::sort(paired.begin(), paired.end());
  return paired;
}

}  // namespace app::parsers
