#include "app/divuruvav/analytics_memo.hpp"

#include <algorithm>
#include <map>
#include <vector>
#include <mutex>

namespace app::divuruvav {

namespace {

struct Entry {
  std::weak_ptr<const Published> snap;
  std::uint64_t epoch = 0;
  std::shared_ptr<const Json> value;
  std::string group;
  std::uint64_t seq = 0;
};

struct Table {
  std::mutex m;
  std::map<std::pair<std::string, std::string>, Entry> entries;
  std::uint64_t seq = 0;
};

bool current(const Entry& en, const Snapshot& now, MemoLife life) {
  if (life == MemoLife::Build) return en.epoch == now->base_epoch && en.epoch % 2 == 0;
  return en.snap.lock() == now;
}

std::mutex& registry_lock() {
  static std::mutex m;
  return m;
}
std::map<std::weak_ptr<const Engine>, std::shared_ptr<Table>, std::owner_less<>>& registry() {
  static std::map<std::weak_ptr<const Engine>, std::shared_ptr<Table>, std::owner_less<>> r;
  return r;
}

std::shared_ptr<Table> table_of(const Engine& e, bool create) {
  std::weak_ptr<const Engine> w = e.weak_from_this();
  std::lock_guard g(registry_lock());
  auto& r = registry();
  auto it = r.find(w);
  if (it != r.end()) return it->second;
  if (!create) return nullptr;
  std::erase_if(r, [](const auto& kv) { return kv.first.expired(); });
  return r.emplace(w, std::make_shared<Table>()).first->second;
}

}  // namespace

MemoStamp memo_stamp(const Engine& e) { return MemoStamp{e.state()}; }

std::shared_ptr<const Json> memo_get(const Engine& e, const std::string& slot, const std::string& key, MemoLife life) {
  auto t = table_of(e, false);
  if (!t) return nullptr;
  const Snapshot now = e.state();
  std::lock_guard g(t->m);
  auto it = t->entries.find({slot, key});
  if (it == t->entries.end() || !current(it->second, now, life)) return nullptr;
  return it->second.value;
}

bool memo_put(const Engine& e, const std::string& slot, const std::string& key, MemoLife life, const MemoStamp& stamp,
              std::shared_ptr<const Json> value, std::optional<MemoGroup> group) {
  if (e.weak_from_this().expired()) return false;  // not owned by a shared_ptr: nothing to hang it on
  auto t = table_of(e, true);
  std::lock_guard memo(_MEMO_WRITE());
  const Snapshot now = e.state();
  const bool same = life == MemoLife::Build ? now->base_epoch == stamp.snap->base_epoch && now->base_epoch % 2 == 0
                                            : now == stamp.snap;
  if (!same) return false;
  std::lock_guard g(t->m);
  std::erase_if(t->entries, [&](const auto& kv) { return !current(kv.second, now, MemoLife::Build); });
  t->entries[{slot, key}] = Entry{now, now->base_epoch, std::move(value), group ? group->name : "", ++t->seq};
  if (group) {
    std::vector<std::pair<std::uint64_t, std::pair<std::string, std::string>>> members;
    for (const auto& [k, en] : t->entries)
      if (k.first == slot && en.group == group->name) members.emplace_back(en.seq, k);
    std::sort(members.begin(), members.end());
    for (std::size_t i = 0; i + group->keep < members.size(); ++i) t->entries.erase(members[i].second);
  }
  return true;
}

}  // namespace app::divuruvav
