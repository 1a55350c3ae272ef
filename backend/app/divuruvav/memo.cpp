#include "app/divuruvav/memo.hpp"

namespace app::divuruvav {

bool AnswerMap::contains(const AnswerKey& key) const {
  std::lock_guard g(m_);
  return index_.count(key) > 0;
}

std::optional<Answer> AnswerMap::find(const AnswerKey& key) const {
  std::lock_guard g(m_);
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  return it->second->second;
}

void AnswerMap::put(const AnswerKey& key, Answer value) {
  std::lock_guard g(m_);
  auto it = index_.find(key);
  if (it != index_.end()) {
    it->second->second = std::move(value);
    return;
  }
  order_.emplace_back(key, std::move(value));
  index_.emplace(key, std::prev(order_.end()));
}

void AnswerMap::put_newest(const AnswerKey& key, Answer value) {
  std::lock_guard g(m_);
  auto it = index_.find(key);
  if (it != index_.end()) {
    order_.erase(it->second);
    index_.erase(it);
  }
  order_.emplace_back(key, std::move(value));
  index_.emplace(key, std::prev(order_.end()));
}

bool AnswerMap::erase(const AnswerKey& key) {
  std::lock_guard g(m_);
  auto it = index_.find(key);
  if (it == index_.end()) return false;
  order_.erase(it->second);
  index_.erase(it);
  return true;
}

std::vector<AnswerKey> AnswerMap::keys() const {
  std::lock_guard g(m_);
  std::vector<AnswerKey> out;
  out.reserve(order_.size());
  for (const auto& [k, v] : order_) out.push_back(k);
  return out;
}

std::vector<std::pair<AnswerKey, Answer>> AnswerMap::entries() const {
  std::lock_guard g(m_);
  return {order_.begin(), order_.end()};
}

std::size_t AnswerMap::size() const {
  std::lock_guard g(m_);
  return order_.size();
}

std::uint64_t memo_epoch(const Engine* e) { return e ? e->memo_epoch() : 0; }

MemoWrite::MemoWrite(const Engine* e, std::uint64_t epoch)
    : g_(_MEMO_WRITE()), keep_(epoch % 2 == 0 && memo_epoch(e) == epoch) {}

namespace {

// A default start (none, "", 0 or false) is never counted.
bool empty_start(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number()) return v.get<double>() == 0.0;
  return false;
}

}  // namespace

Answer state_memo(const Engine& e, const AnswerKey& key, const std::function<Answer()>& compute) {
  Snapshot snap = e.state();
  std::uint64_t epoch = e.memo_epoch();
  if (snap->memo)
    if (auto hit = snap->memo->find(key)) return *hit;
  Answer out = compute();
  MemoWrite w(&e, epoch);
  if (w.keep() && snap->memo) snap->memo->put(key, out);
  return out;
}

std::vector<AnswerKey> keep_chart_start(AnswerMap& memo, const AnswerKey& key, Answer value) {
  memo.put_newest(key, std::move(value));
  if (!key.is_array() || key.empty() || empty_start(key.back())) return {};
  const std::size_t n = key.size();
  std::vector<AnswerKey> starts;
  for (const auto& k : memo.keys()) {
    if (!k.is_array() || k.size() != n || empty_start(k.back())) continue;
    bool same = true;
    for (std::size_t i = 0; i + 1 < n && same; ++i) same = k[i] == key[i];
    if (same) starts.push_back(k);
  }
  std::vector<AnswerKey> gone;
  if (starts.size() > static_cast<std::size_t>(CHART_STARTS_KEPT))
    gone.assign(starts.begin(), starts.end() - CHART_STARTS_KEPT);
  for (const auto& k : gone) memo.erase(k);
  return gone;
}

}  // namespace app::divuruvav
