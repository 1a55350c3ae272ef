#include "app/routers/guest_restore.hpp"

#include <algorithm>
#include <mutex>

#include "app/instruments/asset_classes.hpp"
#include "app/instruments/asset_groups.hpp"
#include "app/compat/hashing.hpp"
#include "app/compat/json.hpp"
#include "app/compat/text.hpp"
#include "app/db/db.hpp"
#include "app/db/session.hpp"
#include "app/formats/catalogue.hpp"
#include "app/security/keycrypt.hpp"
#include "app/routers/sources.hpp"
#include "app/session/record.hpp"
#include "app/store/assets.hpp"
#include "app/store/owner.hpp"
#include "app/store/settings.hpp"
#include "app/store/snapshot.hpp"
#include "app/web/schema.hpp"

namespace app::routers::guest_restore {

namespace {

using web::HttpError;

constexpr const char* GUEST_ONLY = "Browser recovery is only available for guest data.";
constexpr const char* TOO_MANY = "Too many recovery attempts in this guest session.";

void guest_check() {
  if (session::current_session()->user_id) throw HttpError(403, GUEST_ONLY);
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The receipt store of a settings document: an object, or empty when missing, null, empty or
// damaged (not an object).
Json receipts_of(const Json& doc) {
  if (!doc.is_object()) return Json::object();
  auto it = doc.find(RECEIPTS_KEY);
  if (it == doc.end() || !it->is_object()) return Json::object();
  return *it;
}

// The receipt under `key`, when one is stored and not empty.
std::optional<Json> receipt_at(const Json& receipts, const std::string& key) {
  auto it = receipts.find(key);
  if (it == receipts.end() || compat::text::truthy(*it) == false) return std::nullopt;
  return *it;
}

std::string text_at(const Json& record, const char* key) {
  if (!record.is_object()) return "";
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : "";
}

std::size_t count_receipts(const Json& receipts, bool source) {
  std::size_t n = 0;
  for (auto it = receipts.begin(); it != receipts.end(); ++it)
    if (starts_with(it.key(), SOURCE_RECEIPT_PREFIX) == source) ++n;
  return n;
}

bool is_private_setting(const std::string& key) {
  if (starts_with(key, "_")) return true;
  return std::any_of(keycrypt::PROVIDERS.begin(), keycrypt::PROVIDERS.end(),
                     [&](const auto& p) { return p.first == key; });
}

// A settings service that knows no key: every key is refused, and with a receipt the refusal is
// recorded all the same (the settings API replaces this when it is installed).
void no_settings_service(const Json& values, const Json& receipt) {
  Json rejected = Json::array();
  for (auto it = values.begin(); it != values.end(); ++it)
    rejected.push_back(Json{{"field", it.key()}, {"reason", "Unknown settings field"}});
  if (receipt.is_null()) {
    if (!rejected.empty()) throw HttpError(400, rejected[0]["reason"].get<std::string>());
    return;
  }
  store::update_settings([&](Json& doc) {
    Json& store = doc[RECEIPTS_KEY];
    if (!store.is_object()) store = Json::object();
    store[receipt["id"].get<std::string>()] =
        Json{{"digest", receipt["digest"]}, {"accepted", Json::array()}, {"rejected", rejected}};
  });
}

std::mutex& service_m() {
  static std::mutex m;
  return m;
}
SettingsService& service_v() {
  static SettingsService s;
  return s;
}
SettingsService settings_service() {
  std::lock_guard g(service_m());
  return service_v() ? service_v() : SettingsService(no_settings_service);
}

// Two asset records hold the same data when they have the same keys with equal values, in any
// order (1 and 1.0 are equal numbers).
bool same_record(const Json& a, const Json& b) {
  if (!a.is_object() || !b.is_object() || a.size() != b.size()) return false;
  for (auto it = a.begin(); it != a.end(); ++it) {
    auto other = b.find(it.key());
    if (other == b.end() || !(*other == it.value())) return false;
  }
  return true;
}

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

std::string _digest(const Json& value) {
  return compat::hashing::sha256_hex(compat::json::dumps(value, compat::json::canonical()));
}

void set_settings_service(SettingsService service) {
  std::lock_guard g(service_m());
  service_v() = std::move(service);
}

// ---------------------------------------------------------------- scope layer

web::Response RestoreScopeMiddleware::operator()(web::Request& req, const web::Next& next) const {
  // A repeated header counts with its last value.
  const auto header = req.headers.last(RESTORE_SCOPE_HEADER);
  if (!header) return next(req);
  if (session::current_session()->user_id || *header != _scope_id()) {
    return web::Response::json(
        Json{{"detail",
              {{"error", "restore_scope_changed"},
               {"message", "The account changed during recovery. Your browser backup was kept."}}}},
        409);
  }
  return next(req);
}

// ---------------------------------------------------------------- assets

Json _asset_record(const RestoreAsset& body) {
  const Json& a = body.asset;
  const bool market = body.kind == "market";
  auto category = [&] {
    auto it = a.find("category");
    return it != a.end() && it->is_string() ? *it : Json("");
  };
  Json probe = Json::object();
  probe["group"] = a.contains("group_name") ? a["group_name"] : Json();
  const std::string group = asset_groups::group_of(probe, body.kind);
  Json r = Json::object();
  r["id"] = a["asset_id"];
  if (market) {
    r["symbol"] = a["symbol"];
    r["name"] = a["name"];
    r["category"] = category();
    r["quantity"] = a["quantity"];
    r["date"] = a["date"];
    r["price"] = a["price"];
    r["currency"] = a["currency"];
    r["enabled"] = a["enabled"];
    r["priceAuto"] = a["price_auto"];
  } else {
    r["name"] = a["name"];
    r["date"] = a["date"];
    r["category"] = category();
    r["price"] = a["price"];
    r["currency"] = a["currency"];
    r["apy"] = a["apy"];
    const Json& cls = a["asset_class"];
    r["assetClass"] = cls.is_string() && !cls.get_ref<const std::string&>().empty() ? cls : Json(asset_classes::OTHER);
    r["enabled"] = a["enabled"];
  }
  r["group"] = group;
  return r;
}

Json restore_asset(const RestoreAsset& body) {
  guest_check();
  const Json record = _asset_record(body);
  const bool market = body.kind == "market";
  bool replayed = false;
  {
    store::sources_write_lock hold;
    auto assets = market ? store::load_market_assets(false) : store::load_manual_assets(false);
    auto it = std::find_if(assets.begin(), assets.end(), [&](const Json& a) {
      auto id = a.find("id");
      return id != a.end() && *id == record["id"];
    });
    if (it != assets.end()) {
      if (!same_record(*it, record)) throw HttpError(409, "This restored asset has changed. Its newer data was kept.");
      replayed = true;
    } else {
      assets.push_back(record);
      if (market) store::save_market_assets(assets);
      else store::save_manual_assets(assets);
    }
  }
  sources::_rebuild_from_sources();
  return Json{{"ok", true}, {"asset", record}, {"replayed", replayed}};
}

// ---------------------------------------------------------------- settings

Json restore_settings(const RestoreSettings& body) {
  guest_check();
  for (auto it = body.values.begin(); it != body.values.end(); ++it)
    if (is_private_setting(it.key())) throw HttpError(422, "Private settings cannot be restored from the browser.");
  const std::string digest = _digest(body.values);

  store::sources_write_lock hold;
  const Json receipts = receipts_of(store::load_settings());
  if (auto prior = receipt_at(receipts, body.request_id)) {
    if (text_at(*prior, "digest") != digest) throw HttpError(409, "Restore request ID was used for different settings.");
    return Json{{"accepted", prior->value("accepted", Json::array())},
                {"rejected", prior->value("rejected", Json::array())}};
  }
  if (count_receipts(receipts, false) >= SETTINGS_RECEIPTS_MAX) throw HttpError(429, TOO_MANY);
  try {
    settings_service()(body.values, Json{{"id", body.request_id}, {"digest", digest}});
  } catch (const HttpError& e) {
    if (e.status != 400) throw;
    const std::string reason = e.detail.is_string() ? e.detail.get<std::string>() : compat::json::dumps(e.detail);
    Json rejected = Json::array();
    for (auto it = body.values.begin(); it != body.values.end(); ++it)
      rejected.push_back(Json{{"field", it.key()}, {"reason", reason}});
    return Json{{"accepted", Json::array()}, {"rejected", rejected}};
  }
  const auto stored = receipt_at(receipts_of(store::load_settings()), body.request_id).value_or(Json::object());
  return Json{{"accepted", stored.value("accepted", Json::array())}, {"rejected", stored.value("rejected", Json::array())}};
}

// ---------------------------------------------------------------- sources

Json restore_source_state(const RestoreSource& body) {
  guest_check();
  const std::string owner = store::_owner_sid();
  const std::string digest = _digest(Json{{"identity", body.identity},
                                          {"label", body.label},
                                          {"enabled", body.enabled},
                                          {"currency", body.currency ? Json(*body.currency) : Json()}});
  const std::string key = std::string(SOURCE_RECEIPT_PREFIX) + body.request_id;
  Json answer;
  {
    store::sources_write_lock hold;
    answer = db::with_write_session([&](db::Session& s) {
      auto row = s.query_one(
          "SELECT id, kind, options, raw_content, enabled, uploaded_at FROM sources WHERE owner_sid = ? AND label = ?",
          {owner, body.label});
      if (!row) throw HttpError(404, "The imported source was not found.");
      auto settings_row = s.query_one("SELECT data FROM settings WHERE owner_sid = ?", {owner});
      Json doc = settings_row ? compat::json::loads(settings_row->get<std::string>("data")) : Json::object();
      if (!doc.is_object()) doc = Json::object();
      Json receipts = receipts_of(doc);
      const auto prior = receipt_at(receipts, key);
      const auto id = row->get<std::int64_t>("id");
      const auto kind = row->get<std::string>("kind");
      const auto options = row->get<std::optional<std::string>>("options");
      const std::string identity = _source_identity(owner, id, row->get<std::string>("uploaded_at"), kind, options,
                                                    row->get<std::string>("raw_content"));
      if (body.identity != identity || (prior && text_at(*prior, "identity") != identity))
        throw HttpError(409, "The imported source changed during recovery. Both browser backups are kept.");
      if (prior && text_at(*prior, "digest") != digest)
        throw HttpError(409, "Restore request ID was used for a different source change.");
      if (kind == "xtb") {
        const auto parsed = formats::parser_options(kind, options.value_or(""));
        auto it = parsed.find("currency");
        const std::string stored = it != parsed.end() && !it->second.empty() ? it->second : "USD";
        if (!body.currency || compat::text::upper(stored) != compat::text::upper(*body.currency))
          throw HttpError(409,
                          "The existing import uses a different or unknown account currency. Re-import the original "
                          "file with its account currency.");
      }
      bool enabled = row->get<bool>("enabled");
      if (!prior) {
        if (count_receipts(receipts, true) >= SOURCE_RECEIPTS_MAX) throw HttpError(429, TOO_MANY);
        s.exec("UPDATE sources SET enabled = ? WHERE id = ? AND owner_sid = ?", {body.enabled, id, owner});
        enabled = body.enabled;
        receipts[key] = Json{{"digest", digest}, {"identity", identity}};
        doc[RECEIPTS_KEY] = receipts;
        const std::string data = compat::json::dumps(doc, compat::json::canonical());
        if (settings_row) s.exec("UPDATE settings SET data = ? WHERE owner_sid = ?", {data, owner});
        else s.exec("INSERT INTO settings (owner_sid, data) VALUES (?, ?)", {owner, data});
      }
      return Json{{"label", body.label}, {"enabled", enabled}, {"identity", identity}};
    });
    store::_invalidate_settings_snapshot(owner);
  }
  sources::_rebuild_from_sources();
  return answer;
}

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
  namespace sch = web::schema;
  web::Router r;
  // The recovery writes wait on the owner's write lock: they run on the handler pool.
  r.get("/api/sources/restore-scope", [](web::Request&) { return web::Response::json(restore_scope()); },
        "restore_scope")
      .answers(sch::object({{"scope", sch::string()}}, {"scope"}));
  r.post("/api/sources/restore-asset",
         [](web::Request& req) { return web::Response::json(restore_asset(parse_restore_asset(web::json_body(req)))); },
         "restore_asset")
      .body(restore_asset_schema())
      .answers(sch::object({{"ok", sch::boolean()}, {"asset", sch::map_of(sch::any())}, {"replayed", sch::boolean()}}))
      .slow = true;
  r.post("/api/sources/restore-settings",
         [](web::Request& req) {
           return web::Response::json(restore_settings(parse_restore_settings(web::json_body(req))));
         },
         "restore_settings")
      .body(restore_settings_schema())
      .answers(sch::object({{"accepted", sch::array(sch::string())},
                            {"rejected", sch::array(sch::object({{"field", sch::string()}, {"reason", sch::string()}}))}}))
      .slow = true;
  r.get("/api/sources/restore-source",
        [](web::Request& req) { return web::Response::json(restore_source(web::query_required(req, "label"))); },
        "restore_source")
      .query("label", sch::string(), "the stored source's label", /*required=*/true)
      .answers(sch::object({{"kind", sch::string()},
                            {"options", sch::nullable(sch::string())},
                            {"enabled", sch::boolean()},
                            {"identity", sch::string()}}));
  r.post("/api/sources/restore-source",
         [](web::Request& req) {
           return web::Response::json(restore_source_state(parse_restore_source(web::json_body(req))));
         },
         "restore_source_state")
      .body(restore_source_schema())
      .answers(sch::object({{"label", sch::string()}, {"enabled", sch::boolean()}, {"identity", sch::string()}}))
      .slow = true;
  return r;
}

}  // namespace app::routers::guest_restore
