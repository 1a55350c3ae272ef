#include "app/store/sources.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "app/compat/dates.hpp"
#include "app/compat/json.hpp"
#include "app/compat/text.hpp"
#include "app/db/db.hpp"
#include "app/store/source_prints.hpp"
#include "app/models/ledger.hpp"
#include "app/models/record.hpp"
#include "app/instruments/asset_groups.hpp"
#include "app/store/assets.hpp"
#include "app/store/owner.hpp"
#include "app/store/values.hpp"

namespace app::store {

namespace fs = std::filesystem;

namespace {

std::string iso_z(const app::db::Timestamp& t) {
  using app::compat::dates::DateTime;
  return app::compat::dates::isoformat(DateTime::naive_utc(t)) + "Z";
}

std::optional<std::string> optional_text(const Json& rec, const char* key) {
  const Json& v = values::get(rec, key);
  if (v.is_null()) return std::nullopt;
  return v.is_string() ? v.get<std::string>() : values::text_form(v);
}

std::string required_text(const Json& rec, const char* key) {
  if (!rec.is_object() || !rec.contains(key) ) throw std::out_of_range(std::string("source record lacks ") + key);
  const Json& v = rec[key];
  return v.is_string() ? v.get<std::string>() : values::text_form(v);
}

bool enabled_of(const Json& rec) { return !rec.contains("enabled") || values::truthy(rec["enabled"]); }

// Only the built-in default statement files are read from disk: a path that came with stored or
// imported data must never make the service read an arbitrary file into an owner's sources.
bool is_default_path(const std::string& path) {
  for (const auto& d : DEFAULT_SOURCES())
    if (d.path == path) return true;
  return false;
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return buf.str();
}

void append_synthetic(std::vector<Json>& out, const std::vector<Json>& assets, const std::string& kind) {
  for (auto& [name, group] : app::asset_groups::by_group(assets, kind)) {
    Json list = Json::array();
    for (auto& a : group) list.push_back(a);
    Json rec = Json::object();
    rec["kind"] = kind;
    rec["label"] = app::asset_groups::label_for(name);
    rec["content"] = app::compat::json::dumps(list);
    out.push_back(std::move(rec));
  }
}

}  // namespace

std::string normalise_statement_text(std::string_view bytes) {
  std::string text = app::compat::text::decode_utf8_replace(bytes);
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

namespace {

// The owner's entries as load_sources() describes them; with `content_kinds`, stored rows of other
// kinds are read without their text.
std::vector<Json> owner_sources(const std::vector<std::string>* content_kinds) {
  const std::string sid = _owner_sid();
  std::vector<Json> out;
  if (!content_kinds) {
    auto rows = app::db::with_session([&](app::db::Session& s) {
      return app::models::select<app::models::Source>(s, "WHERE owner_sid = ? ORDER BY id", {sid});
    });
    for (auto& r : rows) {
      Json rec = Json::object();
      rec["id"] = *r.id;
      rec["label"] = r.label;
      rec["kind"] = r.kind;
      rec["enabled"] = r.enabled;
      rec["filename"] = r.filename;
      rec["content"] = std::move(r.raw_content);
      rec["options"] = r.options ? Json(*r.options) : Json();
      rec["uploadedAt"] = r.uploaded_at ? Json(iso_z(*r.uploaded_at)) : Json();
      out.push_back(std::move(rec));
    }
  } else {
    // The kinds are bound first: they stand first in the statement.
    app::db::Params params;
    std::string in;
    for (const auto& k : *content_kinds) {
      in += in.empty() ? "?" : ", ?";
      params.add(k);
    }
    params.add(sid);
    const std::string text = in.empty() ? "''" : "CASE WHEN kind IN (" + in + ") THEN raw_content ELSE '' END";
    auto rows = app::db::with_session([&](app::db::Session& s) {
      return s.query("SELECT id, label, kind, enabled, filename, " + text +
                         " AS raw_content, options, uploaded_at FROM sources WHERE owner_sid = ? ORDER BY id",
                     params);
    });
    for (const auto& r : rows) {
      Json rec = Json::object();
      rec["id"] = r.get<std::int64_t>("id");
      rec["label"] = r.get<std::string>("label");
      rec["kind"] = r.get<std::string>("kind");
      rec["enabled"] = r.get<bool>("enabled");
      rec["filename"] = r.get<std::string>("filename");
      rec["content"] = r.get<std::string>("raw_content");
      const auto options = r.get<std::optional<std::string>>("options");
      rec["options"] = options ? Json(*options) : Json();
      const auto uploaded = r.get<std::optional<app::db::Timestamp>>("uploaded_at");
      rec["uploadedAt"] = uploaded ? Json(iso_z(*uploaded)) : Json();
      out.push_back(std::move(rec));
    }
  }
  if (out.empty() && !ephemeral()) {
    for (const auto& d : DEFAULT_SOURCES()) {
      std::error_code ec;
      if (!fs::exists(d.path, ec)) continue;
      Json rec = Json::object();
      rec["path"] = d.path;
      rec["kind"] = d.kind;
      rec["label"] = d.label;
      rec["enabled"] = true;
      out.push_back(std::move(rec));
    }
  }
  append_synthetic(out, load_manual_assets(), "manual");
  append_synthetic(out, load_market_assets(), "market");
  return out;
}

}  // namespace

std::vector<Json> load_sources() { return owner_sources(nullptr); }

std::vector<Json> load_sources_listing(const std::vector<std::string>& content_kinds) {
  return owner_sources(&content_kinds);
}

std::vector<Json> active_sources() {
  std::vector<Json> out;
  for (auto& rec : load_sources())
    if (enabled_of(rec)) out.push_back(std::move(rec));
  return out;
}

void add_sources(const std::vector<SourceInput>& sources) { _write_sources(sources, false); }
void save_sources(const std::vector<SourceInput>& sources) { _write_sources(sources, true); }

Txs _parse_or_warn(const std::string& kind, const std::string& content, const std::string& label,
                   const std::optional<std::string>& options) {
  try {
    return ledger()->parse_content(kind, content, label, options);
  } catch (const std::exception& e) {
    log()->warn("[sources] {}: parse failed \u2014 {}", label, e.what());
  } catch (...) {
    log()->warn("[sources] {}: parse failed \u2014 unknown error", label);
  }
  return nullptr;
}

std::optional<std::string> detect_kind(std::string_view first_line) { return format_detect(first_line); }

void _write_sources(const std::vector<SourceInput>& sources, bool prune) {
  const std::string sid = _owner_sid();
  std::vector<std::string> order;
  std::map<std::string, const SourceInput*> wanted;
  for (const auto& in : sources) {
    const Json& kind = values::get(in.record, "kind");
    if (kind.is_string() && is_synthetic_kind(kind.get<std::string>())) continue;
    std::string label = required_text(in.record, "label");
    auto [it, fresh] = wanted.emplace(label, &in);
    if (fresh)
      order.push_back(label);
    else
      it->second = &in;
  }

  const auto led = ledger();
  sources_write_lock hold(sid);
  app::db::with_write_session([&](app::db::Session& s) {
    std::map<std::string, app::models::Source> existing;
    for (auto& r : app::models::select<app::models::Source>(s, "WHERE owner_sid = ?", {sid}))
      existing.emplace(r.label, std::move(r));

    if (prune) {
      for (const auto& [label, row] : existing)
        if (!wanted.count(label)) s.exec("DELETE FROM sources WHERE id = ?", {*row.id});
    }

    for (const auto& label : order) {
      const SourceInput& in = *wanted.at(label);
      const Json& rec = in.record;
      auto content = optional_text(rec, "content");
      auto options = optional_text(rec, "options");
      auto found = existing.find(label);

      if (found != existing.end()) {
        auto& row = found->second;
        row.enabled = enabled_of(rec);
        const bool content_changed = content && *content != row.raw_content;
        const bool options_changed = options && options != row.options;
        if (content_changed) {
          row.kind = required_text(rec, "kind");
          row.raw_content = *content;
        }
        if (options_changed) row.options = options;
        if (!content_changed && !options_changed) {
          s.exec("UPDATE sources SET enabled = ? WHERE id = ?", {row.enabled, *row.id});
          continue;
        }
        row.raw_rev = app::models::RAW_REV;
        s.exec("UPDATE sources SET enabled = ?, kind = ?, raw_content = ?, options = ?, raw_rev = ? WHERE id = ?",
               {row.enabled, row.kind, row.raw_content, row.options, row.raw_rev, *row.id});
        if (content_changed) drop_source_prints(s, *row.id);
        Txs txs = _parse_or_warn(row.kind, row.raw_content, label, row.options);
        led->replace_for_source(s, sid, *row.id, txs);
        continue;
      }

      const Json& path_value = values::get(rec, "path");
      if (!path_value.is_null() && !path_value.is_string())
        throw std::invalid_argument("source path must be text");
      std::string text;
      if (content) {
        text = *content;
      } else {
        std::optional<std::string> bytes;
        if (path_value.is_string() && is_default_path(path_value.get<std::string>()))
          bytes = read_file(path_value.get<std::string>());
        if (!bytes) {
          log()->warn("[sources] {}: unreadable {} \u2014 skipped", label,
                      path_value.is_string() ? path_value.get<std::string>() : std::string("None"));
          continue;
        }
        text = normalise_statement_text(*bytes);
      }
      std::string filename;
      const Json& fn = values::get(rec, "filename");
      if (values::truthy(fn))
        filename = values::text_form(fn);
      else if (values::truthy(path_value))
        filename = fs::path(path_value.get<std::string>()).filename().string();
      else
        filename = label + ".csv";

      app::models::Source row;
      row.owner_sid = sid;
      row.label = label;
      row.kind = required_text(rec, "kind");
      row.filename = filename;
      row.raw_content = text;
      row.options = options;
      row.enabled = enabled_of(rec);
      app::models::insert(s, row);
      Txs txs = in.txs ? *in.txs : _parse_or_warn(row.kind, text, label, options);
      led->insert_for_source(s, sid, *row.id, txs);
    }
    led->reanchor_live_sources(s, sid);
  });
}

}  // namespace app::store
