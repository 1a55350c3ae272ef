#include "session/session_db.hpp"

#include "app/models/conventions.hpp"

namespace qvtest {

SessionDb::SessionDb() {
  app::db::configure("sqlite:///" + (dir_.path() / "main.db").string());
  app::db::upgrade(*app::db::get_engine(), source_dir() / "backend" / "alembic");
}

SessionDb::~SessionDb() { app::db::get_engine()->dispose(); }

std::int64_t SessionDb::count(const std::string& sql, const app::db::Params& params) {
  return app::db::with_session([&](app::db::Session& s) { return s.scalar<std::int64_t>(sql, params).value_or(-1); });
}

std::int64_t SessionDb::seed(const std::string& table, const std::string& owner,
                             const std::map<std::string, app::db::Value>& values) {
  return app::db::with_session([&](app::db::Session& s) {
    std::map<std::string, std::pair<std::string, std::string>> fks;  // column -> (table, column)
    for (const auto& fk : s.query("PRAGMA foreign_key_list(" + table + ")"))
      fks[fk["from"].get<std::string>()] = {fk["table"].get<std::string>(), fk["to"].get<std::string>()};
    std::string cols, marks;
    std::vector<app::db::Value> vals;
    for (const auto& c : s.query("PRAGMA table_info(" + table + ")")) {
      const auto name = c["name"].get<std::string>();
      const auto type = c["type"].get<std::string>();
      const bool notnull = c["notnull"].get<std::int64_t>() != 0;
      const bool pk = c["pk"].get<std::int64_t>() != 0;
      const bool has_default = !c["dflt_value"].is_null();
      app::db::Value v;
      if (auto it = values.find(name); it != values.end()) {
        v = it->second;
      } else if (name == "owner_sid") {
        v = app::db::Value(owner);
      } else if (auto f = fks.find(name); f != fks.end()) {
        const auto& [ref, to] = f->second;
        bool owned = false;
        for (const auto& rc : s.query("PRAGMA table_info(" + ref + ")")) owned = owned || rc["name"].get<std::string>() == "owner_sid";
        v = owned ? *s.scalar<std::int64_t>("SELECT \"" + to + "\" FROM " + ref + " WHERE owner_sid = ? LIMIT 1", {app::db::Value(owner)})
                  : *s.scalar<std::int64_t>("SELECT \"" + to + "\" FROM " + ref + " LIMIT 1");
      } else if (pk && type == "INTEGER") {
        continue;  // the rowid
      } else if (!notnull || has_default) {
        continue;
      } else if (type.find("INT") != std::string::npos) {
        v = app::db::Value(1);
      } else if (type.find("NUM") != std::string::npos || type.find("REAL") != std::string::npos ||
                 type.find("FLOA") != std::string::npos || type.find("DOUB") != std::string::npos) {
        v = app::db::Value(1.0);
      } else if (type.find("BOOL") != std::string::npos) {
        v = app::db::Value(false);
      } else if (type.find("TIME") != std::string::npos || type.find("DATE") != std::string::npos) {
        v = app::db::Value(app::models::utcnow());
      } else {
        v = app::db::Value(owner + "-" + name);
      }
      if (!cols.empty()) cols += ", ", marks += ", ";
      cols += "\"" + name + "\"";
      marks += "?";
      vals.push_back(std::move(v));
    }
    app::db::Params p(std::move(vals));
    s.exec("INSERT INTO " + table + " (" + cols + ") VALUES (" + marks + ")", p);
    return s.last_insert_id();
  });
}

}  // namespace qvtest
