#pragma once
// The engine cache: one portfolio `Engine` per owner, its display currency, its revision strings
// and the memo of answers computed from it.
//
// The local (desktop) owner's engine lives in one process-wide slot; every other owner's engine
// lives in its `Session`. Readers reach either through `_engine()`, which a `Viewing` scope can
// override with another engine (the as-of views run ordinary answers on a cut engine this way).
// A change of an owner's sources installs a new unbuilt engine that borrows from the old one and
// arms the owner slot's one timer on the background queue: 2.5 s after the last change of a burst,
// a background worker builds the engine installed then. A reader that needs built data sooner
// calls `ensure_built()` on its own thread. A display currency that cannot be applied at once is
// applied by a background job, one per owner slot as well.
//
// Locks, outermost first: the session's `lock` (creation of its engine only), `_base_guard`
// (re-entrant; installs together with the desired currency; only tries an engine's build lock),
// an answer's key lock, an engine's build lock, `_MEMO_WRITE`, then the leaf `_memo_guard`.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/core/ctx.hpp"
#include "app/divuruvav/engine.hpp"
#include "app/divuruvav/memo.hpp"

namespace app::session {
struct Session;
}

namespace app::engines {

using divuruvav::Answer;
using divuruvav::AnswerKey;
using divuruvav::Engine;
using divuruvav::Json;
using EnginePtr = std::shared_ptr<Engine>;
using session::Session;

inline constexpr double PREBUILD_DELAY_SECONDS = 2.5;
inline constexpr int _REBASE_TRIES = 5;
inline constexpr int _MEMO_TRIES = 3;

// What the cache reads from its neighbours; tests replace members. Empty members use the store,
// the ledger and the engine's default services.
struct Seams {
  std::function<std::vector<divuruvav::Source>()> active_sources;
  std::function<std::string()> saved_base;
  // Loader of stored rows bound to an owner id.
  std::function<divuruvav::TxLoader(const std::string& owner_sid)> tx_loader_for;
  std::function<std::string()> owner_sid;
  std::function<divuruvav::Services()> services;
  // Starts the background classification of a freshly built engine's holdings.
  std::function<void(const EnginePtr&)> schedule_engine;
  double prebuild_delay = PREBUILD_DELAY_SECONDS;
};
void set_seams(Seams seams);
Seams seams();

// Fills the local slot (start-up, outside any request). Idempotent.
void load();

// ---- Slots (per-owner cache) ------------------------------------------------------------------------

EnginePtr _engine();
// Makes `_engine()` return `e` in this thread's context (and contexts copied from it) while alive.
class Viewing {
 public:
  explicit Viewing(EnginePtr e);
  ~Viewing();
  Viewing(const Viewing&) = delete;
  Viewing& operator=(const Viewing&) = delete;
  const EnginePtr& engine() const { return e_; }

 private:
  EnginePtr e_;
  std::optional<ctx::Bind> bind_;
};
EnginePtr _slot_engine(const Session& s);
void _set_engine(EnginePtr e);
void _rebuild_from_sources();
// The same without reuse: a fresh engine, for when nothing of the old one is left to reuse.
void _rebuild_fresh();
void _prebuild(EnginePtr e);
EnginePtr engine_for_today();
EnginePtr _renew(const EnginePtr& old);
divuruvav::TxLoader _tx_loader();
std::recursive_mutex& _base_guard();

// What the routes that change an owner's sources call: a new engine that reuses the old one, built
// in the background; and the current engine, built on the calling thread.
inline void invalidate() { _rebuild_from_sources(); }
EnginePtr ensure_built();

// ---- Display currency ---------------------------------------------------------------------------

void set_display_base(const std::string& ccy);
std::string display_base();
void _apply_desired_base(const std::shared_ptr<Session>& s, const EnginePtr& e);
void _queue_rebase(std::shared_ptr<Session> s, std::string ccy);
void _rebase_slot(const std::shared_ptr<Session>& s, const std::string& ccy);

// ---- Revisions ----------------------------------------------------------------------------------

std::int64_t _engine_serial(const EnginePtr& e);
std::string rev_of(const EnginePtr& e);
std::string _divuruvav_rev();
std::string _divuruvav_shape_rev();

// ---- Answer memo --------------------------------------------------------------------------------

using Compute = std::function<Answer()>;
Answer _engine_memo(const AnswerKey& key, const Compute& compute, bool chart_start = false);
std::optional<Answer> _memo_peek(const EnginePtr& e, const AnswerKey& key);
bool _memo_has(const AnswerKey& key);
void _drop_engine_memo(const AnswerKey& key);
void _drop_engine_memo_where(const std::function<bool(const AnswerKey&)>& pred);
std::vector<std::pair<AnswerKey, Answer>> memo_entries(const EnginePtr& e);
void adopt_memo(const EnginePtr& e, const std::vector<std::pair<AnswerKey, Answer>>& entries);
void _clear_engine_memo();
void _clear_memo_on(const EnginePtr& e);
// Number of keys with a lock on the engine (for checks that no lock is left behind).
std::size_t _memo_lock_count(const EnginePtr& e);
// Background builds and rebases armed, queued or running (tests wait for none before they end).
int _background_threads();

}  // namespace app::engines
