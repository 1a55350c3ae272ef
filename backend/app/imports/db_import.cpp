#include "app/imports/db_import.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "app/compat/json.hpp"
#include "app/compat/numbers.hpp"
#include "app/compat/text.hpp"
#include "app/security/keycrypt.hpp"
#include "app/core/logging.hpp"
#include "app/models/models.hpp"
#include "app/core/paths.hpp"
#include "app/store/ports.hpp"

namespace app::db_import {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr const char* OWNER = "local";

auto log() { return logging::get("app.db_import"); }

// Whole file bytes, nullopt when it cannot be read.
std::optional<std::string> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

// The file's JSON value; nullopt when missing, unreadable, not UTF-8 (a byte-order mark included)
// or not JSON.
std::optional<Json> read_json(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  auto bytes = read_bytes(path);
  if (!bytes || !compat::text::is_valid_utf8(*bytes)) return std::nullopt;
  try {
    return compat::json::loads(*bytes);
  } catch (const compat::json::JsonError&) {
    return std::nullopt;
  }
}

bool empty_value(const Json& v) { return !compat::text::truthy(v); }

// Text form of a JSON scalar where the stores hold text.
std::string text_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_null()) return "None";
  return compat::json::dumps(v);
}

// A price or yield; nullopt when the value is no number.
std::optional<double> number_of(const Json& v) {
  if (empty_value(v)) return 0.0;
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return compat::numbers::parse_decimal(v.get_ref<const std::string&>());
  return std::nullopt;
}

const Json* member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// The statement file's text: UTF-8 with undecodable bytes replaced and a leading mark dropped.
std::optional<std::string> read_statement(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return std::nullopt;
  auto bytes = read_bytes(path);
  if (!bytes) return std::nullopt;
  std::string text = compat::text::decode_utf8_replace(*bytes);
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  return text;
}

bool local_has_rows(db::Session& s) {
  const db::Params p{OWNER};
  return s.query_one("SELECT owner_sid FROM settings WHERE owner_sid = ?", p) ||
         s.query_one("SELECT id FROM sources WHERE owner_sid = ? LIMIT 1", p) ||
         s.query_one("SELECT id FROM manual_assets WHERE owner_sid = ? LIMIT 1", p) ||
         s.query_one("SELECT symbol FROM favourites WHERE owner_sid = ? LIMIT 1", p);
}

struct UserResult {
  std::vector<std::string> items;
  // The settings document without its provider keys, when the file held any of them.
  std::optional<Json> settings_without_keys;
};

void import_settings(db::Session& s, const fs::path& data_dir, UserResult& out) {
  auto doc = read_json(data_dir / "settings.json");
  if (!doc || !doc->is_object()) return;
  bool had_keys = false;
  for (const auto& [field, provider] : keycrypt::PROVIDERS) {
    auto it = doc->find(field);
    if (it == doc->end()) continue;
    had_keys = true;
    Json value = *it;
    doc->erase(it);
    const std::string key = empty_value(value) ? std::string() : compat::text::strip(text_of(value));
    if (key.empty()) continue;
    models::ApiKey row;
    row.owner_sid = OWNER;
    row.provider = provider;
    row.key_ciphertext = keycrypt::encrypt(key);
    row.created_at = models::utcnow();
    models::insert(s, row);
  }
  models::Setting row;
  row.owner_sid = OWNER;
  row.data = compat::json::dumps(*doc);
  models::insert(s, row);
  out.items.push_back("settings.json");
  if (had_keys) out.settings_without_keys = std::move(*doc);
}

void import_sources(db::Session& s, const fs::path& data_dir, UserResult& out) {
  auto doc = read_json(data_dir / "sources.json");
  if (!doc || !doc->is_array()) return;
  auto led = store::ledger();
  std::set<std::string> labels;
  int count = 0;
  std::size_t index = 0;
  for (const Json& entry : *doc) {
    ++index;
    if (!entry.is_object()) {
      log()->warn("[db] legacy source #{} is not an object — skipped", index);
      continue;
    }
    const Json* kind_v = member(entry, "kind");
    const Json* path_v = member(entry, "path");
    if ((kind_v && kind_v->is_string() && kind_v->get_ref<const std::string&>() == "manual") || !path_v ||
        empty_value(*path_v))
      continue;
    const Json* label_v = member(entry, "label");
    if (!label_v || !kind_v) {
      log()->warn("[db] legacy source #{} has no {} — skipped", index, label_v ? "kind" : "label");
      continue;
    }
    const std::string label = text_of(*label_v);
    const std::string kind = text_of(*kind_v);
    if (labels.count(label)) {
      log()->warn("[db] legacy source {}: label used twice — skipped", label);
      continue;
    }
    const std::string path = text_of(*path_v);
    auto content = read_statement(path);
    if (!content) {
      log()->warn("[db] legacy source {}: unreadable {} — skipped", label, path);
      continue;
    }
    labels.insert(label);
    models::Source row;
    row.owner_sid = OWNER;
    row.label = label;
    row.kind = kind;
    row.filename = fs::path(path).filename().string();
    row.raw_content = *content;
    const Json* enabled = member(entry, "enabled");
    row.enabled = !enabled || !empty_value(*enabled);
    row.uploaded_at = models::utcnow();
    models::insert(s, row);

    store::Txs records;
    try {
      records = led->parse_content(kind, *content, label, std::nullopt);
    } catch (const std::exception& e) {
      log()->warn("[db] legacy source {}: parse failed — {}; imported without transactions", label, e.what());
      records = nullptr;
    }
    led->insert_for_source(s, OWNER, *row.id, records);
    ++count;
  }
  if (count > 0) out.items.push_back("sources.json (" + std::to_string(count) + ")");
}

void import_assets(db::Session& s, const fs::path& data_dir, UserResult& out) {
  auto doc = read_json(data_dir / "manual_assets.json");
  if (!doc || !doc->is_array() || doc->empty()) return;
  std::set<std::string> ids;
  std::size_t index = 0;
  for (const Json& entry : *doc) {
    ++index;
    if (!entry.is_object()) {
      log()->warn("[db] legacy manual asset #{} is not an object — skipped", index);
      continue;
    }
    auto text_or = [&](const char* key, const char* fallback) {
      const Json* v = member(entry, key);
      return v && !empty_value(*v) ? text_of(*v) : std::string(fallback);
    };
    models::ManualAsset row;
    row.owner_sid = OWNER;
    const Json* id_v = member(entry, "id");
    row.asset_id = id_v && !empty_value(*id_v) ? text_of(*id_v) : text_or("name", "");
    row.name = text_or("name", "");
    row.date = text_or("date", "");
    row.currency = text_or("currency", "EUR");
    const Json* price_v = member(entry, "price");
    const Json* apy_v = member(entry, "apy");
    auto price = price_v ? number_of(*price_v) : std::optional<double>(0.0);
    auto apy = apy_v ? number_of(*apy_v) : std::optional<double>(0.0);
    if (!price || !apy) {
      log()->warn("[db] legacy manual asset {}: {} is not a number — skipped", row.asset_id, price ? "apy" : "price");
      continue;
    }
    // NaN and the infinities are read from the JSON words: NaN fails the NOT NULL column (the import
    // would stop every start) and an infinity is no value anyone holds.
    if (!std::isfinite(*price) || !std::isfinite(*apy)) {
      log()->warn("[db] legacy manual asset {}: {} is not a finite number — skipped", row.asset_id,
                  std::isfinite(*price) ? "apy" : "price");
      continue;
    }
    if (ids.count(row.asset_id)) {
      log()->warn("[db] legacy manual asset {}: id used twice — skipped", row.asset_id);
      continue;
    }
    ids.insert(row.asset_id);
    row.price = *price;
    row.apy = *apy;
    const Json* enabled = member(entry, "enabled");
    row.enabled = !enabled || !empty_value(*enabled);
    models::insert(s, row);
  }
  out.items.push_back("manual_assets.json");
}

void import_favourites(db::Session& s, const fs::path& data_dir, UserResult& out) {
  auto doc = read_json(data_dir / "favourites.json");
  if (!doc || !doc->is_array() || doc->empty()) return;
  std::set<std::string> seen;
  for (const Json& v : *doc) {
    if (empty_value(v)) continue;
    std::string symbol = compat::text::strip(compat::text::upper(text_of(v)));
    if (!seen.insert(symbol).second) continue;
    models::Favourite row;
    row.owner_sid = OWNER;
    row.symbol = symbol;
    row.added_at = models::utcnow();
    models::insert(s, row);
  }
  out.items.push_back("favourites.json");
}

std::vector<std::string> import_instrument_cache(db::Session& s, const fs::path& data_dir) {
  const char* cache = std::getenv("MARKET_CACHE_DIR");
  const fs::path first = cache && *cache ? fs::path(cache) : data_dir;
  std::optional<Json> doc;
  for (const fs::path& dir : {first, data_dir}) {
    doc = read_json(dir / "instrument_cache.json");
    if (doc && doc->is_object() && !doc->empty()) break;
    doc.reset();
  }
  if (!doc) return {};
  std::vector<models::Instrument> rows;
  rows.reserve(doc->size());
  for (const auto& [key, value] : doc->items()) {
    models::Instrument row;
    row.key = key;
    if (!empty_value(value)) row.symbol = text_of(value);
    row.resolved_at = models::utcnow();
    rows.push_back(std::move(row));
  }
  models::insert_many(s, rows);
  return {"instrument_cache.json (" + std::to_string(doc->size()) + ")"};
}

// Replaces settings.json by the document without its keys: a private temporary file beside it,
// flushed, then renamed over it.
void rewrite_settings(const fs::path& data_dir, const Json& doc) {
  const fs::path target = data_dir / "settings.json";
  std::string tmpl = (data_dir / ".settings.json.XXXXXX").string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) throw std::runtime_error("cannot create a temporary file");
  const std::string text = compat::json::dumps(doc);
  bool ok = ::fchmod(fd, 0600) == 0;
  for (std::size_t done = 0; ok && done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<std::size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(tmpl.c_str(), target.c_str()) != 0) {
    ::unlink(tmpl.c_str());
    throw std::runtime_error("cannot write " + target.string());
  }
}

}  // namespace

void import_legacy_files(const fs::path& data_dir) { import_legacy_files(*db::get_engine(), data_dir); }

void import_legacy_files(const db::Engine& engine, const fs::path& data_dir) {
  UserResult user;
  std::vector<std::string> items = db::with_write_session(engine, [&](db::Session& s) {
    std::vector<std::string> out;
    if (!local_has_rows(s)) {
      import_settings(s, data_dir, user);
      import_sources(s, data_dir, user);
      import_assets(s, data_dir, user);
      import_favourites(s, data_dir, user);
      out = user.items;
    }
    if (!s.query_one("SELECT \"key\" FROM instruments LIMIT 1")) {
      for (auto& item : import_instrument_cache(s, data_dir)) out.push_back(std::move(item));
    }
    return out;
  });
  if (!items.empty()) {
    std::string line;
    for (const auto& item : items) line += (line.empty() ? "" : ", ") + item;
    log()->info("[db] imported legacy JSON stores: {}", line);
  }
  // The keys are stored encrypted now; the file must not keep them in the clear.
  if (user.settings_without_keys) {
    try {
      rewrite_settings(data_dir, *user.settings_without_keys);
    } catch (const std::exception& e) {
      log()->warn("[db] settings.json still holds provider keys: {}", e.what());
    }
  }
}

}  // namespace app::db_import
