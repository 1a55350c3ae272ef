#include "app/routers/guest_restore.hpp"

#include "app/compat/hashing.hpp"
#include "app/compat/json.hpp"
#include "app/db.hpp"
#include "app/db/session.hpp"
#include "app/formats/catalogue.hpp"
#include "app/store/owner.hpp"

namespace app::routers::guest_restore {

namespace {

// The stored upload time in ISO form: "T" between day and time, seconds, and the microseconds
// only when they are not zero. The store writes naive UTC with six fraction digits; whatever the
// database hands back, one stored time always renders the same.
std::string iso_time(std::string t) {
  if (t.size() > 10 && (t[10] == ' ' || t[10] == 'T')) t[10] = 'T';
  if (auto z = t.find_first_of("Z+", 19); z != std::string::npos) t.resize(z);
  if (auto dot = t.find('.', 19); dot != std::string::npos) {
    std::string frac = t.substr(dot + 1);
    frac.resize(6, '0');
    t.resize(dot);
    if (frac != "000000") t += "." + frac;
  }
  return t;
}

}  // namespace

std::string _scope_id() { return compat::hashing::sha256_hex(store::_owner_sid()); }

Json restore_scope() { return Json{{"scope", _scope_id()}}; }

std::string _source_identity(const std::string& owner, std::int64_t id, const std::string& uploaded_at,
                             const std::string& kind, const std::optional<std::string>& options,
                             const std::string& raw_content) {
  Json head{{"owner", owner}, {"id", id}, {"uploaded_at", iso_time(uploaded_at)}, {"kind", kind},
            {"options", options ? Json(*options) : Json()}};
  auto opts = compat::json::canonical();
  return compat::hashing::sha256_hex(compat::json::dumps(head, opts) + raw_content);
}

Json restore_source(const std::string& label) {
  const auto owner = store::_owner_sid();
  auto row = db::with_session([&](db::Session& s) {
    return s.query_one(
        "SELECT id, kind, options, raw_content, enabled, uploaded_at FROM sources WHERE owner_sid = ? AND label = ?",
        {owner, label});
  });
  if (!row) throw web::HttpError(404, "The imported source was not found.");
  const auto kind = row->get<std::string>("kind");
  const auto options = row->get<std::optional<std::string>>("options");
  const auto parsed = formats::parser_options(kind, options.value_or(""));
  Json opts = Json::object();
  for (const auto& [k, v] : parsed) opts[k] = v;
  return Json{{"kind", kind},
              {"options", opts},
              {"enabled", row->get<bool>("enabled")},
              {"identity", _source_identity(owner, row->get<std::int64_t>("id"), row->get<std::string>("uploaded_at"),
                                            kind, options, row->get<std::string>("raw_content"))}};
}

web::Router router() {
  web::Router r;
  r.get("/api/sources/restore-scope", [](web::Request&) { return web::Response::json(restore_scope()); },
        "restore_scope");
  r.get("/api/sources/restore-source",
        [](web::Request& req) { return web::Response::json(restore_source(web::query_required(req, "label"))); },
        "restore_source");
  return r;
}

}  // namespace app::routers::guest_restore
