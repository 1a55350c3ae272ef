// Live-source re-anchoring: the rows of a live connection follow the owner's statement files of the
// same broker, which place the account's opening date, lots and cash.
#include "app/compat/json.hpp"
#include "app/compat/text.hpp"
#include "app/db/db.hpp"
#include "app/security/keycrypt.hpp"
#include "app/txstore/txstore.hpp"
#include "app/txstore/internal.hpp"

namespace app::txstore {

namespace {

std::string text_of(const Json& v) {
  if (v.is_null()) return {};
  if (v.is_string()) return v.get<std::string>();
  return compat::json::dumps(v);
}

// A member of an object; an absent or empty member reads as an empty object, anything that is
// not an object fails.
const Json& member_object(const Json& doc, const char* key) {
  static const Json empty = Json::object();
  if (!doc.is_object()) throw std::invalid_argument("not an object");
  auto it = doc.find(key);
  if (it == doc.end() || !compat::text::truthy(*it)) return empty;
  if (!it->is_object()) throw std::invalid_argument("not an object");
  return *it;
}

std::string placeholders(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += i ? ", ?" : "?";
  return s;
}

}  // namespace

const std::map<std::string, std::string>& CONNECTOR_CSV_BROKERS() {
  static const std::map<std::string, std::string> brokers{
      {"binance", "binance"}, {"coinbase", "coinbase"},     {"coinmate", ""},
      {"ibkr_flex", "ibkr"},  {"kraken", "kraken"},         {"trading212", "trading212"},
  };
  return brokers;
}

const std::map<std::string, std::string>& CSV_BROKERS() {
  static const std::map<std::string, std::string> brokers{
      {"DEGIRO", "degiro"},
      {"KRAKEN", "kraken"},
      {"BINANCE", "binance"},
      {"INTERACTIVE-BROKERS-FLEX", "ibkr"},
  };
  return brokers;
}

std::string live_source_broker(std::string_view kind, std::string_view content) {
  try {
    if (kind == "connector") {
      const std::string_view trimmed = compat::text::strip_view(content);
      std::optional<std::string> doc_text;
      if (trimmed.starts_with('{'))
        doc_text = std::string(trimmed);
      else
        doc_text = keycrypt::decrypt(trimmed);
      const std::string text = doc_text && !doc_text->empty() ? *doc_text : "{}";
      const Json doc = compat::json::loads(text);
      if (!doc.is_object()) return {};
      auto it = doc.find("exchange");
      const std::string exchange = it == doc.end() || !compat::text::truthy(*it) ? std::string() : text_of(*it);
      auto found = CONNECTOR_CSV_BROKERS().find(exchange);
      return found == CONNECTOR_CSV_BROKERS().end() ? std::string() : found->second;
    }
    if (kind == "snaptrade") {
      const Json doc = compat::json::loads(content.empty() ? std::string_view("{}") : content);
      if (!doc.is_object()) return {};
      const Json& brokerage = member_object(member_object(doc, "connection"), "brokerage");
      auto it = brokerage.find("slug");
      const std::string slug = it == brokerage.end() || !compat::text::truthy(*it) ? std::string() : text_of(*it);
      auto found = CSV_BROKERS().find(compat::text::upper(slug));
      return found == CSV_BROKERS().end() ? std::string() : found->second;
    }
  } catch (...) {
  }
  return {};
}

Txs anchor_context(db::Session& dbs, const std::string& owner_sid, std::int64_t source_id, const std::string& broker) {
  if (broker.empty()) return {};
  std::vector<db::Value> ids;
  for (const auto& r : dbs.query("SELECT DISTINCT s.id FROM sources s JOIN transactions t ON t.source_id = s.id "
                                 "WHERE s.owner_sid = ? AND s.enabled = ? AND s.kind NOT IN (?, ?) AND s.id <> ? "
                                 "AND t.broker = ? ORDER BY s.id",
                                 {owner_sid, true, std::string(LIVE_KINDS[0]), std::string(LIVE_KINDS[1]), source_id,
                                  broker}))
    ids.emplace_back(r.get<std::int64_t>(0));
  if (ids.empty()) return {};
  std::vector<db::Value> params{owner_sid};
  params.insert(params.end(), ids.begin(), ids.end());
  const auto rows = dbs.query(
      "SELECT \"date\", \"source\", \"broker\", \"kind\", \"instrument_key\", \"name\", \"quantity\", "
      "\"amount_eur\", \"amount\", \"currency\", \"price\", \"fee_eur\", \"raw\" FROM transactions "
      "WHERE owner_sid = ? AND source_id IN (" +
          placeholders(ids.size()) + ") ORDER BY source_id, seq",
      db::Params(params));
  return transactions_from_rows(rows);
}

std::vector<RowShape> _row_shape(const std::vector<StoredRow>& rows) {
  std::vector<RowShape> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back({r.date, r.external_id, r.name, r.raw});
  return out;
}

int reanchor_live_sources(db::Session& dbs, const std::string& owner_sid) {
  struct Live {
    std::int64_t id;
    std::string label, kind, content;
  };
  std::vector<Live> live;
  for (const auto& r : dbs.query("SELECT id, label, kind, raw_content FROM sources "
                                 "WHERE owner_sid = ? AND enabled = ? AND kind IN (?, ?) ORDER BY id",
                                 {owner_sid, true, std::string(LIVE_KINDS[0]), std::string(LIVE_KINDS[1])}))
    live.push_back({r.get<std::int64_t>(0), r.get<std::string>(1), r.get<std::string>(2),
                    r.get<std::optional<std::string>>(3).value_or("")});

  int count = 0;
  for (const auto& src : live) {
    if (compat::text::strip_view(src.content).empty()) continue;
    // One source's unreadable stored rows or failing write must not keep the owner's other live
    // sources (or the start-up that runs this) from going on: the source keeps its rows.
    try {
      in_savepoint(dbs, [&] {
        const std::string broker = live_source_broker(src.kind, src.content);
        const Txs context = anchor_context(dbs, owner_sid, src.id, broker);
        Txs rows;
        try {
          rows = parse_content(src.kind, src.content, src.label, &context);
        } catch (...) {
          log()->warn("[db] re-anchor {}: parse failed \u2014 {}", src.label, describe_current_exception());
          return;
        }
        if (rows.empty() && parse_content(src.kind, src.content, src.label).empty()) return;
        const auto fresh = rows_from_transactions(owner_sid, src.id, rows);
        std::vector<RowShape> stored;
        for (const auto& r : dbs.query("SELECT \"date\", external_id, name, raw FROM transactions "
                                       "WHERE source_id = ? AND owner_sid = ? ORDER BY seq",
                                       {src.id, owner_sid}))
          stored.push_back({r.get<std::string>(0), r.get<std::string>(1), r.get<std::string>(2),
                            r.get<std::string>(3)});
        if (stored == _row_shape(fresh)) return;
        replace_for_source(dbs, owner_sid, src.id, rows);
        ++count;
      });
    } catch (...) {
      log()->warn("[db] re-anchor {}: skipped \u2014 {}", src.label, describe_current_exception());
    }
  }
  if (count > 0) log()->info("[db] re-anchored {} live source(s) against the merged ledger", count);
  return count;
}

}  // namespace app::txstore
