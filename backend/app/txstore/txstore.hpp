#pragma once
// The transaction ledger: every stored statement source of an owner becomes rows of the table
// `transactions`, one per import record in reader order, each named within its source by a
// content-derived external id. The ledger converts between import records and rows, writes one
// source's rows inside the caller's session (never a second connection, never a commit), parses a
// stored source through the format catalogue, reads an owner's rows back grouped per source with
// duplicates across overlapping exports dropped and transfer legs flagged, rebuilds the rows of
// live connection sources against the owner's statement files of the same broker, and at start-up
// brings every stored source up to the current parse revision.
//
// Writers run under the owner's write lock of the per-owner store, or at start-up before requests
// are served; the ledger takes no lock and starts no thread. Reads open short sessions of their own.
// Maintenance lines go to the logger "app.txstore" with the tag "[db] ".
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/formats/catalogue.hpp"
#include "app/models/ledger.hpp"
#include "app/parsers/transaction.hpp"

namespace app::db {
class Session;
class Row;
}  // namespace app::db
namespace app::store {
struct Ledger;
class TxBatch;
}  // namespace app::store

namespace app::txstore {

using parsers::Transaction;
using Txs = std::vector<Transaction>;
using Json = nlohmann::ordered_json;

// A row of table `transactions` as the ledger writes it (its `id` is left to the database).
using StoredRow = models::Transaction;

// A source id handed to a writer that no source of the given owner has: nothing is written.
class ForeignSource : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// ---- Rows and external ids ---------------------------------------------------------------------

// The raw map as stored: json.dumps form (", " and ": ", ASCII escapes, NaN/Infinity words).
std::string raw_text(const Json& raw);

// One row per record, in record order: seq from 0, the day as "YYYY-MM-DD", raw as raw_text, and
// the external id numbered per call ("#2", "#3" for repeats of the same digest).
std::vector<StoredRow> row_values(const std::string& owner_sid, std::int64_t source_id, const Txs& txs);
std::vector<StoredRow> rows_from_transactions(const std::string& owner_sid, std::int64_t source_id, const Txs& txs);
std::vector<std::string> external_ids_for(const Txs& txs);

// Stored rows back to import records, in row order. A day that is no ISO day or a raw text that
// is no JSON fails the whole call (std::invalid_argument / compat::json::JsonError).
Txs transactions_from_rows(const std::vector<StoredRow>& rows);
Txs transactions_from_rows(const std::vector<db::Row>& rows);

// Writes the rows of `txs` for the source through `dbs` in list order (multi-row inserts); an empty
// list issues no statement. Refuses (ForeignSource) a source that `owner_sid` does not own.
void insert_for_source(db::Session& dbs, const std::string& owner_sid, std::int64_t source_id, const Txs& txs);
// Deletes the source's rows, then inserts `txs`; only rows of a source of `owner_sid` are touched.
void replace_for_source(db::Session& dbs, const std::string& owner_sid, std::int64_t source_id, const Txs& txs);

// ---- Source content parsing --------------------------------------------------------------------

inline constexpr std::array<std::string_view, 2> LIVE_KINDS{"snaptrade", "connector"};
inline constexpr std::array<std::string_view, 1> APP_KINDS{"ai-import"};
inline constexpr std::string_view AI_IMPORT_KIND = "ai-import";
bool is_live_kind(std::string_view kind) noexcept;

// Readers of the kinds whose subsystems install them (the broker aggregator "snaptrade", the
// connector documents "connector" and the AI import "ai-import"). `context` is the anchor context
// of a live source, null when there is none. Until a reader is installed its kind is refused with
// ImportRefused.
using ContextReader =
    std::function<Txs(std::string_view content, std::string_view label, const Txs* context)>;
void set_reader(const std::string& kind, ContextReader reader);  // an empty reader removes it

// Every kind that has a reader: the registered formats in catalogue order, then the three above.
std::vector<std::string> PARSERS();
// The platform list of the format catalogue (one record per statement platform).
std::vector<formats::PlatformRow> CSV_PLATFORMS();


// Parses a stored source. A live kind with a non-empty context gets the context; every other call
// gets the label and the options its format declares. A kind without a reader is read by the
// Revolut statement reader with the label alone. Catches nothing.
Txs parse_content(const std::string& kind, std::string_view content, std::string_view label,
                  const Txs* context = nullptr, const Json* options = nullptr);
Txs parse_content(const std::string& kind, std::string_view content, std::string_view label,
                  const std::optional<std::string>& options_text);

// Newest day ("YYYY-MM-DD") of the owner's file-source rows of `broker`, or nullopt.
std::optional<std::string> csv_newest_date(const std::string& owner_sid, const std::string& broker);
// Labels (sorted, each once) of the owner's file sources holding rows of `broker`.
std::vector<std::string> csv_overlap_labels(const std::string& owner_sid, const std::string& broker);

// ---- Grouped loading and transfer legs ---------------------------------------------------------

// One ledger row in the fixed column order of _row_columns().
struct LedgerRow {
  std::int64_t source_id = 0;
  std::string external_id;
  std::string date;
  std::string source;
  std::string broker;
  std::string kind;
  std::string instrument_key;
  std::string name;
  double quantity = 0.0;
  std::optional<double> amount_eur;
  std::optional<double> amount;
  std::optional<std::string> currency;
  std::optional<double> price;
  std::optional<double> fee_eur;
  std::string raw = "{}";
};
const std::vector<std::string>& _row_columns();

using Leg = std::pair<std::int64_t, std::string>;  // (source id, external id)
using Grouped = std::vector<std::pair<std::int64_t, Txs>>;  // request order, one entry per id

// The account a source belongs to, by source id. Rows repeated across two sources are dropped
// only when the sources may be the same account: a source without an entry (or with an empty one)
// may be any account; two sources with different non-empty entries are different accounts and
// keep their rows.
using AccountOf = std::map<std::int64_t, std::string>;

Grouped group_rows(const std::vector<std::int64_t>& source_ids, const std::vector<LedgerRow>& rows,
                   const std::set<Leg>& internal, const AccountOf& accounts = {});
std::vector<LedgerRow> stored_rows(std::int64_t source_id, const Txs& txs);
std::set<Leg> confirmed_transfer_legs(const std::string& owner_sid);
std::map<std::string, std::set<std::string>> external_ids_by_label(const std::string& owner_sid);
// The distinct instrument keys of the owner's stored rows.
std::set<std::string> instrument_keys(const std::string& owner_sid);

// The owner's rows of the given sources, grouped. The accounts of the sources are the display
// names the owner gave them (settings "accountNames"); unnamed sources may be any account.
Grouped load_for_sources_grouped(const std::string& owner_sid, const std::vector<std::int64_t>& source_ids);
Txs load_for_sources(const std::string& owner_sid, const std::vector<std::int64_t>& source_ids);

// The seam through which the display names are read (default: the store's settings document).
using AccountNamesReader = std::function<std::map<std::string, std::string>(const std::string& owner_sid)>;
void set_account_names_reader(AccountNamesReader reader);  // empty: the default

// ---- Live-source re-anchoring ------------------------------------------------------------------

// Anchor brokers of the connectors (connector id -> broker of its statement files) and of the
// aggregator's brokerage slugs; the connector and aggregator subsystems read the same tables.
const std::map<std::string, std::string>& CONNECTOR_CSV_BROKERS();
const std::map<std::string, std::string>& CSV_BROKERS();

// The broker under which the statement files of a live source's account are stored, "" when none
// can be read. Never throws.
std::string live_source_broker(std::string_view kind, std::string_view content);
Txs anchor_context(db::Session& dbs, const std::string& owner_sid, std::int64_t source_id, const std::string& broker);

struct RowShape {
  std::string date, external_id, name, raw;
  friend bool operator==(const RowShape&, const RowShape&) = default;
};
std::vector<RowShape> _row_shape(const std::vector<StoredRow>& rows);

// Re-parses the owner's enabled live sources against their anchor contexts inside `dbs` and
// rewrites those whose row shape changed; returns how many were rewritten. A source whose parse
// (or whose anchor context) cannot be read is logged and skipped; the others still run.
int reanchor_live_sources(db::Session& dbs, const std::string& owner_sid);

// ---- Start-up backfill -------------------------------------------------------------------------

// Parses every source stored under an older parse revision, and every source without rows, then
// re-anchors the live sources of every owner that has one; one transaction. A source that cannot
// be parsed or written, and an owner whose re-anchoring fails, is logged and skipped.
void backfill_sources();

// The ledger as the per-owner store reaches it (its default), and records wrapped for the store.
// `ids`, when given, are the records' external ids in order (external_ids_for), already derived
// by the caller: the insert writes them instead of hashing every row again.
store::Ledger store_ledger();
std::shared_ptr<const store::TxBatch> store_batch(Txs txs, std::vector<std::string> ids = {});

// Installs the ledger into the per-owner store again (after a test or a caller replaced it). The
// start-up backfill step defaults to backfill_sources in the desktop assembly, which the ledger
// does not reach up to.
void install();

}  // namespace app::txstore
