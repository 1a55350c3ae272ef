// Conversion between import records and `transactions` rows, and the writers of one source's rows.
#include <algorithm>
#include <array>
#include <string_view>

#include "app/compat/dates.hpp"
#include "app/compat/json.hpp"
#include "app/db/db.hpp"
#include "app/parsers/row_id.hpp"
#include "app/txstore/txstore.hpp"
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
// seq, its day text, its raw text and its external id, as views that last for the call. The day
// text is written once and hashed from there; the other texts are built in buffers reused for
// every row.
// `known_ids`, when not empty, are the ids already derived (one per record), taken as they are.
template <class Emit>
void each_row(const Txs& txs, Emit&& emit, const std::vector<std::string>& known_ids = {}) {
  const bool derive = known_ids.empty();
  parsers::SeenRowIds seen;
  if (derive) seen.reserve(txs.size());
  std::string key, raw, id;
  std::int64_t seq = 0;
  for (const auto& t : txs) {
    const std::string day = compat::dates::isoformat(t.date);
    raw.clear();
    compat::json::dump_to(raw, t.raw);
    std::string_view row_id;
    if (derive) {
      key.clear();
      parsers::append_row_key_text(key, t.broker, day, t.kind, t.instrument_key, t.quantity, t.price, t.amount,
                                   t.currency, t.amount_eur);
      id.clear();
      parsers::append_row_external_id(id, key, seen);
      row_id = id;
    } else {
      row_id = known_ids[static_cast<std::size_t>(seq)];
    }
    emit(t, seq++, std::string_view(day), std::string_view(raw), row_id);
  }
}

// The derived texts of a whole source (day, raw text, external id per row) laid end to end in
// one buffer, so that the writer binds them, like the records' own fields, where they lie.
class DerivedTexts {
 public:
  explicit DerivedTexts(const Txs& txs, const std::vector<std::string>& known_ids = {}) {
    ends_.reserve(txs.size());
    buf_.reserve(txs.size() * 96);
    each_row(
        txs,
        [&](const Transaction&, std::int64_t, std::string_view day, std::string_view raw, std::string_view id) {
          buf_ += day;
          const std::size_t day_end = buf_.size();
          buf_ += raw;
          const std::size_t raw_end = buf_.size();
          buf_ += id;
          ends_.push_back({day_end, raw_end, buf_.size()});
        },
        known_ids);
  }
  // Valid while this object lives and is not changed.
  std::string_view day(std::size_t r) const { return span(start(r), ends_[r][0]); }
  std::string_view raw(std::size_t r) const { return span(ends_[r][0], ends_[r][1]); }
  std::string_view id(std::size_t r) const { return span(ends_[r][1], ends_[r][2]); }

 private:
  std::string buf_;
  std::vector<std::array<std::size_t, 3>> ends_;
  std::size_t start(std::size_t r) const { return r ? ends_[r - 1][2] : 0; }
  std::string_view span(std::size_t b, std::size_t e) const { return std::string_view(buf_).substr(b, e - b); }
};

// Writes the rows in insert_columns() order: every text is bound in place, nothing is copied.
void write_rows(db::Session& dbs, const std::string& owner_sid, std::int64_t source_id, const Txs& txs,
                const DerivedTexts& texts) {
  using db::Cell;
  db::bulk_insert(dbs, "transactions", insert_columns(), txs.size(), [&](std::size_t r, Cell* c) {
    const Transaction& t = txs[r];
    c[0] = Cell::text(owner_sid);
    c[1] = Cell::integer(source_id);
    c[2] = Cell::integer(static_cast<std::int64_t>(r));
    c[3] = Cell::text(texts.day(r));
    c[4] = Cell::text(t.source);
    c[5] = Cell::text(t.broker);
    c[6] = Cell::text(t.kind);
    c[7] = Cell::text(t.instrument_key);
    c[8] = Cell::text(t.name);
    c[9] = Cell::real(t.quantity);
    c[10] = Cell::real_or_null(t.amount_eur);
    c[11] = Cell::real_or_null(t.amount);
    c[12] = Cell::real_or_null(t.price);
    c[13] = Cell::real_or_null(t.fee_eur);
    c[14] = Cell::text_or_null(t.currency);
    c[15] = Cell::text(texts.raw(r));
    c[16] = Cell::text(texts.id(r));
  });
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
  each_row(txs, [&](const Transaction& t, std::int64_t seq, std::string_view day, std::string_view raw,
                    std::string_view id) {
    StoredRow& r = out.emplace_back();
    r.owner_sid = owner_sid;
    r.source_id = source_id;
    r.seq = seq;
    r.date = day;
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
    r.raw = raw;
    r.external_id = id;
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
  forget_parse(owner_sid, source_id);
  insert_rows(dbs, owner_sid, source_id, txs);
}

std::vector<std::string> insert_rows(db::Session& dbs, const std::string& owner_sid, std::int64_t source_id,
                                     const Txs& txs, std::vector<std::string> known_ids) {
  if (txs.empty()) return {};
  if (!known_ids.empty() && known_ids.size() != txs.size()) throw std::invalid_argument("one external id per record");
  // Every row's texts are built (and every raw map written) before the first statement runs.
  const DerivedTexts texts(txs, known_ids);
  require_owned(dbs, owner_sid, source_id);
  write_rows(dbs, owner_sid, source_id, txs, texts);
  if (!known_ids.empty()) return known_ids;
  std::vector<std::string> ids;
  ids.reserve(txs.size());
  for (std::size_t r = 0; r < txs.size(); ++r) ids.emplace_back(texts.id(r));
  return ids;
}

void replace_for_source(db::Session& dbs, const std::string& owner_sid, std::int64_t source_id, const Txs& txs) {
  const DerivedTexts texts(txs);
  require_owned(dbs, owner_sid, source_id);
  forget_parse(owner_sid, source_id);
  dbs.exec("DELETE FROM transactions WHERE source_id = ? AND owner_sid = ?", {source_id, owner_sid});
  write_rows(dbs, owner_sid, source_id, txs, texts);
}

}  // namespace app::txstore
