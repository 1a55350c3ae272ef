#pragma once
// The answer memo's primitives shared by every memo kept on an engine: the epoch rule and the
// bounded memo of chart starts. An answer may be stored only if the engine's memo epoch, read
// before computing, is even and still current under `_MEMO_WRITE`, the lock under which every
// writer of published state moves it.
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "app/divuruvav/engine.hpp"

namespace app::divuruvav {

// Answer keys are JSON arrays compared element by element; the first element names the answer.
using AnswerKey = Json;
using Answer = std::shared_ptr<const Json>;

// Answers in storage order. Each single operation is atomic (its own lock); callers order them.
class AnswerMap {
 public:
  bool contains(const AnswerKey& key) const;
  std::optional<Answer> find(const AnswerKey& key) const;
  // Stores at the end when new; a stored key keeps its place.
  void put(const AnswerKey& key, Answer value);
  // Stores as the newest entry (an existing key is moved to the end).
  void put_newest(const AnswerKey& key, Answer value);
  bool erase(const AnswerKey& key);
  std::vector<AnswerKey> keys() const;
  std::vector<std::pair<AnswerKey, Answer>> entries() const;
  std::size_t size() const;

 private:
  using Order = std::list<std::pair<AnswerKey, Answer>>;
  mutable std::mutex m_;
  Order order_;
  std::map<AnswerKey, Order::iterator> index_;
};

// The engine's memo epoch (0 for none).
std::uint64_t memo_epoch(const Engine* e);

// Holds `_MEMO_WRITE` for its lifetime; `keep()` says whether an answer computed from `epoch` may
// be stored now.
class MemoWrite {
 public:
  MemoWrite(const Engine* e, std::uint64_t epoch);
  bool keep() const { return keep_; }

 private:
  std::lock_guard<std::mutex> g_;
  bool keep_;
};

// Stores `value` under `key` as newest and evicts the oldest non-empty chart starts of the same
// prefix beyond CHART_STARTS_KEPT; returns the evicted keys. The caller holds `_MEMO_WRITE`.
std::vector<AnswerKey> keep_chart_start(AnswerMap& memo, const AnswerKey& key, Answer value);

// A view answer memoised on the engine's published state under the epoch rule: computed from the
// state current when it starts, stored only while that state is still the published one.
Answer state_memo(const Engine& e, const AnswerKey& key, const std::function<Answer()>& compute);

}  // namespace app::divuruvav
