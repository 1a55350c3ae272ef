// Switching an engine's display currency. Values live in EUR inside the engine; a rebase converts
// each component's value series and each account's cash again, rebuilds the flows in the new
// currency, and publishes the result in one step. The epoch is odd for the whole run so that no
// answer computed meanwhile is memoised.
#include <map>
#include <mutex>
#include <string>

#include <spdlog/spdlog.h>

#include "app/divuruvav/engine.hpp"
#include "app/divuruvav/engine_internal.hpp"

namespace app::divuruvav {

void Engine::set_base(const std::string& ccy) {
  std::lock_guard g(lock_);
  _set_base_locked(ccy);
}

bool Engine::set_base_if(const std::string& ccy, const std::function<bool()>& still_wanted) {
  std::lock_guard g(lock_);
  if (!still_wanted()) return false;
  _set_base_locked(ccy);
  return true;
}

bool Engine::try_set_base(const std::string& ccy) {
  std::unique_lock g(lock_, std::try_to_lock);
  if (!g.owns_lock()) return false;
  _set_base_locked(ccy);
  return true;
}

void Engine::_set_base_locked(const std::string& ccy) {
  {
    std::lock_guard memo(_MEMO_WRITE());
    ++base_epoch_;
  }
  struct Even {
    std::atomic<std::uint64_t>& epoch;
    ~Even() {
      std::lock_guard memo(_MEMO_WRITE());
      ++epoch;
    }
  } even{base_epoch_};
  _rebase_series(ccy);
}

void Engine::_rebase_series(const std::string& ccy) {
  Snapshot snap = state();
  if (!built_.load()) {
    // The coming build values everything in the new currency: nothing to publish.
    auto next = std::make_shared<Published>(*snap);
    next->base = ccy;
    std::lock_guard p(pub_m_);
    pub_ = std::move(next);
    return;
  }
  const double t0 = now_seconds();
  std::map<std::string, std::int64_t> per_label;
  for (const auto& [key, c] : snap->components) ++per_label[key.first];
  Json accounts = Json::object();
  for (const auto& [label, n] : per_label)
    accounts[label] = Json{{"stage", "rebase"}, {"done", 0}, {"total", n}};
  _prog(Json{{"building", true},
             {"phase", "rebase"},
             {"done", 0},
             {"total", static_cast<std::int64_t>(snap->components.size() + snap->cash_true.size())},
             {"accounts", accounts},
             {"startedAt", t0}});
  struct Done {
    Engine& e;
    ~Done() { e._prog(Json{{"building", false}, {"phase", "done"}}); }
  } done{*this};

  auto next = std::make_shared<Published>(*snap);
  // A list of its own: the note of what the new currency leaves out replaces the old one.
  next->warnings = std::make_shared<WarningList>();
  for (const auto& w : snap->warnings->texts()) next->warnings->add(w);
  {
    std::shared_ptr<RateCache> cache;
    {
      std::lock_guard g(pub_m_);
      cache = rate_cache_;
    }
    std::lock_guard g(cache->m);
    cache->unshown_eur = 0.0;
  }
  next->components.clear();
  next->components.reserve(snap->components.size());
  for (const auto& [key, old] : snap->components) {
    auto c = std::make_shared<Component>(*old);
    if (old->value_eur_true) c->value_eur = series::publish(_display(*old->value_eur_true, ccy));
    _rebuild_flows(*c, ccy);
    next->components.push_back({key, std::move(c)});
    {
      std::lock_guard g(prog_lock_);
      Json& acc = progress_["accounts"][key.first];
      acc["done"] = acc["done"].get<std::int64_t>() + 1;
      progress_["done"] = progress_["done"].get<std::int64_t>() + 1;
    }
  }
  std::vector<double> total;
  std::optional<Day> first;
  if (snap->index) {
    total.assign(snap->index->size(), 0.0);
    first = snap->index->first;
  }
  next->cash_by_label.clear();
  for (const auto& [label, eur] : snap->cash_true) {
    _prog_account(label, Json{{"stage", "cash"}});
    DaySeries shown = eur ? _display(*eur, ccy) : DaySeries{};
    std::vector<double> clipped(shown.values().begin(), shown.values().end());
    for (std::size_t i = 0; i < clipped.size(); ++i) {
      if (clipped[i] < 0.0) clipped[i] = 0.0;
      if (first) {
        auto at = snap->index->position(shown.first_day() + std::chrono::days{static_cast<long>(i)});
        if (at) total[*at] += clipped[i];
      }
    }
    next->cash_by_label[label] = series::publish(DaySeries(shown.first_day(), std::move(clipped)));
    _prog_tick();
    _prog_account(label, Json{{"stage", "done"}});
  }
  next->base = ccy;
  if (first) next->cash_eur = series::publish(DaySeries(*first, std::move(total)));
  _report_unconverted(*next, *next->warnings);
  _publish(std::move(next));
  logger()->info("[engine] rebase to {} took {}", ccy, seconds_text(now_seconds() - t0));
}

}  // namespace app::divuruvav
