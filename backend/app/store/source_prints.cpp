#include "app/store/source_prints.hpp"

#include <algorithm>
#include <map>

#include "app/db/db.hpp"
#include "app/store/owner.hpp"

namespace app::store {

namespace {

constexpr const char* WHOLE = "whole";
constexpr const char* PART = "part";
constexpr const char* FILE_ID = "file-id";
// Ids bound per statement: well below the bound-parameter limit of either database.
constexpr std::size_t IDS_PER_QUERY = 500;

std::string placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
  return out;
}

}  // namespace

void fill_source_prints(const std::vector<std::string>& skip_kinds, const PrintsOf& prints_of) {
  const std::string sid = _owner_sid();
  app::db::Params params;
  params.add(sid);
  for (const auto& k : skip_kinds) params.add(k);
  const std::string skip = skip_kinds.empty() ? "" : " AND s.kind NOT IN (" + placeholders(skip_kinds.size()) + ")";
  // Only the statements without prints are read: each one once after it was stored or changed.
  auto rows = app::db::with_session([&](app::db::Session& s) {
    return s.query("SELECT s.id, s.label, s.kind, s.filename, s.raw_content FROM sources s WHERE s.owner_sid = ?" +
                       skip + " AND NOT EXISTS (SELECT 1 FROM source_prints p WHERE p.source_id = s.id) ORDER BY s.id",
                   params);
  });
  std::vector<std::vector<app::db::Value>> inserts;
  for (const auto& r : rows) {
    const auto id = r.get<std::int64_t>("id");
    Json src{{"id", id},
             {"label", r.get<std::string>("label")},
             {"kind", r.get<std::string>("kind")},
             {"filename", r.get<std::string>("filename")},
             {"content", r.get<std::string>("raw_content")}};
    const auto prints = prints_of(src);
    if (!prints) continue;
    auto add = [&](const char* role, const std::string& value) {
      inserts.push_back({app::db::Value(id), app::db::Value(sid), app::db::Value(std::string(role)), app::db::Value(value)});
    };
    add(WHOLE, prints->whole);
    for (const auto& p : prints->parts) add(PART, p);
    for (const auto& f : prints->file_ids) add(FILE_ID, f);
  }
  if (inserts.empty()) return;
  app::db::write([&](app::db::Session& s) {
    s.exec_many("INSERT INTO source_prints (source_id, owner_sid, role, value) VALUES (?, ?, ?, ?)", inserts);
  });
}

std::optional<PrintedSource> source_printed_as(const std::string& fingerprint) {
  return app::db::with_session([&](app::db::Session& s) -> std::optional<PrintedSource> {
    auto r = s.query_one(
        "SELECT s.id, s.label, s.enabled FROM source_prints p JOIN sources s ON s.id = p.source_id "
        "WHERE p.owner_sid = ? AND p.value = ? AND p.role IN (?, ?) ORDER BY s.id LIMIT 1",
        {_owner_sid(), fingerprint, std::string(WHOLE), std::string(PART)});
    if (!r) return std::nullopt;
    return PrintedSource{r->get<std::int64_t>(0), r->get<std::string>(1), r->get<bool>(2)};
  });
}

std::vector<std::pair<PrintedSource, std::set<std::string>>> sources_holding(const std::vector<std::string>& ids) {
  const std::string sid = _owner_sid();
  return app::db::with_session([&](app::db::Session& s) {
    std::vector<std::pair<PrintedSource, std::set<std::string>>> out;
    std::map<std::int64_t, std::size_t> at;
    for (const auto& r : s.query("SELECT s.id, s.label, s.enabled FROM sources s WHERE s.owner_sid = ? AND EXISTS "
                                 "(SELECT 1 FROM source_prints p WHERE p.source_id = s.id AND p.role = ?) ORDER BY s.id",
                                 {sid, std::string(WHOLE)})) {
      at[r.get<std::int64_t>(0)] = out.size();
      out.push_back({PrintedSource{r.get<std::int64_t>(0), r.get<std::string>(1), r.get<bool>(2)}, {}});
    }
    if (out.empty()) return out;
    std::vector<std::string> distinct(ids.begin(), ids.end());
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    for (std::size_t from = 0; from < distinct.size(); from += IDS_PER_QUERY) {
      const std::size_t n = std::min(IDS_PER_QUERY, distinct.size() - from);
      const std::string in = placeholders(n);
      app::db::Params rows_params, files_params;
      rows_params.add(sid);
      files_params.add(sid);
      files_params.add(std::string(FILE_ID));
      for (std::size_t i = from; i < from + n; ++i) {
        rows_params.add(distinct[i]);
        files_params.add(distinct[i]);
      }
      auto take = [&](const app::db::Rows& rows) {
        for (const auto& r : rows)
          if (auto it = at.find(r.get<std::int64_t>(0)); it != at.end())
            out[it->second].second.insert(r.get<std::string>(1));
      };
      take(s.query("SELECT source_id, external_id FROM transactions WHERE owner_sid = ? AND external_id IN (" + in + ")",
                   rows_params));
      take(s.query("SELECT source_id, value FROM source_prints WHERE owner_sid = ? AND role = ? AND value IN (" + in + ")",
                   files_params));
    }
    return out;
  });
}

void drop_source_prints(app::db::Session& s, std::int64_t source_id) {
  s.exec("DELETE FROM source_prints WHERE source_id = ?", {source_id});
}

}  // namespace app::store
