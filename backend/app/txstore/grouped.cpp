// Reading an owner's stored ledger back per source, with duplicates across overlapping exports
// dropped and the legs of transfers between the owner's own accounts flagged.
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "app/compat/json.hpp"
#include "app/compat/text.hpp"
#include "app/db/db.hpp"
#include "app/parsers/row_id.hpp"
#include "app/txstore/txstore.hpp"
#include "app/txstore/internal.hpp"

namespace app::txstore {

namespace {

struct LegHash {
  std::size_t operator()(const Leg& l) const noexcept {
    return std::hash<std::string>{}(l.second) ^ (std::hash<std::int64_t>{}(l.first) * 0x9E3779B97F4A7C15ull);
  }
};

std::mutex names_mu;
AccountNamesReader& names_reader() {
  static AccountNamesReader reader;
  return reader;
}

// label -> display name from the owner's settings document; unreadable documents name nothing.
std::map<std::string, std::string> stored_account_names(db::Session& s, const std::string& owner_sid) {
  std::map<std::string, std::string> out;
  auto data = s.scalar<std::string>("SELECT data FROM settings WHERE owner_sid = ?", {owner_sid});
  if (!data) return out;
  Json doc;
  try {
    doc = compat::json::loads(*data);
  } catch (const std::exception&) {
    return out;
  }
  if (!doc.is_object()) return out;
  auto it = doc.find("accountNames");
  if (it == doc.end() || !it->is_object()) return out;
  for (auto n = it->begin(); n != it->end(); ++n) {
    if (!n.value().is_string()) continue;
    std::string name = compat::text::strip(n.value().get<std::string>());
    if (!name.empty()) out[n.key()] = std::move(name);
  }
  return out;
}

LedgerRow ledger_row_of(const db::Row& r) {
  LedgerRow row;
  row.source_id = r.get<std::int64_t>(0);
  row.external_id = r.get<std::string>(1);
  row.date = r.get<std::string>(2);
  row.source = r.get<std::string>(3);
  row.broker = r.get<std::string>(4);
  row.kind = r.get<std::string>(5);
  row.instrument_key = r.get<std::string>(6);
  row.name = r.get<std::string>(7);
  row.quantity = r.get<double>(8);
  row.amount_eur = r.get<std::optional<double>>(9);
  row.amount = r.get<std::optional<double>>(10);
  row.currency = r.get<std::optional<std::string>>(11);
  row.price = r.get<std::optional<double>>(12);
  row.fee_eur = r.get<std::optional<double>>(13);
  row.raw = r.get<std::string>(14);
  return row;
}

// One row of a source as the grouping reads it: its external id, and either the stored row or the
// record the upload kept (keep_parse, internal.hpp).
struct RowRef {
  const std::string* external_id;
  const LedgerRow* row;
  const Transaction* rec;
};
using RowsBySource = std::unordered_map<std::int64_t, std::vector<RowRef>>;

Grouped group_refs(const std::vector<std::int64_t>& source_ids, const RowsBySource& by_source,
                   const std::set<Leg>& internal, const AccountOf& accounts);

std::string placeholders(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += i ? ", ?" : "?";
  return s;
}

}  // namespace

const std::vector<std::string>& _row_columns() {
  static const std::vector<std::string> cols{"source_id", "external_id", "date",   "source",   "broker",
                                             "kind",      "instrument_key", "name", "quantity", "amount_eur",
                                             "amount",    "currency",    "price",  "fee_eur",  "raw"};
  return cols;
}

void set_account_names_reader(AccountNamesReader reader) {
  std::lock_guard lock(names_mu);
  names_reader() = std::move(reader);
}

Grouped group_rows(const std::vector<std::int64_t>& source_ids, const std::vector<LedgerRow>& rows,
                   const std::set<Leg>& internal, const AccountOf& accounts) {
  RowsBySource by_source;
  for (const auto& r : rows) by_source[r.source_id].push_back({&r.external_id, &r, nullptr});
  return group_refs(source_ids, by_source, internal, accounts);
}

namespace {

Grouped group_refs(const std::vector<std::int64_t>& source_ids, const RowsBySource& by_source,
                   const std::set<Leg>& internal, const AccountOf& accounts) {
  std::unordered_set<Leg, LegHash> internal_legs(internal.begin(), internal.end());
  std::size_t total = 0;
  for (const auto& [id, refs] : by_source) total += refs.size();

  // External id -> the accounts of the sources that gave it so far ("" for an unnamed source).
  std::unordered_map<std::string, std::vector<std::string>> seen;
  seen.reserve(total);
  Grouped out;
  out.reserve(source_ids.size());
  std::vector<std::pair<std::size_t, std::size_t>> declared;  // (list, position)

  for (auto id : source_ids) {
    out.emplace_back(id, Txs{});
    auto bucket = by_source.find(id);
    if (bucket == by_source.end()) continue;
    const auto acc_it = accounts.find(id);
    const std::string account = acc_it == accounts.end() ? std::string() : acc_it->second;
    Txs& keep = out.back().second;
    keep.reserve(bucket->second.size());
    for (const RowRef& ref : bucket->second) {
      auto& givers = seen[*ref.external_id];
      bool repeat = false;
      for (const auto& g : givers)
        if (g.empty() || account.empty() || g == account) {
          repeat = true;
          break;
        }
      if (repeat) continue;
      givers.push_back(account);

      Transaction t;
      if (ref.rec) {
        // The record as the upload parsed and stored it: the values the row reads back as (a
        // numeric column keeps no negative zero).
        t = *ref.rec;
        auto unsigned_zero = [](double& x) {
          if (x == 0.0) x = 0.0;
        };
        unsigned_zero(t.quantity);
        for (auto* v : {&t.amount_eur, &t.amount, &t.price, &t.fee_eur})
          if (*v) unsigned_zero(**v);
      } else {
        const LedgerRow* r = ref.row;
        t.raw = parse_raw(r->raw);
        t.date = parse_day(r->date);
        t.source = r->source;
        t.broker = r->broker;
        t.kind = r->kind;
        t.instrument_key = r->instrument_key;
        t.name = r->name;
        t.quantity = r->quantity;
        t.amount_eur = r->amount_eur;
        t.amount = r->amount;
        t.currency = r->currency;
        t.price = r->price;
        t.fee_eur = r->fee_eur;
      }
      if (internal_legs.count(Leg{id, *ref.external_id})) t.raw["internalTransfer"] = true;
      const bool declares = t.raw.is_object() && t.raw.contains("xferPair");
      keep.push_back(std::move(t));
      if (declares) declared.emplace_back(out.size() - 1, keep.size() - 1);
    }
  }

  if (!declared.empty()) {
    std::vector<parsers::TransferLegView> legs;
    legs.reserve(declared.size());
    for (auto [list, pos] : declared) {
      const Transaction& t = out[list].second[pos];
      legs.push_back({&t.raw, t.kind == "trade" ? std::optional<double>(t.quantity) : t.amount, t.date});
    }
    for (auto i : parsers::paired_transfer_legs(legs)) {
      auto [list, pos] = declared[i];
      out[list].second[pos].raw["internalTransfer"] = true;
    }
  }
  return out;
}

}  // namespace

std::vector<LedgerRow> stored_rows(std::int64_t source_id, const Txs& txs) {
  std::vector<LedgerRow> out;
  out.reserve(txs.size());
  for (auto& r : rows_from_transactions("", source_id, txs)) {
    LedgerRow row;
    row.source_id = r.source_id;
    row.external_id = std::move(r.external_id);
    row.date = std::move(r.date);
    row.source = std::move(r.source);
    row.broker = std::move(r.broker);
    row.kind = std::move(r.kind);
    row.instrument_key = std::move(r.instrument_key);
    row.name = std::move(r.name);
    row.quantity = r.quantity;
    row.amount_eur = r.amount_eur;
    row.amount = r.amount;
    row.currency = std::move(r.currency);
    row.price = r.price;
    row.fee_eur = r.fee_eur;
    row.raw = std::move(r.raw);
    out.push_back(std::move(row));
  }
  return out;
}

std::set<Leg> confirmed_transfer_legs(const std::string& owner_sid) {
  return db::with_session([&](db::Session& s) {
    std::set<Leg> out;
    for (const auto& r : s.query("SELECT sell_source_id, sell_external_id, buy_source_id, buy_external_id "
                                 "FROM transfer_links WHERE owner_sid = ? AND status = ?",
                                 {owner_sid, "confirmed"})) {
      out.emplace(r.get<std::int64_t>(0), r.get<std::string>(1));
      out.emplace(r.get<std::int64_t>(2), r.get<std::string>(3));
    }
    return out;
  });
}

std::map<std::string, std::set<std::string>> external_ids_by_label(const std::string& owner_sid) {
  return db::with_session([&](db::Session& s) {
    std::map<std::string, std::set<std::string>> out;
    for (const auto& r : s.query("SELECT s.label, t.external_id FROM sources s JOIN transactions t "
                                 "ON t.source_id = s.id WHERE s.owner_sid = ?",
                                 {owner_sid}))
      out[r.get<std::string>(0)].insert(r.get<std::string>(1));
    return out;
  });
}

std::set<std::string> instrument_keys(const std::string& owner_sid) {
  return db::with_session([&](db::Session& s) {
    std::set<std::string> out;
    for (const auto& r : s.query("SELECT DISTINCT instrument_key FROM transactions WHERE owner_sid = ? AND "
                                 "instrument_key <> ''",
                                 {owner_sid}))
      out.insert(r.get<std::string>(0));
    return out;
  });
}

Grouped load_for_sources_grouped(const std::string& owner_sid, const std::vector<std::int64_t>& source_ids) {
  if (source_ids.empty()) return {};
  std::vector<LedgerRow> rows;
  AccountOf accounts;
  AccountNamesReader reader;
  {
    std::lock_guard lock(names_mu);
    reader = names_reader();
  }
  std::map<std::string, std::string> names;
  std::vector<std::pair<std::int64_t, std::string>> labels;
  auto kept = take_parses(owner_sid, source_ids);
  db::with_session([&](db::Session& s) {
    std::vector<db::Value> params{owner_sid};
    for (auto id : source_ids) params.emplace_back(id);
    // A kept parse stands for its source's rows only while the ledger holds as many of them.
    if (!kept.empty()) {
      std::vector<db::Value> ids{owner_sid};
      for (const auto& [id, k] : kept) ids.emplace_back(id);
      std::map<std::int64_t, std::size_t> counts;
      for (const auto& r : s.query("SELECT source_id, COUNT(*) FROM transactions WHERE owner_sid = ? AND source_id IN (" +
                                       placeholders(kept.size()) + ") GROUP BY source_id",
                                   db::Params(ids)))
        counts[r.get<std::int64_t>(0)] = static_cast<std::size_t>(r.get<std::int64_t>(1));
      std::erase_if(kept, [&](const auto& e) {
        return counts[e.first] != e.second.records->size() || e.second.external_ids.size() != e.second.records->size();
      });
    }
    std::vector<db::Value> read{owner_sid};
    for (auto id : source_ids)
      if (!kept.count(id)) read.emplace_back(id);
    if (read.size() > 1) {
      std::string sql = "SELECT ";
      for (std::size_t i = 0; i < _row_columns().size(); ++i) {
        if (i) sql += ", ";
        sql += '"' + _row_columns()[i] + '"';
      }
      sql += " FROM transactions WHERE owner_sid = ? AND source_id IN (" + placeholders(read.size() - 1) +
             ") ORDER BY source_id, seq";
      const auto result = s.query(sql, db::Params(read));
      rows.reserve(result.size());
      for (const auto& r : result) rows.push_back(ledger_row_of(r));
    }
    for (const auto& r : s.query("SELECT id, label FROM sources WHERE owner_sid = ? AND id IN (" +
                                     placeholders(source_ids.size()) + ")",
                                 db::Params(params)))
      labels.emplace_back(r.get<std::int64_t>(0), r.get<std::string>(1));
    if (!reader) names = stored_account_names(s, owner_sid);
  });
  if (reader) names = reader(owner_sid);
  for (const auto& [id, label] : labels) {
    auto it = names.find(label);
    if (it != names.end()) accounts[id] = it->second;
  }
  RowsBySource by_source;
  for (const auto& r : rows) by_source[r.source_id].push_back({&r.external_id, &r, nullptr});
  for (const auto& [id, k] : kept) {
    auto& refs = by_source[id];
    refs.reserve(k.records->size());
    for (std::size_t i = 0; i < k.records->size(); ++i) refs.push_back({&k.external_ids[i], nullptr, &(*k.records)[i]});
  }
  return group_refs(source_ids, by_source, confirmed_transfer_legs(owner_sid), accounts);
}

Txs load_for_sources(const std::string& owner_sid, const std::vector<std::int64_t>& source_ids) {
  Txs out;
  for (auto& [id, list] : load_for_sources_grouped(owner_sid, source_ids))
    for (auto& t : list) out.push_back(std::move(t));
  return out;
}

}  // namespace app::txstore
