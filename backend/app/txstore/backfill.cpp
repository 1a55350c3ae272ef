// The start-up backfill, and the installation of the ledger into the store and the start-up slot.
#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "app/compat/text.hpp"
#include "app/db/db.hpp"
#include "app/models/conventions.hpp"
#include "app/store/ports.hpp"
#include "app/txstore/txstore.hpp"
#include "app/txstore/internal.hpp"

namespace app::txstore {

void backfill_sources() {
  int added = 0;
  int redone = 0;
  db::with_session([&](db::Session& dbs) {
    dbs.begin_immediate();
    std::unordered_set<std::int64_t> have_rows;
    for (const auto& r : dbs.query("SELECT DISTINCT source_id FROM transactions"))
      have_rows.insert(r.get<std::int64_t>(0));

    // The contents are read only for the sources that need a parse, so a start-up with nothing to
    // do does not pull every stored statement into memory.
    struct Due {
      std::int64_t id;
      std::string owner_sid;
      std::string label;
      std::string kind;
      bool fresh;
    };
    std::vector<Due> due;
    for (const auto& r : dbs.query("SELECT id, owner_sid, label, kind, raw_rev FROM sources ORDER BY id")) {
      const auto id = r.get<std::int64_t>(0);
      const auto kind = r.get<std::string>(3);
      const bool fresh = !have_rows.count(id);
      if (kind == "manual") continue;
      if (!fresh && r.get<std::optional<std::int64_t>>(4).value_or(0) >= models::RAW_REV) continue;
      due.push_back({id, r.get<std::string>(1), r.get<std::string>(2), kind, fresh});
    }

    for (const auto& src : due) {
      auto row = dbs.query_one("SELECT raw_content, options FROM sources WHERE id = ?", {src.id});
      if (!row) continue;
      const std::string content = row->get<std::optional<std::string>>(0).value_or("");
      if (compat::text::strip_view(content).empty()) continue;
      const auto options = row->get<std::optional<std::string>>(1);
      Txs rows;
      try {
        rows = parse_content(src.kind, content, src.label, options);
      } catch (...) {
        log()->warn("[db] backfill {}: parse failed \u2014 {}", src.label, describe_current_exception());
        continue;
      }
      if (!src.fresh && rows.empty()) {
        log()->warn("[db] re-parse {}: no rows; kept the existing ones", src.label);
        continue;
      }
      // A source whose rows cannot be written keeps what it had and is tried again next start-up;
      // the other sources still go ahead.
      try {
        in_savepoint(dbs, [&] {
          if (src.fresh)
            insert_for_source(dbs, src.owner_sid, src.id, rows);
          else
            replace_for_source(dbs, src.owner_sid, src.id, rows);
          dbs.exec("UPDATE sources SET raw_rev = ? WHERE id = ?", {models::RAW_REV, src.id});
        });
      } catch (...) {
        log()->warn("[db] backfill {}: write failed \u2014 {}", src.label, describe_current_exception());
        continue;
      }
      ++(src.fresh ? added : redone);
    }

    std::vector<std::string> owners;
    for (const auto& r : dbs.query("SELECT DISTINCT owner_sid FROM sources WHERE kind IN (?, ?)",
                                   {std::string(LIVE_KINDS[0]), std::string(LIVE_KINDS[1])}))
      owners.push_back(r.get<std::string>(0));
    std::sort(owners.begin(), owners.end());
    for (const auto& sid : owners) {
      try {
        in_savepoint(dbs, [&] { reanchor_live_sources(dbs, sid); });
      } catch (...) {
        log()->warn("[db] re-anchor of an owner's live sources failed \u2014 {}", describe_current_exception());
      }
    }
  });
  if (added > 0) log()->info("[db] backfilled transactions for {} source(s)", added);
  if (redone > 0) log()->info("[db] re-parsed {} source(s) up to raw_rev {}", redone, models::RAW_REV);
}

namespace {

// The records of one parse as the store carries them.
class Batch : public store::TxBatch {
 public:
  explicit Batch(Txs txs, std::vector<std::string> ids = {}) : txs(std::move(txs)), ids(std::move(ids)) {}
  std::size_t size() const override { return txs.size(); }
  Txs txs;
  std::vector<std::string> ids;  // the records' external ids, or empty when not derived yet
};

const std::vector<std::string>& known_ids_of(const store::Txs& batch) {
  static const std::vector<std::string> none;
  if (auto b = dynamic_cast<const Batch*>(batch.get())) return b->ids;
  return none;
}

const Txs& records_of(const store::Txs& batch) {
  static const Txs none;
  if (!batch) return none;
  if (auto b = dynamic_cast<const Batch*>(batch.get())) return b->txs;
  if (batch->size() == 0) return none;
  throw std::invalid_argument("records of another reader cannot be stored by the ledger");
}

}  // namespace

store::Ledger store_ledger() {
  store::Ledger l;
  l.parse_content = [](const std::string& kind, const std::string& content, const std::string& label,
                       const std::optional<std::string>& options) -> store::Txs {
    return std::make_shared<const Batch>(parse_content(kind, content, label, options));
  };
  l.replace_for_source = [](db::Session& s, const std::string& owner, std::int64_t id, const store::Txs& txs) {
    replace_for_source(s, owner, id, records_of(txs));
  };
  l.insert_for_source = [](db::Session& s, const std::string& owner, std::int64_t id, const store::Txs& txs) {
    const Txs& records = records_of(txs);
    auto ids = insert_rows(s, owner, id, records, known_ids_of(txs));
    // PostgreSQL rounds the numeric columns to their scale: only SQLite gives the values back as written.
    if (!records.empty() && s.dialect() == db::Dialect::sqlite)
      keep_parse(owner, id, KeptParse{txs, &records, std::move(ids)});
  };
  l.reanchor_live_sources = [](db::Session& s, const std::string& owner) { return reanchor_live_sources(s, owner); };
  return l;
}

// ---- Parses kept for the first read ---------------------------------------------------------------

namespace {

constexpr std::size_t KEPT_MAX = 4;

std::mutex kept_mu;
// Oldest first.
std::vector<std::pair<std::pair<std::string, std::int64_t>, KeptParse>>& kept() {
  static std::vector<std::pair<std::pair<std::string, std::int64_t>, KeptParse>> v;
  return v;
}

}  // namespace

void keep_parse(const std::string& owner_sid, std::int64_t source_id, KeptParse k) {
  std::lock_guard g(kept_mu);
  auto& v = kept();
  std::erase_if(v, [&](const auto& e) { return e.first == std::pair(owner_sid, source_id); });
  if (v.size() >= KEPT_MAX) v.erase(v.begin());
  v.emplace_back(std::pair(owner_sid, source_id), std::move(k));
}

void forget_parse(const std::string& owner_sid, std::int64_t source_id) {
  std::lock_guard g(kept_mu);
  std::erase_if(kept(), [&](const auto& e) { return e.first == std::pair(owner_sid, source_id); });
}

std::map<std::int64_t, KeptParse> take_parses(const std::string& owner_sid, const std::vector<std::int64_t>& source_ids) {
  std::map<std::int64_t, KeptParse> out;
  std::lock_guard g(kept_mu);
  auto& v = kept();
  for (auto id : source_ids) {
    auto it = std::find_if(v.begin(), v.end(), [&](const auto& e) { return e.first == std::pair(owner_sid, id); });
    if (it == v.end()) continue;
    out.emplace(id, std::move(it->second));
    v.erase(it);
  }
  return out;
}

store::Txs store_batch(Txs txs, std::vector<std::string> ids) {
  if (!ids.empty() && ids.size() != txs.size()) throw std::invalid_argument("one external id per record");
  return std::make_shared<const Batch>(std::move(txs), std::move(ids));
}

void install() {
  store::set_ledger(store_ledger());
}

}  // namespace app::txstore
