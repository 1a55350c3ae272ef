#pragma once
// A process-wide map shared by every owner and thread, with a cap: each lookup, store and removal
// is one step under the map's own short lock (never held across a network request), and past
// `cap` entries the entry with the oldest stamp goes first (ties: the one stored first). Below the
// cap it behaves as a plain map whose store replaces the earlier entry of the key.
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace app::llm {

template <class K, class V>
class BoundedStampMap {
 public:
  explicit BoundedStampMap(std::size_t cap) : cap_(cap) {}

  struct Entry {
    double stamp = 0.0;
    V value{};
  };

  std::optional<Entry> get(const K& key) const {
    std::lock_guard lk(mu_);
    auto it = items_.find(key);
    if (it == items_.end()) return std::nullopt;
    return it->second.entry;
  }

  bool contains(const K& key) const {
    std::lock_guard lk(mu_);
    return items_.count(key) > 0;
  }

  void put(const K& key, V value, double stamp) {
    std::lock_guard lk(mu_);
    auto it = items_.find(key);
    if (it != items_.end()) {
      order_.erase({it->second.entry.stamp, it->second.seq, key});
      items_.erase(it);
    }
    const std::uint64_t seq = ++seq_;
    items_.emplace(key, Slot{Entry{stamp, std::move(value)}, seq});
    order_.insert({stamp, seq, key});
    while (items_.size() > cap_) {
      auto oldest = order_.begin();
      items_.erase(std::get<2>(*oldest));
      order_.erase(oldest);
    }
  }

  // Stamped with a counter: for memories whose age is their order of arrival.
  void put(const K& key, V value) { put(key, std::move(value), static_cast<double>(next_tick())); }

  bool erase(const K& key) {
    std::lock_guard lk(mu_);
    auto it = items_.find(key);
    if (it == items_.end()) return false;
    order_.erase({it->second.entry.stamp, it->second.seq, key});
    items_.erase(it);
    return true;
  }

  void clear() {
    std::lock_guard lk(mu_);
    items_.clear();
    order_.clear();
  }

  std::vector<K> keys() const {
    std::lock_guard lk(mu_);
    std::vector<K> out;
    out.reserve(items_.size());
    for (const auto& [k, _] : items_) out.push_back(k);
    return out;
  }

  std::size_t size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }

 private:
  struct Slot {
    Entry entry;
    std::uint64_t seq;
  };
  std::uint64_t next_tick() {
    std::lock_guard lk(mu_);
    return ++tick_;
  }

  std::size_t cap_;
  mutable std::mutex mu_;
  std::map<K, Slot> items_;
  std::set<std::tuple<double, std::uint64_t, K>> order_;
  std::uint64_t seq_ = 0;
  std::uint64_t tick_ = 0;
};

}  // namespace app::llm
