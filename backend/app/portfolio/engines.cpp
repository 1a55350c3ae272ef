#include "app/portfolio/engines.hpp"

#include <atomic>
#include <map>

#include <spdlog/spdlog.h>

#include "app/core/bg.hpp"
#include "app/core/logging.hpp"
#include "app/core/shutdown.hpp"
#include "app/session/record.hpp"
#include "app/store/getters.hpp"
#include "app/store/owner.hpp"
#include "app/store/sources.hpp"
#include "app/txstore/txstore.hpp"

namespace app::engines {

using divuruvav::AnswerMap;
using divuruvav::Source;

namespace {

const std::string VIEW_SLOT = "engine_view";

std::shared_ptr<spdlog::logger> log() { return logging::get("app.engines"); }

std::mutex& seams_m() {
  static std::mutex m;
  return m;
}
Seams& seams_v() {
  static Seams s;
  return s;
}

std::atomic<std::shared_ptr<Engine>>& local_slot() {
  static std::atomic<std::shared_ptr<Engine>> slot;
  return slot;
}

// The leaf lock of the memo maps, the key lock maps and the serials.
std::mutex& memo_guard() {
  static std::mutex m;
  return m;
}
std::int64_t rev_seq = 1;  // under memo_guard

std::atomic<int> background{0};

// Held by every background job of the cache from the moment it is armed until the job object is
// gone (run, replaced by a later one, or dropped at the stop): `_background_threads` counts them.
struct Counted {
  Counted() { ++background; }
  ~Counted() { --background; }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
};

// One timer and one rebase per owner slot: a later one replaces the one still waiting.
std::string slot_key(const char* what, const Session& s) { return std::string(what) + ":" + s.id; }

using LockMap = std::map<AnswerKey, std::shared_ptr<std::mutex>>;

// What the cache keeps on an engine; every field under memo_guard.
struct MemoFields {
  std::shared_ptr<AnswerMap> answers;
  std::shared_ptr<LockMap> locks;
  std::int64_t rev_bump = 0;
  std::int64_t serial = 0;
};
MemoFields& fields(const EnginePtr& e) { return *e->attached<MemoFields>(); }

std::vector<Source> read_sources() {
  Seams s = seams();
  if (s.active_sources) return s.active_sources();
  std::vector<Source> out;
  for (const auto& m : store::active_sources()) out.push_back(Source::from_json(m));
  return out;
}
std::string read_saved_base() {
  Seams s = seams();
  return s.saved_base ? s.saved_base() : store::_saved_base();
}
std::string read_owner_sid() {
  Seams s = seams();
  return s.owner_sid ? s.owner_sid() : store::_owner_sid();
}
EnginePtr make_engine(std::vector<Source> sources, const std::string& base, EnginePtr reuse,
                      divuruvav::TxLoader loader) {
  Seams s = seams();
  return Engine::make(std::move(sources), base, std::move(reuse), std::move(loader),
                      s.services ? s.services() : divuruvav::default_services());
}

// The session's chosen currency ("" when none); the caller holds `_base_guard` or the session lock.
std::string desired_of(const Session& s) { return s.desired_base ? *s.desired_base : std::string(); }
std::string desired_now(const Session& s) {
  std::lock_guard g(_base_guard());
  return desired_of(s);
}

// A new engine in the owner's display currency, installed under `_base_guard`; the caller holds
// the session's lock.
EnginePtr create_for(const std::shared_ptr<Session>& s) {
  std::string b = desired_now(*s);
  if (b.empty()) b = read_saved_base();
  auto e = make_engine(read_sources(), b, nullptr, _tx_loader());
  std::lock_guard g(_base_guard());
  _apply_desired_base(s, e);
  if (s->is_local) local_slot().store(e);
  else s->engine.store(e);
  return e;
}

void drop_lock(LockMap& locks, const AnswerKey& key) {
  auto it = locks.find(key);
  if (it == locks.end()) return;
  if (!it->second->try_lock()) return;
  it->second->unlock();
  locks.erase(it);
}

}  // namespace

void set_seams(Seams s) {
  std::lock_guard g(seams_m());
  seams_v() = std::move(s);
}
Seams seams() {
  std::lock_guard g(seams_m());
  return seams_v();
}

std::recursive_mutex& _base_guard() {
  static std::recursive_mutex m;
  return m;
}

int _background_threads() { return background.load(); }

void load() {
  const auto& s = session::local_session();
  std::lock_guard g(s->lock);
  if (local_slot().load()) return;
  session::Bind owner(s);
  create_for(s);
}

// ---- Slots ----------------------------------------------------------------------------------------

EnginePtr _engine() {
  if (auto v = ctx::current().slot<Engine>(VIEW_SLOT)) return v;
  auto s = session::current_session();
  if (s->is_local) {
    if (auto e = local_slot().load()) return e;
    load();
    return local_slot().load();
  }
  if (auto e = s->engine.load()) return std::static_pointer_cast<Engine>(e);
  std::lock_guard g(s->lock);
  if (auto e = s->engine.load()) return std::static_pointer_cast<Engine>(e);
  return create_for(s);
}

Viewing::Viewing(EnginePtr e) : e_(std::move(e)) {
  ctx::Context c = ctx::current();
  c.slots[VIEW_SLOT] = e_;
  bind_.emplace(std::move(c));
}
Viewing::~Viewing() = default;

EnginePtr _slot_engine(const Session& s) {
  if (s.is_local) return local_slot().load();
  return std::static_pointer_cast<Engine>(s.engine.load());
}

void _set_engine(EnginePtr e) {
  auto s = session::current_session();
  std::lock_guard g(_base_guard());
  _apply_desired_base(s, e);
  if (s->is_local) local_slot().store(std::move(e));
  else s->engine.store(std::move(e));
}

void _rebuild_from_sources() {
  EnginePtr old = _engine();
  auto e = make_engine(read_sources(), old->base(), old, _tx_loader());
  _set_engine(e);
  _prebuild(e);
}

void _rebuild_fresh() {
  auto e = make_engine(read_sources(), _engine()->base(), nullptr, _tx_loader());
  _set_engine(e);
  _prebuild(e);
}

void _prebuild(EnginePtr e) {
  auto s = session::current_session();
  e->mark_queued();
  std::weak_ptr<Engine> weak = e;
  auto fire = [s, weak, counted = std::make_shared<Counted>()] {
    EnginePtr mine = weak.lock();
    // A newer engine took the slot meanwhile: only the latest one of a burst is built.
    if (!mine || _slot_engine(*s) != mine) return;
    try {
      mine->ensure_built();
    } catch (const shutdown::Stopping&) {
      return;
    } catch (const std::exception& err) {
      log()->warn("[engines] background build failed: {}", err.what());
      return;
    }
    if (auto schedule = seams().schedule_engine) schedule(mine);
  };
  try {
    bg::submit_after(slot_key("prebuild", *s), seams().prebuild_delay, bg::Job{"_prebuild", "()", std::move(fire)});
  } catch (const std::exception& err) {
    // The change is stored and its engine installed: the first reader builds it on its own thread.
    log()->warn("[engines] background build not scheduled: {}", err.what());
  }
}

EnginePtr engine_for_today() {
  EnginePtr e = _engine();
  e->ensure_built();
  if (e->day_rolled()) {
    e = _renew(e);
    e->ensure_built();
  }
  return e;
}

EnginePtr _renew(const EnginePtr& old) {
  auto s = session::current_session();
  std::lock_guard g(_base_guard());
  if (_slot_engine(*s) == old) _set_engine(old->fresh());
  return _slot_engine(*s);
}

divuruvav::TxLoader _tx_loader() {
  std::string owner = read_owner_sid();
  Seams s = seams();
  if (s.tx_loader_for) return s.tx_loader_for(owner);
  return [owner](const std::vector<std::int64_t>& ids) {
    std::map<std::int64_t, divuruvav::Txs> out;
    for (auto& [id, rows] : txstore::load_for_sources_grouped(owner, ids)) out[id] = std::move(rows);
    return out;
  };
}

EnginePtr ensure_built() {
  EnginePtr e = _engine();
  e->ensure_built();
  return e;
}

// ---- Display currency -----------------------------------------------------------------------------

void set_display_base(const std::string& ccy) {
  auto s = session::current_session();
  _engine();
  EnginePtr e;
  {
    std::lock_guard sl(s->lock);
    std::lock_guard g(_base_guard());
    s->desired_base = ccy;
    e = _slot_engine(*s);
  }
  if (!e || e->base() == ccy) return;
  if (!e->try_set_base(ccy)) _queue_rebase(s, ccy);
}

std::string display_base() {
  auto s = session::current_session();
  std::string want = desired_now(*s);
  if (!want.empty()) return want;
  return _engine()->base();
}

void _apply_desired_base(const std::shared_ptr<Session>& s, const EnginePtr& e) {
  std::lock_guard g(_base_guard());
  std::string want = desired_of(*s);
  if (want.empty() || e->base() == want) return;
  if (!e->try_set_base(want)) _queue_rebase(s, want);
}

void _queue_rebase(std::shared_ptr<Session> s, std::string ccy) {
  const std::string key = slot_key("rebase", *s);
  auto job = [s = std::move(s), ccy = std::move(ccy), counted = std::make_shared<Counted>()] {
    try {
      _rebase_slot(s, ccy);
    } catch (const shutdown::Stopping&) {
    } catch (const std::exception& err) {
      log()->warn("[engines] background rebase to {} failed: {}", ccy, err.what());
    }
  };
  try {
    bg::submit_after(key, 0.0, bg::Job{"_rebase_slot", "()", std::move(job)});
  } catch (const std::exception& err) {
    log()->warn("[engines] background rebase not scheduled: {}", err.what());
  }
}

void _rebase_slot(const std::shared_ptr<Session>& s, const std::string& ccy) {
  for (int attempt = 0; attempt < _REBASE_TRIES; ++attempt) {
    EnginePtr e = _slot_engine(*s);
    if (!e || desired_now(*s) != ccy) return;
    if (e->base() != ccy) {
      // Checked again once the build lock is held: a later choice may have been made while this
      // thread waited, and its own thread must not be overtaken by this older one.
      if (!e->set_base_if(ccy, [&] { return desired_now(*s) == ccy; })) return;
      _clear_memo_on(e);
    }
    std::lock_guard g(_base_guard());
    if (_slot_engine(*s) == e || desired_of(*s) != ccy) return;
  }
}

// ---- Revisions ------------------------------------------------------------------------------------

std::int64_t _engine_serial(const EnginePtr& e) {
  std::lock_guard g(memo_guard());
  MemoFields& f = fields(e);
  if (f.serial == 0) f.serial = rev_seq++;
  return f.serial;
}

std::string rev_of(const EnginePtr& e) {
  std::int64_t serial = _engine_serial(e);
  std::int64_t bump;
  {
    std::lock_guard g(memo_guard());
    bump = fields(e).rev_bump;
  }
  return std::to_string(serial) + "." + std::to_string(bump) + "." + std::to_string(e->memo_epoch()) + "." +
         e->base();
}

std::string _divuruvav_rev() { return rev_of(_engine()); }

std::string _divuruvav_shape_rev() {
  EnginePtr e = _engine();
  return std::to_string(_engine_serial(e)) + "." + e->base();
}

// ---- Answer memo ----------------------------------------------------------------------------------

Answer _engine_memo(const AnswerKey& key, const Compute& compute, bool chart_start) {
  EnginePtr e = _engine();
  std::shared_ptr<AnswerMap> answers;
  std::shared_ptr<LockMap> locks;
  std::shared_ptr<std::mutex> key_lock;
  {
    std::lock_guard g(memo_guard());
    MemoFields& f = fields(e);
    if (!f.answers) f.answers = std::make_shared<AnswerMap>();
    if (!f.locks) f.locks = std::make_shared<LockMap>();
    answers = f.answers;
    locks = f.locks;
    auto& slot = (*locks)[key];
    if (!slot) slot = std::make_shared<std::mutex>();
    key_lock = slot;
  }
  // Runs after the key lock is released: a key whose answer is not kept leaves no lock behind.
  struct Tidy {
    const AnswerMap& answers;
    LockMap& locks;
    const AnswerKey& key;
    ~Tidy() {
      if (answers.contains(key)) return;
      std::lock_guard g(memo_guard());
      drop_lock(locks, key);
    }
  } tidy{*answers, *locks, key};
  std::lock_guard held(*key_lock);
  if (auto hit = answers->find(key)) return *hit;
  Answer out;
  for (int attempt = 0; attempt < _MEMO_TRIES; ++attempt) {
    const std::uint64_t epoch = e->memo_epoch();
    out = compute();
    std::vector<AnswerKey> gone;
    bool keep;
    {
      divuruvav::MemoWrite w(e.get(), epoch);
      keep = w.keep();
      if (keep) {
        if (chart_start) gone = divuruvav::keep_chart_start(*answers, key, out);
        else answers->put(key, out);
      }
    }
    if (!gone.empty()) {
      std::lock_guard g(memo_guard());
      for (const auto& k : gone) drop_lock(*locks, k);
    }
    if (keep) return out;
    // A build or rebase moved the epoch: let it finish before computing again.
    e->wait_idle();
  }
  return out;
}

std::optional<Answer> _memo_peek(const EnginePtr& e, const AnswerKey& key) {
  std::lock_guard g(memo_guard());
  const MemoFields& f = fields(e);
  if (!f.answers) return std::nullopt;
  return f.answers->find(key);
}

bool _memo_has(const AnswerKey& key) {
  EnginePtr e = _engine();
  std::lock_guard g(memo_guard());
  const MemoFields& f = fields(e);
  return f.answers && f.answers->contains(key);
}

void _drop_engine_memo(const AnswerKey& key) {
  EnginePtr e = _engine();
  std::lock_guard g(memo_guard());
  const MemoFields& f = fields(e);
  if (f.answers) f.answers->erase(key);
}

void _drop_engine_memo_where(const std::function<bool(const AnswerKey&)>& pred) {
  EnginePtr e = _engine();
  std::lock_guard g(memo_guard());
  const MemoFields& f = fields(e);
  if (!f.answers) return;
  std::vector<AnswerKey> doomed;
  for (const auto& k : f.answers->keys())
    if (pred(k)) doomed.push_back(k);
  for (const auto& k : doomed) f.answers->erase(k);
}

std::vector<std::pair<AnswerKey, Answer>> memo_entries(const EnginePtr& e) {
  std::lock_guard g(memo_guard());
  const MemoFields& f = fields(e);
  if (!f.answers) return {};
  return f.answers->entries();
}

void adopt_memo(const EnginePtr& e, const std::vector<std::pair<AnswerKey, Answer>>& entries) {
  auto map = std::make_shared<AnswerMap>();
  for (const auto& [k, v] : entries) map->put(k, v);
  std::lock_guard g(memo_guard());
  fields(e).answers = std::move(map);
}

void _clear_engine_memo() { _clear_memo_on(_engine()); }

void _clear_memo_on(const EnginePtr& e) {
  std::lock_guard g(memo_guard());
  MemoFields& f = fields(e);
  f.answers.reset();
  f.locks.reset();
  ++f.rev_bump;
}

std::size_t _memo_lock_count(const EnginePtr& e) {
  std::lock_guard g(memo_guard());
  const MemoFields& f = fields(e);
  return f.locks ? f.locks->size() : 0;
}

}  // namespace app::engines
