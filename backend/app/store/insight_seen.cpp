#include "app/store/insight_seen.hpp"

#include <map>
#include <stdexcept>

#include "app/compat/dates.hpp"
#include "app/db/db.hpp"
#include "app/models/conventions.hpp"
#include "app/models/insights.hpp"
#include "app/models/record.hpp"
#include "app/store/owner.hpp"
#include "app/store/values.hpp"

namespace app::store {

namespace {

using app::models::InsightSeen;
using app::models::Timestamp;

// Statements bind at most this many ids at once, well under every database's variable limit.
constexpr std::size_t kIdsPerQuery = 500;

std::string iso_z(const Timestamp& t) {
  using app::compat::dates::DateTime;
  return app::compat::dates::isoformat(DateTime::naive_utc(t)) + "Z";
}

std::string card_id(const Json& card) {
  if (!card.is_object() || !card.contains("id")) throw std::out_of_range("insight card lacks id");
  const Json& v = card["id"];
  return v.is_string() ? v.get<std::string>() : values::text_form(v);
}

struct Mark {
  InsightSeen row;
  bool fresh = false;
  bool changed = false;
};

}  // namespace

void decorate_seen(std::vector<Json>& insights) {
  if (insights.empty()) return;
  const std::string sid = _owner_sid();
  const Timestamp now = app::models::utcnow();
  std::vector<std::string> ids;
  for (const auto& card : insights) ids.push_back(card_id(card));

  auto results = app::db::write([&](app::db::Session& s) {
    std::map<std::string, Mark> marks;
    std::vector<std::string> distinct;
    for (const auto& id : ids)
      if (std::find(distinct.begin(), distinct.end(), id) == distinct.end()) distinct.push_back(id);
    for (std::size_t start = 0; start < distinct.size(); start += kIdsPerQuery) {
      const std::size_t end = std::min(distinct.size(), start + kIdsPerQuery);
      std::string sql = "WHERE owner_sid = ? AND insight_id IN (";
      app::db::Params params;
      params.add(sid);
      for (std::size_t i = start; i < end; ++i) {
        sql += i > start ? ", ?" : "?";
        params.add(distinct[i]);
      }
      sql += ")";
      for (auto& row : app::models::select<InsightSeen>(s, sql, params)) {
        std::string key = row.insight_id;
        marks[key] = Mark{std::move(row)};
      }
    }
    std::vector<std::pair<std::string, bool>> out;
    for (const auto& id : ids) {
      auto it = marks.find(id);
      if (it == marks.end()) {
        Mark m;
        m.row.owner_sid = sid;
        m.row.insight_id = id;
        m.row.first_seen = now;
        m.row.last_seen = now;
        m.fresh = true;
        it = marks.emplace(id, std::move(m)).first;
      } else {
        auto& row = it->second.row;
        if (now - row.last_seen > _SEEN_REAPPEAR) {
          row.first_seen = now;
          row.acked_at.reset();
          it->second.changed = true;
        }
        if (now > row.last_seen) {
          row.last_seen = now;
          it->second.changed = true;
        }
      }
      out.emplace_back(iso_z(it->second.row.first_seen), !it->second.row.acked_at.has_value());
    }
    for (auto& [id, m] : marks) {
      if (m.fresh) {
        app::models::insert(s, m.row);
      } else if (m.changed) {
        s.exec("UPDATE insight_seen SET first_seen = ?, last_seen = ?, acked_at = ? "
               "WHERE owner_sid = ? AND insight_id = ?",
               {m.row.first_seen, m.row.last_seen, m.row.acked_at, sid, id});
      }
    }
    return out;
  });

  for (std::size_t i = 0; i < insights.size(); ++i) {
    insights[i]["firstSeen"] = results[i].first;
    insights[i]["isNew"] = results[i].second;
  }
}

bool ack_insight(const std::string& insight_id) {
  if (insight_id.empty()) return false;
  const std::string sid = _owner_sid();
  const Timestamp now = app::models::utcnow();
  return app::db::write([&](app::db::Session& s) {
    auto row = s.query_one("SELECT acked_at FROM insight_seen WHERE owner_sid = ? AND insight_id = ?",
                           {sid, insight_id});
    if (!row) return false;
    if ((*row)[0].is_null())
      s.exec("UPDATE insight_seen SET acked_at = ? WHERE owner_sid = ? AND insight_id = ?", {now, sid, insight_id});
    return true;
  });
}

std::int64_t prune_seen() {
  const Timestamp cutoff = app::models::utcnow() - _SEEN_RETENTION;
  std::string limit = " LIMIT " + std::to_string(_SEEN_PURGE_BATCH);
  auto keys = app::db::with_session([&](app::db::Session& s) {
    return s.query("SELECT owner_sid, insight_id FROM insight_seen WHERE last_seen < ? ORDER BY last_seen" + limit,
                   {cutoff});
  });
  if (keys.empty()) return 0;
  return app::db::write([&](app::db::Session& s) {
    std::int64_t removed = 0;
    for (const auto& k : keys)
      removed += s.exec("DELETE FROM insight_seen WHERE owner_sid = ? AND insight_id = ? AND last_seen < ?",
                        {k.get<std::string>(0), k.get<std::string>(1), cutoff});
    return removed;
  });
}

}  // namespace app::store
