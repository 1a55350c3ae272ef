#include "app/store/settings.hpp"

#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include "app/compat/json.hpp"
#include "app/compat/text.hpp"
#include "app/db/db.hpp"
#include "app/security/keycrypt.hpp"
#include "app/models/conventions.hpp"
#include "app/store/owner.hpp"
#include "app/store/ports.hpp"
#include "app/store/snapshot.hpp"
#include "app/store/values.hpp"

namespace app::store {

namespace {

// Reports each owner's unreadable credential once per process rather than on every read.
void warn_unreadable(const std::string& sid, const std::string& provider) {
  static std::mutex m;
  static std::set<std::pair<std::string, std::string>> seen;
  {
    std::lock_guard lk(m);
    if (!seen.emplace(sid, provider).second) return;
  }
  log()->warn("stored {} credential of owner {} cannot be read with the available keys; it is kept "
                 "until a key that reads it is back or a new credential replaces it",
                 provider, sid);
}

Json parse_document(const std::optional<std::string>& data) {
  if (!data) return Json::object();
  try {
    Json doc = app::compat::json::loads(*data);
    if (doc.is_object()) return doc;
  } catch (...) {
  }
  return Json::object();
}

}  // namespace

Json _load_settings(const std::string& sid) {
  std::optional<std::string> data;
  std::map<std::string, std::string> keys;
  app::db::with_session([&](app::db::Session& s) {
    if (auto row = s.query_one("SELECT data FROM settings WHERE owner_sid = ?", {sid}))
      data = (*row)[0].get<std::string>();
    for (const auto& row : s.query("SELECT provider, key_ciphertext FROM api_keys WHERE owner_sid = ?", {sid}))
      keys[row.get<std::string>(0)] = row.get<std::string>(1);
  });
  Json doc = parse_document(data);
  for (const auto& [field, provider] : app::keycrypt::PROVIDERS) {
    auto it = keys.find(provider);
    if (it == keys.end()) continue;
    auto plain = app::keycrypt::decrypt(it->second);
    if (!plain) {
      warn_unreadable(sid, provider);
      continue;
    }
    if (!plain->empty()) doc[field] = *plain;
  }
  return doc;
}

Json load_settings() {
  const std::string owner = _owner_sid();
  auto scope = _settings_read_scope();
  if (!scope) return _load_settings(owner);
  std::lock_guard lk(scope->lock);
  if (!scope->active) return _load_settings(owner);
  auto it = scope->values.find(owner);
  if (it == scope->values.end()) it = scope->values.emplace(owner, _load_settings(owner)).first;
  return it->second;  // a deep copy
}

void save_settings(const Json& settings) {
  sources_write_lock hold;
  const std::string sid = _owner_sid();
  // Anything but an object would replace the owner's whole document with nothing.
  if (!settings.is_object()) throw std::invalid_argument("a settings document must be a JSON object");
  Json copy = settings;
  struct Plain {
    std::string provider;
    bool present;
    std::string text;
  };
  std::vector<Plain> plains;
  for (const auto& [field, provider] : app::keycrypt::PROVIDERS) {
    auto it = copy.find(field);
    Plain p{provider, it != copy.end(), ""};
    if (p.present) {
      if (values::truthy(*it)) p.text = app::compat::text::strip(values::text_form(*it));
      copy.erase(it);
    }
    plains.push_back(std::move(p));
  }
  const std::string data = app::compat::json::dumps(copy);

  app::db::with_write_session([&](app::db::Session& s) {
    for (const auto& p : plains) {
      auto row = s.query_one("SELECT key_ciphertext FROM api_keys WHERE owner_sid = ? AND provider = ?",
                             {sid, p.provider});
      if (p.text.empty()) {
        if (!row) continue;
        if (!p.present && !app::keycrypt::decrypt((*row)[0].get<std::string>())) {
          // Left out of the document only because no key reads it: deleting it here would lose
          // the credential for good when the key file is restored.
          warn_unreadable(sid, p.provider);
          continue;
        }
        s.exec("DELETE FROM api_keys WHERE owner_sid = ? AND provider = ?", {sid, p.provider});
        continue;
      }
      if (!row) {
        s.exec("INSERT INTO api_keys (owner_sid, provider, key_ciphertext, created_at) VALUES (?, ?, ?, ?)",
               {sid, p.provider, app::keycrypt::encrypt(p.text), app::models::utcnow()});
        continue;
      }
      auto current = app::keycrypt::decrypt((*row)[0].get<std::string>());
      if (current && *current == p.text) continue;
      s.exec("UPDATE api_keys SET key_ciphertext = ?, created_at = ? WHERE owner_sid = ? AND provider = ?",
             {app::keycrypt::encrypt(p.text), app::models::utcnow(), sid, p.provider});
    }
    if (s.query_one("SELECT owner_sid FROM settings WHERE owner_sid = ?", {sid}))
      s.exec("UPDATE settings SET data = ? WHERE owner_sid = ?", {data, sid});
    else
      s.exec("INSERT INTO settings (owner_sid, data) VALUES (?, ?)", {sid, data});
  });
  _invalidate_settings_snapshot(sid);
  netguard_invalidate();
}

void update_settings(const std::function<void(Json&)>& change) {
  sources_write_lock hold;
  Json doc = _load_settings(_owner_sid());
  change(doc);
  save_settings(doc);
}

Json settings_without_credentials(const Json& doc) {
  Json copy = doc;
  if (copy.is_object())
    for (const auto& [field, provider] : app::keycrypt::PROVIDERS) copy.erase(field);
  return copy;
}

Json load_settings_without_credentials() { return settings_without_credentials(load_settings()); }

}  // namespace app::store
