// Conversion between import records and `transactions` rows, and the writers of one source's rows.
#include <algorithm>

#include "app/compat/dates.hpp"
#include "app/compat/json.hpp"
#include "app/db.hpp"
#include "app/parsers/row_id.hpp"
#include "app/txstore.hpp"
#include "app/txstore/internal.hpp"

namespace app::txstore {

namespace {

const std::vector<std::string>& insert_columns() {
  static const std::vector<std::string> columns = {
      "owner_sid", "source_id", "seq",    "date",  "source",   "broker",   "kind", "instrument_key", "name",
      "quantity",  "amount_eur", "amount", "price", "fee_eur", "currency", "raw",  "external_id"};
  return columns;
}

// The one place that derives a row's stored texts: hands `emit` each record in order with its
// seq, its day text, its raw text and its external id. The day text is written once and hashed
// from there; the hashed text is built in one buffer for every row.
template <class Emit>
void each_row(const Txs& txs, Emit&& emit) {
  parsers::SeenRowIds seen;
  seen.reserve(txs.size());
  std::string key;
  std::int64_t seq = 0;
  for (const auto& t : txs) {
    std::string day = compat::dates::isoformat(t.date);
    std::string raw = raw_text(t.raw);
    key.clear();
    parsers::append_row_key_text(key, t.broker, day, t.kind, t.instrument_key, t.quantity, t.price, t.amount,
                                 t.currency, t.amount_eur);
    emit(t, seq++, std::move(day), std::move(raw), parsers::row_external_id(key, seen));
  }
}

// The bound values of each row, in insert_columns() order, built straight from the records.
std::vector<std::vector<db::Value>> insert_values(const std::string& owner_sid, std::int64_t source_id,
                                                  const Txs& txs) {
  std::vector<std::vector<db::Value>> out;
  out.reserve(txs.size());
  const std::size_t width = insert_columns().size();
  each_row(txs, [&](const Transaction& t, std::int64_t seq, std::string day, std::string raw, std::string ext) {
    auto& v = out.emplace_back();
    v.reserve(width);
    v.emplace_back(owner_sid);
    v.emplace_back(source_id);
    v.emplace_back(seq);
    v.emplace_back(std::move(day));
    v.emplace_back(t.source);
    v.emplace_back(t.broker);
    v.emplace_back(t.kind);
    v.emplace_back(t.instrument_key);
    v.emplace_back(t.name);
    v.emplace_back(t.quantity);
    v.emplace_back(t.amount_eur);
    v.emplace_back(t.amount);
    v.emplace_back(t.price);
    v.emplace_back(t.fee_eur);
    v.emplace_back(t.currency);
    v.emplace_back(std::move(raw));
    v.emplace_back(std::move(ext));
  });
  return out;
}

}  // namespace

std::string raw_text(const Json& raw) { return compat::json::dumps(raw); }

Json parse_raw(std::string_view text) {
  if (text == "{}") return Json::object();
  return compat::json::loads(text);
}

parsers::Date parse_day(std::string_view text) {
  auto d = compat::dates::parse_iso_date(text);
  if (!d) throw std::invalid_argument("Invalid isoformat string: '" + std::string(text) + "'");
  return *d;
}

std::vector<StoredRow> row_values(const std::string& owner_sid, std::int64_t source_id, const Txs& txs) {
  std::vector<StoredRow> out;
  out.reserve(txs.size());
  each_row(txs, [&](const Transaction& t, std::int64_t seq, std::string day, std::string raw, std::string ext) {
    StoredRow& r = out.emplace_back();
    r.owner_sid = owner_sid;
    r.source_id = source_id;
    r.seq = seq;
    r.date = std::move(day);
    r.source = t.source;
    r.broker = t.broker;
    r.kind = t.kind;
    r.instrument_key = t.instrument_key;
    r.name = t.name;
    r.quantity = t.quantity;
    r.amount_eur = t.amount_eur;
    r.amount = t.amount;
    r.price = t.price;
    r.fee_eur = t.fee_eur;
    r.currency = t.currency;
    r.raw = std::move(raw);
    r.external_id = std::move(ext);
  });
  return out;
}

std::vector<StoredRow> rows_from_transactions(const std::string& owner_sid, std::int64_t source_id,
                                              const Txs& txs) {
  return row_values(owner_sid, source_id, txs);
}

std::vector<std::string> external_ids_for(const Txs& txs) {
  std::vector<std::string> out;
  out.reserve(txs.size());
  parsers::SeenRowIds seen;
  seen.reserve(txs.size());
  for (const auto& t : txs) out.push_back(parsers::transaction_external_id(t, seen));
  return out;
}

Transaction record_of(const StoredRow& r) {
  Transaction t;
  t.date = parse_day(r.date);
  t.source = r.source;
  t.broker = r.broker;
  t.kind = r.kind;
  t.instrument_key = r.instrument_key;
  t.name = r.name;
  t.quantity = r.quantity;
  t.amount_eur = r.amount_eur;
  t.amount = r.amount;
  t.currency = r.currency;
  t.price = r.price;
  t.fee_eur = r.fee_eur;
  t.raw = parse_raw(r.raw);
  return t;
}

Transaction record_of(const db::Row& row) {
  Transaction t;
  t.date = parse_day(row.get<std::string>("date"));
  t.source = row.get<std::string>("source");
  t.broker = row.get<std::string>("broker");
  t.kind = row.get<std::string>("kind");
  t.instrument_key = row.get<std::string>("instrument_key");
  t.name = row.get<std::string>("name");
  t.quantity = row.get<double>("quantity");
  t.amount_eur = row.get<std::optional<double>>("amount_eur");
  t.amount = row.get<std::optional<double>>("amount");
  t.currency = row.get<std::optional<std::string>>("currency");
  t.price = row.get<std::optional<double>>("price");
  t.fee_eur = row.get<std::optional<double>>("fee_eur");
  t.raw = parse_raw(row.get<std::string>("raw"));
  return t;
}

Txs transactions_from_rows(const std::vector<StoredRow>& rows) {
  Txs out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(record_of(r));
  return out;
}

Txs transactions_from_rows(const std::vector<db::Row>& rows) {
  Txs out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(record_of(r));
  return out;
}

void require_owned(db::Session& dbs, const std::string& owner_sid, std::int64_t source_id) {
  if (!dbs.query_one("SELECT 1 FROM sources WHERE id = ? AND owner_sid = ?", {source_id, owner_sid}))
    throw ForeignSource("source " + std::to_string(source_id) + " is not a source of this owner");
}

void insert_for_source(db::Session& dbs, const std::string& owner_sid, std::int64_t source_id, const Txs& txs) {
  if (txs.empty()) return;
  // Every row is built (and every raw map written) before the first statement runs.
  const auto values = insert_values(owner_sid, source_id, txs);
  require_owned(dbs, owner_sid, source_id);
  db::bulk_insert(dbs, "transactions", insert_columns(), values);
}

void replace_for_source(db::Session& dbs, const std::string& owner_sid, std::int64_t source_id, const Txs& txs) {
  const auto values = insert_values(owner_sid, source_id, txs);
  require_owned(dbs, owner_sid, source_id);
  dbs.exec("DELETE FROM transactions WHERE source_id = ? AND owner_sid = ?", {source_id, owner_sid});
  db::bulk_insert(dbs, "transactions", insert_columns(), values);
}

}  // namespace app::txstore
