#include "app/routers/sources.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include <spdlog/spdlog.h>

#include "app/instruments/asset_categories.hpp"
#include "app/instruments/asset_classes.hpp"
#include "app/instruments/asset_groups.hpp"
#include "app/compat/dates.hpp"
#include "app/compat/json.hpp"
#include "app/compat/numbers.hpp"
#include "app/compat/text.hpp"
#include "app/formats/catalogue.hpp"
#include "app/formats/xlsx.hpp"
#include "app/imports/import_stats.hpp"
#include "app/limits/multipart.hpp"
#include "app/limits/ratelimit.hpp"
#include "app/limits/uploads.hpp"
#include "app/core/logging.hpp"
#include "app/parsers/degiro.hpp"
#include "app/routers/guest_restore.hpp"
#include "app/series/clock.hpp"
#include "app/store/store.hpp"
#include "app/txstore/txstore.hpp"
#include "app/web/schema.hpp"

namespace app::routers::sources {

namespace {

using web::HttpError;

std::shared_ptr<spdlog::logger> log() { return logging::get("app.routers.sources"); }

EngineSeam& engine_seam() {
  static EngineSeam seam;
  return seam;
}
DegiroFilesSeam& degiro_seam() {
  static DegiroFilesSeam seam;
  return seam;
}

void rebuild_from_sources() {
  if (engine_seam().rebuild_from_sources) engine_seam().rebuild_from_sources();
}

// The truth value of a JSON value: false, null, 0, "", [] and {} are false.
bool truthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<long long>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return !v.empty();
}

// The text form of a value that should have been text: strings as they are, anything else as JSON.
std::string text_form(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return compat::json::dumps(v);
}

std::string source_kind(const Json& s) { return s.contains("kind") && s["kind"].is_string() ? s["kind"].get<std::string>() : ""; }
std::string source_label(const Json& s) { return s.contains("label") && s["label"].is_string() ? s["label"].get<std::string>() : ""; }
const std::string& source_content_ref(const Json& s) {
  static const std::string none;
  return s.contains("content") && s["content"].is_string() ? s["content"].get_ref<const std::string&>() : none;
}
std::string source_content(const Json& s) {
  return s.contains("content") && s["content"].is_string() ? s["content"].get<std::string>() : "";
}
bool source_enabled(const Json& s) { return !s.contains("enabled") || truthy(s["enabled"]); }
bool synthetic(const Json& s) { return store::is_synthetic_kind(source_kind(s)); }

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// True when the trimmed text is exactly "1" or "true".
bool flag(const std::string& v) {
  auto t = compat::text::strip(v);
  return t == "1" || t == "true";
}

std::string_view first_line_of(std::string_view text) {
  return text.substr(0, text.find_first_of("\r\n"));
}

std::vector<store::SourceInput> inputs(const std::vector<Json>& records) {
  return std::vector<store::SourceInput>(records.begin(), records.end());
}

// The part a plain DEGIRO CSV holds, told from its header row.
std::string degiro_part(const std::string& content) {
  auto rows = compat::csv::read_all(first_line_of(content));
  if (!rows.empty() && parsers::degiro_statement_shape(rows.front())) return "statement";
  return "transactions";
}

// The shown name and parts of a DEGIRO source. A stored envelope that cannot be decoded is damaged
// data: it lists under its plain file name with no parts rather than failing the whole listing.
std::pair<std::string, std::vector<std::string>> degiro_listing(const std::string& content, const std::string& name) {
  if (!is_degiro_bundle(content)) return {name, {degiro_part(content)}};
  std::vector<Json> files;
  try {
    if (!degiro_seam().decode) throw std::invalid_argument("no envelope reader is installed");
    files = degiro_seam().decode(content);
  } catch (const std::exception& e) {
    log()->warn("[sources] {}: unreadable DEGIRO envelope — {}", name, e.what());
    return {name, {}};
  }
  std::string shown;
  bool has_tx = false, has_st = false;
  for (const auto& f : files) {
    if (!shown.empty()) shown += " + ";
    shown += f.value("name", "");
    const auto part = f.value("part", "");
    has_tx = has_tx || part == "transactions";
    has_st = has_st || part == "statement";
  }
  std::vector<std::string> parts;
  if (has_tx) parts.push_back("transactions");
  if (has_st) parts.push_back("statement");
  return {shown, parts};
}

void refuse(int status, const std::string& detail) { throw HttpError(status, detail); }

}  // namespace

void set_engine_seam(EngineSeam seam) { engine_seam() = std::move(seam); }
void _rebuild_from_sources() { rebuild_from_sources(); }
void set_degiro_files_seam(DegiroFilesSeam seam) { degiro_seam() = std::move(seam); }
bool is_degiro_bundle(const std::string& content) { return starts_with(content, parsers::DEGIRO_ENVELOPE_MARKER); }

// ================================================================ upload

std::string upload_stem(const std::optional<std::string>& filename) {
  std::string name = filename && !filename->empty() ? *filename : "upload";
  auto slash = name.rfind('/');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot != std::string::npos && dot != 0 && dot + 1 != name.size()) name = name.substr(0, dot);
  std::string out;
  bool run = false;
  for (unsigned char c : name) {
    if (std::isalnum(c) && c < 128) {
      out += static_cast<char>(c);
      run = false;
    } else if (c == '_') {
      out += '_';
      run = false;
    } else if (!run) {
      out += '_';
      run = true;
    }
  }
  auto b = out.find_first_not_of('_');
  if (b == std::string::npos) return "upload";
  out = out.substr(b, out.find_last_not_of('_') - b + 1);
  // A label must stay renameable, also with the "_<n>" that tells two uploads of one name apart.
  if (out.size() > UPLOAD_STEM_MAX) {
    out.resize(UPLOAD_STEM_MAX);
    out.erase(out.find_last_not_of('_') + 1);
  }
  if (starts_with(out, store::DEMO_SOURCE_PREFIX)) out = "my_" + out;
  return out;
}

Json _source_options(const Json& raw) {
  if (!truthy(raw)) return Json::object();
  Json v = raw;
  if (raw.is_string()) {
    try {
      v = Json::parse(raw.get<std::string>());
    } catch (const std::exception&) {
      return Json::object();
    }
  }
  if (!v.is_object()) return Json::object();
  return v;
}

namespace {

// Whether the start of a file reads as text: no NUL and no control character but the blanks a
// text file holds. An image, an archive or random bytes fail at once; a CSV in a one-byte code page
// passes (its invalid UTF-8 is replaced later, not refused).
bool looks_like_text(std::string_view bytes) {
  const std::string_view head = bytes.substr(0, 8192);
  for (unsigned char c : head)
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\v' && c != '\f' && c != '\r') return false;
  return true;
}

}  // namespace

Json sources_upload(const UploadRequest& up) {
  std::optional<std::string> display_name;
  if (!compat::text::strip(up.name).empty()) {
    try {
      display_name = store::clean_account_name(Json(up.name));
    } catch (const std::invalid_argument& e) {
      refuse(400, e.what());
    }
  }
  limits::ratelimit::upload_gate();
  const auto limit = limits::uploads::env_mb("UPLOAD_MAX_MB", UPLOAD_MAX_MB);
  std::istringstream in(up.raw);
  const std::string raw = limits::uploads::read_capped({up.declared_size, &in}, limit);

  if (compat::text::strip_view(raw).empty()) refuse(400, EMPTY_FILE);

  std::string content, ext, refusal;
  std::optional<std::string> kind;
  if (formats::xlsx::looks_like_workbook(raw)) {
    try {
      auto book = formats::xlsx::open_workbook(raw);
      kind = formats::detect_workbook(book);
    } catch (const formats::xlsx::NotAWorkbook& e) {
      refuse(400, std::string("Could not read that spreadsheet: ") + e.what());
    }
    content = formats::xlsx::encode(raw);
    ext = ".xlsx";
    refusal = "Unrecognised spreadsheet — the only Excel export this app reads is " + formats::workbook_sentence() +
              ". Every other broker here exports CSV.";
  } else {
    if (!looks_like_text(raw)) refuse(400, NOT_TEXT);
    content = store::normalise_statement_text(raw);
    if (compat::text::strip_view(content).empty()) refuse(400, EMPTY_FILE);  // a byte-order mark alone
    kind = formats::detect(first_line_of(content));
    if (!kind) kind = formats::detect_past_preamble(content);
    ext = ".csv";
    refusal = "Unrecognised CSV format — expected " + formats::supported_sentence() + ".";
  }
  if (!kind) refuse(400, refusal);

  std::optional<std::string> options;
  const auto opts = formats::options_for(*kind);
  const auto cur = compat::text::strip(up.currency);
  if (std::find(opts.begin(), opts.end(), "currency") != opts.end() && !cur.empty()) {
    std::string code;
    for (char c : cur) code += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    code = compat::text::slice(code, 0, 8);
    options = compat::json::dumps(Json{{"currency", code}});
  }
  ImportArgs a;
  a.content = std::move(content);
  a.kind = *kind;
  a.ext = ext;
  a.filename = up.filename;
  a.display_name = display_name;
  a.options = options;
  a.restoring = up.restoring;
  a.separate = flag(up.separate);
  a.join = flag(up.join);
  return import_content(a);
}

namespace {

// No source of the owner's own (demo sources aside) and no hand-entered asset.
bool has_own_data() {
  for (const auto& s : store::load_sources()) {
    if (synthetic(s)) return true;  // a manual or market asset group
    if (!s.contains("id")) continue;  // a default statement file is not the owner's own
    if (!starts_with(source_label(s), store::DEMO_SOURCE_PREFIX)) return true;
  }
  return !store::load_manual_assets(false).empty() || !store::load_market_assets(false).empty();
}

std::string identity_of(const std::string& label) {
  return guest_restore::restore_source(label).at("identity").get<std::string>();
}

}  // namespace

namespace {

// "8,570": counts in refusals are read by people.
std::string grouped_count(std::size_t n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::set<std::string_view> instruments_of(const txstore::Txs& txs) {
  std::set<std::string_view> keys;
  for (const auto& t : txs)
    if (!t.instrument_key.empty()) keys.insert(t.instrument_key);
  return keys;
}

// Every distinct instrument costs the build outbound look-ups and a daily series: a statement, and
// an owner's accounts together, are held to a bound far above any real account's hundreds.
void require_statement_instruments(const std::set<std::string_view>& keys) {
  if (keys.size() > MAX_STATEMENT_INSTRUMENTS)
    refuse(400, "This statement names " + grouped_count(keys.size()) + " distinct instruments; one statement may name at most " +
                    grouped_count(MAX_STATEMENT_INSTRUMENTS) + ".");
}

void require_owner_instruments(const std::set<std::string_view>& keys) {
  const auto held = txstore::instrument_keys(store::_owner_sid());
  std::size_t total = held.size();
  for (auto k : keys)
    if (!held.contains(std::string(k))) ++total;
  if (total > MAX_OWNER_INSTRUMENTS)
    refuse(400, "With this statement your accounts would hold " + grouped_count(total) +
                    " distinct instruments; the accounts together may hold at most " +
                    grouped_count(MAX_OWNER_INSTRUMENTS) + ".");
}

}  // namespace

Json import_content(const ImportArgs& a) {
  const std::string stem = upload_stem(a.filename);
  txstore::Txs txs;
  try {
    txs = txstore::parse_content(a.kind, a.content, stem, a.options);
  } catch (const parsers::ImportRefused& e) {
    refuse(400, e.what());
  } catch (const std::exception& e) {
    refuse(400, "Detected a " + a.kind + " export but could not parse it: " + e.what());
  }
  const auto named = instruments_of(txs);
  require_statement_instruments(named);
  auto new_ids = txstore::external_ids_for(txs);
  const std::string shown = a.filename && !a.filename->empty() ? *a.filename : stem + a.ext;

  std::optional<Json> note;
  if (a.kind == "degiro" && !a.separate && (!a.display_name || a.join)) {
    auto [joined, sep] = _join_degiro(a.content, new_ids, shown, a.restoring, a.join);
    if (joined) {
      rebuild_from_sources();
      return *joined;
    }
    note = sep;
  }

  duplicates::Overlap overlap{0, 0};
  bool first_import = false;
  std::string label;
  std::optional<std::string> identity;
  {
    store::sources_write_lock hold;
    const auto prior = _existing_for_dupe_check(a.content, new_ids);
    if (auto hit = duplicates::find_duplicate(a.content, new_ids, prior))
      throw _duplicate_refusal(*hit, shown, new_ids, a.restoring);
    limits::uploads::require_storage_room(a.content);
    require_owner_instruments(named);
    overlap = duplicates::overlap_with(new_ids, prior);
    first_import = !a.restoring && !has_own_data();
    label = store::unique_source_label(stem);
    if (label != stem)
      for (auto& t : txs)
        if (t.source == stem) t.source = label;
    Json rec{{"content", a.content}, {"kind", a.kind}, {"label", label}, {"enabled", true},
             {"options", a.options ? Json(*a.options) : Json()}, {"filename", label + a.ext}};
    // The ids were derived above from fields the relabelling leaves alone: the insert writes them.
    store::add_sources({store::SourceInput(rec, txstore::store_batch(std::move(txs), std::move(new_ids)))});
    if (a.display_name || store::account_names().contains(label))
      store::set_account_names(Json{{label, a.display_name ? Json(*a.display_name) : Json()}});
    if (a.restoring) identity = identity_of(label);
  }
  Json imports = Json::array();
  if (!a.restoring && !starts_with(label, store::DEMO_SOURCE_PREFIX)) {
    auto slug = a.platform && !a.platform->empty() ? import_stats::platform_slug(*a.platform)
                                                   : import_stats::platform_for_kind(a.kind);
    if (!slug.empty()) imports.push_back(slug);
  }
  rebuild_from_sources();

  Json out = Json::object();
  if (identity) out["restoreIdentity"] = *identity;
  out["ok"] = true;
  out["label"] = label;
  out["kind"] = a.kind;
  out["displayName"] = a.display_name ? Json(*a.display_name) : Json();
  out["options"] = _source_options(a.options ? Json(*a.options) : Json());
  out["rows"] = overlap.rows;
  out["duplicateRows"] = overlap.already;
  out["newRows"] = overlap.rows - overlap.already;
  out["firstImport"] = first_import;
  out["imports"] = imports;
  if (note && truthy(*note)) out["join"] = *note;
  return out;
}

// ================================================================ duplicates

std::set<std::string> _part_fingerprints(const Json& src) {
  const auto content = source_content(src);
  if (source_kind(src) != "degiro" || !is_degiro_bundle(content)) return {};
  // A damaged envelope must not turn every later upload of the owner into a server error: its
  // files are simply not compared one by one (its whole text still is).
  try {
    if (!degiro_seam().decode) throw std::invalid_argument("no envelope reader is installed");
    std::set<std::string> out;
    for (const auto& f : degiro_seam().decode(content)) out.insert(duplicates::content_fingerprint(f.value("text", "")));
    return out;
  } catch (const std::exception& e) {
    log()->warn("[sources] {}: unreadable DEGIRO envelope — {}", source_label(src), e.what());
    return {};
  }
}

std::set<std::string> _file_ids(const Json& src, const std::set<std::string>& stored) {
  const auto content = source_content(src);
  if (source_kind(src) != "degiro" || !is_degiro_bundle(content)) return stored;
  try {
    if (!degiro_seam().file_ids) return stored;
    auto ids = degiro_seam().file_ids(content, src.value("filename", ""));
    ids.insert(stored.begin(), stored.end());
    return ids;
  } catch (const std::exception&) {
    return stored;
  }
}

std::vector<duplicates::ExistingSource> _existing_for_dupe_check(const std::string& content,
                                                                 const std::vector<std::string>& new_ids) {
  std::vector<std::string> skip;
  for (auto k : txstore::LIVE_KINDS) skip.emplace_back(k);
  store::fill_source_prints(skip, [](const Json& s) -> std::optional<store::SourcePrints> {
    const auto& text = source_content_ref(s);
    if (text.empty()) return std::nullopt;
    store::SourcePrints p;
    p.whole = duplicates::content_fingerprint(text);
    p.parts = _part_fingerprints(s);
    if (source_kind(s) == "degiro" && is_degiro_bundle(text)) p.file_ids = _file_ids(s, {});
    return p;
  });
  // Only the statement whose prints the upload repeats carries its fingerprint here, and each
  // statement only the upload's ids it holds: that is all the comparison reads.
  const auto fp = duplicates::content_fingerprint(content);
  const auto identical = store::source_printed_as(fp);
  std::vector<duplicates::ExistingSource> out;
  for (auto& [src, ids] : store::sources_holding(new_ids))
    out.push_back({src.label, identical && identical->id == src.id ? fp : std::string(), std::move(ids), src.enabled, {}});
  return out;
}

web::HttpError _duplicate_refusal(const duplicates::DuplicateHit& hit, const std::string& shown_name,
                                  const std::vector<std::string>& new_ids, bool restoring) {
  Json detail = Json::object();
  if (restoring) detail["restoreIdentity"] = identity_of(hit.label);
  detail["error"] = "duplicate";
  detail["duplicateOf"] = hit.label;
  detail["reason"] = hit.reason;
  detail["duplicateEnabled"] = hit.enabled;
  detail["filename"] = shown_name;
  detail["rows"] = new_ids.size();
  detail["message"] = duplicates::refusal_message(hit, shown_name);
  return HttpError(409, detail);
}

std::pair<std::optional<Json>, std::optional<Json>> _join_degiro(const std::string& content,
                                                                 const std::vector<std::string>& new_ids,
                                                                 const std::string& shown_name, bool restoring,
                                                                 bool confirmed) {
  Json response;
  {
    store::sources_write_lock hold;
    const auto sources = store::load_sources();
    std::vector<Json> targets;
    for (const auto& s : sources)
      if (source_kind(s) == "degiro" && !source_content(s).empty() &&
          !starts_with(source_label(s), store::DEMO_SOURCE_PREFIX))
        targets.push_back(s);
    if (targets.empty()) return {std::nullopt, std::nullopt};
    if (auto hit = duplicates::find_duplicate(content, new_ids, _existing_for_dupe_check(content, new_ids)))
      throw _duplicate_refusal(*hit, shown_name, new_ids, restoring);
    if (is_degiro_bundle(content) || !degiro_seam().plan_join) return {std::nullopt, std::nullopt};
    auto plan = degiro_seam().plan_join(content, shown_name, targets, confirmed);
    if (!plan) return {std::nullopt, std::nullopt};
    if (!plan->join) return {std::nullopt, plan->summary};
    const Json* stored = nullptr;
    for (const auto& s : sources)
      if (source_label(s) == plan->label) {
        stored = &s;
        break;
      }
    if (!stored) return {std::nullopt, std::nullopt};
    limits::uploads::require_storage_room(plan->content, source_content(*stored));
    const bool enabled = source_enabled(*stored);
    const Json options = stored->contains("options") ? (*stored)["options"] : Json();
    store::add_sources({Json{{"label", plan->label}, {"kind", "degiro"}, {"content", plan->content},
                             {"enabled", enabled}, {"options", options}, {"filename", stored->value("filename", "")}}});
    std::optional<std::string> identity;
    if (restoring) identity = identity_of(plan->label);

    const auto names = store::account_names();
    response = Json::object();
    if (identity) response["restoreIdentity"] = *identity;
    response["ok"] = true;
    response["label"] = plan->label;
    response["kind"] = "degiro";
    response["displayName"] = names.contains(plan->label) ? names[plan->label] : Json();
    response["options"] = _source_options(options);
    const auto rows = plan->summary.value("rows", 0LL);
    const auto already = plan->summary.value("already", 0LL);
    response["rows"] = rows;
    response["duplicateRows"] = already;
    response["newRows"] = rows - already;
    response["firstImport"] = false;
    response["imports"] = Json::array();
    Json join = plan->summary;
    join["enabled"] = enabled;
    response["join"] = join;
  }
  return {response, std::nullopt};
}

// ================================================================ listing

Json _file_listing(const Json& s) {
  std::string name = s.contains("filename") && s["filename"].is_string() ? s["filename"].get<std::string>() : "";
  if (name.empty() && s.contains("path") && s["path"].is_string())
    name = std::filesystem::path(s["path"].get<std::string>()).filename().string();
  const auto content = source_content(s);
  if (source_kind(s) != "degiro" || content.empty()) return Json{{"filename", name}};
  auto [shown, parts] = degiro_listing(content, name);
  return Json{{"filename", shown}, {"degiroParts", parts}};
}

Json sources_list() {
  const auto names = store::account_names();
  Json list = Json::array();
  // Only a DEGIRO source's text is read: it names the files and parts the source holds.
  for (const auto& s : store::load_sources_listing({"degiro"})) {
    if (synthetic(s)) continue;
    const auto label = source_label(s);
    Json e{{"label", label}, {"kind", source_kind(s)}};
    e.update(_file_listing(s));
    e["enabled"] = source_enabled(s);
    e["displayName"] = names.contains(label) ? names[label] : Json();
    e["options"] = _source_options(s.contains("options") ? s["options"] : Json());
    e["uploadedAt"] = s.contains("uploadedAt") ? s["uploadedAt"] : Json();
    list.push_back(std::move(e));
  }
  const auto manual = store::load_manual_assets();
  const auto market = store::load_market_assets();
  return Json{{"sources", list},
              {"accountNames", names},
              {"otherAssets", Json(manual)},
              {"marketAssets", Json(market)},
              {"assetGroups",
               {{"manual", asset_groups::ordered(manual, "manual")}, {"market", asset_groups::ordered(market, "market")}}}};
}

// ================================================================ enable, disable, delete

Json sources_toggle(const std::string& label, const Json& body) {
  const bool enabled = !body.is_object() || !body.contains("enabled") || truthy(body["enabled"]);
  {
    store::sources_write_lock hold;
    auto sources = store::load_sources();
    auto it = std::find_if(sources.begin(), sources.end(),
                           [&](const Json& s) { return source_label(s) == label && !synthetic(s); });
    if (it == sources.end()) refuse(404, "No source named " + label);
    (*it)["enabled"] = enabled;
    store::save_sources(inputs(sources));
  }
  rebuild_from_sources();
  return Json{{"ok", true}, {"label", label}, {"enabled", enabled}};
}

Json sources_set_enabled(const Json& body) {
  const Json changes = body.is_object() && body.contains("changes") && body["changes"].is_object() ? body["changes"] : Json::object();
  const Json remove = body.is_object() && body.contains("remove") && body["remove"].is_array() ? body["remove"] : Json::array();
  long long changed = 0;
  {
    store::sources_write_lock hold;
    auto sources = store::load_sources();
    std::vector<std::string> gone;
    if (!remove.empty()) {
      std::set<std::string> drop;
      for (const auto& r : remove) drop.insert(text_form(r));
      std::vector<Json> kept;
      for (auto& s : sources) {
        if (synthetic(s) || !drop.count(source_label(s))) kept.push_back(std::move(s));
        else gone.push_back(source_label(s));
      }
      changed += static_cast<long long>(gone.size());
      sources = std::move(kept);
    }
    std::map<std::string, Json*> index;
    for (auto& s : sources)
      if (!synthetic(s)) index.emplace(source_label(s), &s);
    for (auto it = changes.begin(); it != changes.end(); ++it) {
      auto f = index.find(it.key());
      if (f == index.end()) continue;
      const bool want = truthy(it.value());
      if (source_enabled(*f->second) != want) {
        (*f->second)["enabled"] = want;
        ++changed;
      }
    }
    if (changed > 0) store::save_sources(inputs(sources));
    if (!remove.empty()) store::forget_account_names(gone);
  }
  if (changed > 0) rebuild_from_sources();
  return Json{{"ok", true}, {"changed", changed}};
}

Json sources_delete(const std::string& label) {
  {
    store::sources_write_lock hold;
    auto sources = store::load_sources();
    const auto before = sources.size();
    std::erase_if(sources, [&](const Json& s) { return source_label(s) == label; });
    if (sources.size() == before) refuse(404, "No source named " + label);
    store::save_sources(inputs(sources));
    store::forget_account_names({label});
  }
  rebuild_from_sources();
  return Json{{"ok", true}};
}

Json sources_delete_all() {
  store::sources_write_lock hold;
  std::vector<std::string> labels;
  for (const auto& s : store::load_sources())
    if (!synthetic(s)) labels.push_back(source_label(s));
  store::save_sources({});
  store::forget_account_names(labels);
  if (engine_seam().rebuild_fresh) engine_seam().rebuild_fresh();
  return Json{{"ok", true}};
}

// ================================================================ names

namespace {

bool label_shape(const std::string& s) {
  if (s.empty() || s.size() > LABEL_MAX) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) && c < 128 ? true : c == '_' || c == '-'; });
}

// The label quoted the way the user-facing refusal shows it.
std::string quoted(const std::string& text) {
  const bool dq = text.find('\'') != std::string::npos && text.find('"') == std::string::npos;
  const char q = dq ? '"' : '\'';
  std::string out(1, q);
  for (char32_t c : compat::text::to_u32(text)) {
    char buf[16];
    if (c == '\\') out += "\\\\";
    else if (c == static_cast<char32_t>(q)) { out += '\\'; out += q; }
    else if (c == '\t') out += "\\t";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c < 0x20 || (c >= 0x7f && c < 0xa0)) { std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c)); out += buf; }
    else compat::text::append_utf8(out, c);
  }
  out += q;
  return out;
}

}  // namespace

Json clean_account_names(const Json& names, bool clearing) {
  if (!names.is_object()) throw std::invalid_argument("names must map account labels to names");
  Json out = Json::object();
  for (auto it = names.begin(); it != names.end(); ++it) {
    const std::string& label = it.key();
    if (!label_shape(label))
      throw std::invalid_argument("Not an account label: " + quoted(compat::text::slice(label, 0, 40)));
    if (it.value().is_null() && clearing) {
      out[label] = nullptr;
      continue;
    }
    if (!it.value().is_string()) throw std::invalid_argument("An account name must be text");
    out[label] = store::clean_account_name(it.value());
  }
  return out;
}

Json sources_rename(const Json& body) {
  const Json names = body.is_object() && body.contains("names") ? body["names"] : Json();
  if (!names.is_object() || names.empty()) refuse(400, "names must map account labels to names");
  Json cleaned;
  try {
    cleaned = clean_account_names(names);
  } catch (const std::invalid_argument& e) {
    refuse(400, e.what());
  }
  Json result;
  {
    store::sources_write_lock hold;
    Json merged = store::account_names();
    for (auto it = cleaned.begin(); it != cleaned.end(); ++it) merged[it.key()] = it.value().is_null() ? Json("") : it.value();
    std::size_t named = 0;
    for (const auto& v : merged)
      if (v.is_string() && !v.get_ref<const std::string&>().empty()) ++named;
    if (named > ACCOUNT_NAMES_MAX) refuse(400, "At most " + std::to_string(ACCOUNT_NAMES_MAX) + " named accounts");
    try {
      result = store::set_account_names(cleaned);
    } catch (const std::invalid_argument& e) {
      refuse(400, e.what());
    }
  }
  return Json{{"ok", true}, {"accountNames", result}};
}

// ================================================================ manual assets

namespace {

// A number as the asset rules read it: numbers, booleans as 1 and 0, decimal text with blanks
// around it. Anything else, and any value that is not finite, is no number.
std::optional<double> as_number(const Json& v) {
  std::optional<double> x;
  if (v.is_boolean()) x = v.get<bool>() ? 1.0 : 0.0;
  else if (v.is_number()) x = v.get<double>();
  else if (v.is_string()) x = compat::numbers::parse_float(compat::text::strip(v.get<std::string>()));
  if (x && !std::isfinite(*x)) return std::nullopt;
  return x;
}

std::string today() { return compat::dates::isoformat(series::system_clock().today()); }

bool iso_day(const std::string& s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (int i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  const int y = std::stoi(s.substr(0, 4)), m = std::stoi(s.substr(5, 2)), d = std::stoi(s.substr(8, 2));
  if (y < 1 || m < 1 || m > 12 || d < 1) return false;
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= days[m - 1] + (m == 2 && leap ? 1 : 0);
}

std::string new_asset_id() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(rng()));
  return std::string(buf, 8);
}

std::string currencies_sentence() {
  std::string out;
  for (const auto& c : store::VALID_BASES()) out += (out.empty() ? "" : ", ") + c;
  return out;
}

}  // namespace

void coerce_group(const Json& payload, Json& a, const Json* current) {
  if (!payload.contains("group")) return;
  auto name = asset_groups::clean_name(payload["group"]);
  if (name) a["group"] = *name;
  else if (current) refuse(400, asset_groups::NEEDS_NAME);
}

Json _coerce_manual_asset(const Json& payload, const Json* current) {
  Json a = current && !current->empty() ? *current : Json::object();
  if (payload.contains("name")) a["name"] = compat::text::slice(compat::text::strip(text_form(payload["name"])), 0, 80);
  if (payload.contains("date")) {
    const auto d = compat::text::slice(text_form(payload["date"]), 0, 10);
    if (!iso_day(d)) refuse(400, "Invalid acquisition date");
    if (d > today()) refuse(400, "Acquisition date cannot be in the future");
    a["date"] = d;
  }
  if (payload.contains("price")) {
    auto p = as_number(payload["price"]);
    // A price that is not finite, or so large that its cents are not, is no price.
    if (!p || !std::isfinite(*p * 100.0)) refuse(400, "Invalid acquisition price");
    a["price"] = compat::numbers::round(*p, 2);
  }
  if (payload.contains("currency")) {
    std::string c = text_form(payload["currency"]);
    for (auto& ch : c) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (!store::is_valid_base(c)) refuse(400, "Currency must be one of " + currencies_sentence());
    a["currency"] = c;
  }
  if (payload.contains("apy")) {
    auto r = as_number(payload["apy"]);
    if (!r) refuse(400, "Invalid APY");
    a["apy"] = std::max(std::min(*r / 100.0, 10.0), -0.9);
  }
  if (payload.contains("assetClass")) a["assetClass"] = asset_classes::coerce_manual_class(payload["assetClass"]);
  if (payload.contains("enabled")) a["enabled"] = truthy(payload["enabled"]);
  coerce_group(payload, a, current);
  asset_categories::coerce_category(payload, a);
  if (!a.contains("name") || !a["name"].is_string() || a["name"].get<std::string>().empty()) refuse(400, "Name is required");
  if (!a.contains("date") || !a["date"].is_string() || a["date"].get<std::string>().empty() || !a.contains("price") ||
      a["price"].is_null())
    refuse(400, "Acquisition date and price are required");
  if (a["price"].get<double>() <= 0) refuse(400, "Acquisition price must be positive");
  if (!a.contains("currency")) a["currency"] = store::_saved_base();
  if (!a.contains("apy")) a["apy"] = 0.0;
  if (!a.contains("assetClass")) a["assetClass"] = "Other";
  if (!a.contains("enabled")) a["enabled"] = true;
  return a;
}

Json manual_asset_add(const Json& payload, const web::Request* request) {
  Json rec = _coerce_manual_asset(payload);
  rec["id"] = new_asset_id();
  bool first_import = false;
  {
    store::sources_write_lock hold;
    auto assets = store::load_manual_assets();
    rec["group"] = asset_groups::for_new_asset(rec.contains("group") ? rec["group"] : Json(), assets, "manual");
    asset_categories::validate_category(rec, "manual");
    first_import = !has_own_data();
    assets.push_back(rec);
    store::save_manual_assets(assets);
    asset_categories::publish_category(rec, "manual");
  }
  rebuild_from_sources();
  return Json{{"ok", true}, {"asset", rec}, {"imports", Json::array({"manual"})}, {"firstImport", first_import}};
}

Json manual_asset_update(const std::string& asset_id, const Json& payload) {
  Json updated;
  {
    store::sources_write_lock hold;
    auto assets = store::load_manual_assets();
    auto it = std::find_if(assets.begin(), assets.end(), [&](const Json& a) { return a.value("id", "") == asset_id; });
    if (it == assets.end()) refuse(404, "No asset " + asset_id);
    updated = _coerce_manual_asset(payload, &*it);
    const bool category = payload.contains("category");
    if (category) asset_categories::validate_category(updated, "manual");
    *it = updated;
    store::save_manual_assets(assets);
    if (category) asset_categories::publish_category(updated, "manual");
  }
  rebuild_from_sources();
  return Json{{"ok", true}, {"asset", updated}};
}

Json manual_asset_delete(const std::string& asset_id) {
  {
    store::sources_write_lock hold;
    auto assets = store::load_manual_assets();
    const auto before = assets.size();
    std::erase_if(assets, [&](const Json& a) { return a.value("id", "") == asset_id; });
    if (assets.size() == before) refuse(404, "No asset " + asset_id);
    store::save_manual_assets(assets);
  }
  rebuild_from_sources();
  return Json{{"ok", true}};
}

Json asset_groups_apply(const Json& body) {
  const Json kindv = body.is_object() && body.contains("kind") ? body["kind"] : Json();
  if (!kindv.is_string() || (kindv != "manual" && kindv != "market")) refuse(400, "kind must be 'manual' or 'market'");
  const std::string kind = kindv.get<std::string>();
  auto pick = [&](const char* key, bool array) {
    if (!body.contains(key)) return array ? Json::array() : Json::object();
    const Json& v = body[key];
    if (array ? v.is_array() : v.is_object()) return v;
    return array ? Json::array() : Json::object();
  };
  const Json renames = pick("renames", false), assign = pick("assign", false), order = pick("order", true);
  std::vector<Json> laid;
  bool changed = false;
  {
    store::sources_write_lock hold;
    const auto assets = kind == "manual" ? store::load_manual_assets() : store::load_market_assets();
    try {
      laid = asset_groups::apply_layout(assets, kind, renames, assign, order);
    } catch (const std::invalid_argument& e) {
      refuse(400, e.what());
    }
    changed = laid != assets;
    if (changed) {
      if (kind == "manual") store::save_manual_assets(laid);
      else store::save_market_assets(laid);
    }
  }
  if (changed) rebuild_from_sources();
  return Json{{"ok", true}, {"changed", changed}, {"groups", asset_groups::ordered(laid, kind)}};
}

// ================================================================ demo

bool _slot_misses_sources() {
  if (!engine_seam().slot_labels) return false;
  auto labels = engine_seam().slot_labels();
  if (!labels) return false;
  std::vector<std::string> active;
  for (const auto& s : store::active_sources()) active.push_back(source_label(s));
  return *labels != active;
}

Json demo_seed() {
  Json labels = Json::array();
  {
    store::sources_write_lock hold;
    std::set<std::string> have;
    for (const auto& s : store::load_sources()) have.insert(source_label(s));
    std::vector<store::SourceInput> add;
    for (const auto& d : store::DEMO_SOURCES()) {
      if (have.count(d.label)) continue;
      std::ifstream in(store::DEMO_DIR() / d.filename, std::ios::binary);
      if (!in) refuse(503, "Demo data is not available on this deployment.");
      std::stringstream ss;
      ss << in.rdbuf();
      auto text = store::normalise_statement_text(ss.str());
      auto txs = txstore::parse_content(d.kind, text, d.label, std::nullopt);
      add.emplace_back(Json{{"content", text}, {"kind", d.kind}, {"label", d.label}, {"enabled", true},
                            {"filename", d.filename}},
                       txstore::store_batch(std::move(txs)));
      labels.push_back(d.label);
    }
    if (add.empty()) {
      if (_slot_misses_sources()) rebuild_from_sources();
      Json all = Json::array();
      for (const auto& d : store::DEMO_SOURCES()) all.push_back(d.label);
      return Json{{"ok", true}, {"seeded", false}, {"prebuilt", false}, {"warm", false}, {"pricesStale", false},
                  {"labels", all}};
    }
    store::add_sources(add);
    store::forget_account_names(labels.get<std::vector<std::string>>());
  }
  // On the desktop no demo template is built, so the owner's own engine is built from the sources.
  rebuild_from_sources();
  return Json{{"ok", true}, {"seeded", true}, {"prebuilt", false}, {"warm", false}, {"pricesStale", false},
              {"labels", labels}};
}

// ================================================================ routes

namespace {

web::Response ok(const Json& v) { return web::Response::json(v); }

UploadRequest upload_request(const web::Request& req) {
  UploadRequest up;
  bool have_file = false;
  for (auto& p : limits::multipart::read_form(req)) {
    if (p.name == "file" && !have_file) {
      have_file = true;
      up.raw = std::move(p.data);
      up.filename = p.filename;
    } else if (p.name == "currency") up.currency = p.data;
    else if (p.name == "name") up.name = p.data;
    else if (p.name == "separate") up.separate = p.data;
    else if (p.name == "join") up.join = p.data;
  }
  if (!have_file)
    throw web::ValidationError(Json::array({web::validation_issue("missing", Json::array({"body", "file"}), "Field required", nullptr)}));
  auto h = req.header(RESTORE_HEADER);
  up.restoring = h && !h->empty();
  return up;
}

}  // namespace

namespace {

namespace sch = web::schema;

// The fields of a hand-entered asset as the add and update routes read them.
Json manual_asset_schema(bool adding) {
  return sch::object({{"name", sch::described(sch::string(), "cut to 80 characters")},
                      {"date", sch::described(sch::date(), "acquisition day, not in the future")},
                      {"price", sch::described(sch::number(), "acquisition price, above 0")},
                      {"currency", sch::described(sch::string(), "a base currency code; default: the owner's base")},
                      {"apy", sch::described(sch::number(std::nullopt, std::nullopt, 0.0), "yearly rate in percent")},
                      {"assetClass", sch::string("Other")},
                      {"enabled", sch::boolean(true)},
                      {"group", sch::string()},
                      {"category", sch::nullable(sch::string())}},
                     adding ? std::vector<std::string>{"name", "date", "price"} : std::vector<std::string>{});
}

Json ok_answer(sch::Properties more = {}) {
  more.insert(more.begin(), std::make_pair(std::string("ok"), sch::boolean()));
  return sch::object(more);
}

}  // namespace

web::Router router() {
  web::Router r = guest_restore::router();
  // Every route but the cheap reads waits on the owner's write lock, which an upload holds for its
  // whole duplicate check, or reads whole stored statements: they run on the handler pool, never
  // on the event loop that serves the other connections.
  r.get("/api/sources", [](web::Request&) { return ok(sources_list()); }, "sources_list")
      .answers(sch::object({{"sources", sch::array(sch::map_of(sch::any()))},
                            {"accountNames", sch::map_of(sch::string())},
                            {"otherAssets", sch::array(sch::map_of(sch::any()))},
                            {"marketAssets", sch::array(sch::map_of(sch::any()))},
                            {"assetGroups", sch::map_of(sch::any())}}))
      .slow = true;
  r.post("/api/sources/upload", [](web::Request& req) { return ok(sources_upload(upload_request(req))); },
         "sources_upload")
      .describe("Upload one statement file (CSV, or the Excel exports the service reads)")
      .body(sch::object({{"file", sch::described(Json{{"type", "string"}, {"format", "binary"}},
                                                  "the statement file; at most UPLOAD_MAX_MB megabytes (8)")},
                         {"currency", sch::described(sch::string(), "currency of formats that ask for one")},
                         {"name", sch::described(sch::string(), "the account's display name")},
                         {"separate", sch::described(sch::string(), "\"1\": keep a DEGIRO file apart from its account")},
                         {"join", sch::described(sch::string(), "\"1\": join a DEGIRO file to its account")}},
                        {"file"}),
            "multipart/form-data")
      .slow = true;
  r.post("/api/demo/seed", [](web::Request&) { return ok(demo_seed()); }, "demo_seed")
      .describe("Store the bundled demo statements")
      .answers(ok_answer({{"seeded", sch::boolean()},
                          {"prebuilt", sch::boolean()},
                          {"warm", sch::boolean()},
                          {"pricesStale", sch::boolean()},
                          {"labels", sch::array(sch::string())}}))
      .slow = true;
  r.del("/api/sources", [](web::Request&) { return ok(store::owner_mutation(&sources_delete_all)()); },
        "sources_delete_all")
      .slow = true;
  r.del("/api/sources/{label}", [](web::Request& req) { return ok(sources_delete(web::path_str(req, "label"))); },
        "sources_delete")
      .slow = true;
  r.add({"PATCH"}, "/api/sources/{label}",
        [](web::Request& req) { return ok(sources_toggle(web::path_str(req, "label"), web::json_object_body(req))); },
        "sources_toggle")
      .body(sch::object({{"enabled", sch::boolean(true)}}))
      .answers(ok_answer({{"label", sch::string()}, {"enabled", sch::boolean()}}))
      .slow = true;
  r.post("/api/sources/enabled", [](web::Request& req) { return ok(sources_set_enabled(web::json_object_body(req))); },
         "sources_set_enabled")
      .body(sch::object({{"changes", sch::described(sch::map_of(sch::boolean()), "label -> enabled")},
                         {"remove", sch::described(sch::array(sch::string()), "labels to delete")}}))
      .slow = true;
  r.post("/api/sources/names", [](web::Request& req) { return ok(sources_rename(web::json_object_body(req))); },
         "sources_rename")
      .body(sch::object({{"names", sch::described(sch::map_of(sch::nullable(sch::string())),
                                                  "account label -> display name (null or \"\" clears it)")}},
                        {"names"}))
      .slow = true;
  r.post("/api/sources/manual",
         [](web::Request& req) { return ok(manual_asset_add(web::json_object_body(req), &req)); }, "manual_asset_add")
      .body(manual_asset_schema(true))
      .answers(ok_answer({{"asset", sch::map_of(sch::any())},
                          {"imports", sch::array(sch::string())},
                          {"firstImport", sch::boolean()}}))
      .slow = true;
  r.add({"PATCH"}, "/api/sources/manual/{asset_id}",
        [](web::Request& req) {
          return ok(manual_asset_update(web::path_str(req, "asset_id"), web::json_object_body(req)));
        },
        "manual_asset_update")
      .body(manual_asset_schema(false))
      .answers(ok_answer({{"asset", sch::map_of(sch::any())}}))
      .slow = true;
  r.del("/api/sources/manual/{asset_id}",
        [](web::Request& req) { return ok(manual_asset_delete(web::path_str(req, "asset_id"))); }, "manual_asset_delete")
      .answers(ok_answer())
      .slow = true;
  r.post("/api/sources/asset-groups", [](web::Request& req) { return ok(asset_groups_apply(web::json_object_body(req))); },
         "asset_groups_apply")
      .body(sch::object({{"kind", sch::one_of({"manual", "market"})},
                         {"renames", sch::described(sch::map_of(sch::string()), "old group name -> new name")},
                         {"assign", sch::described(sch::map_of(sch::string()), "asset id -> group name")},
                         {"order", sch::described(sch::array(sch::string()), "group names, first to last")}},
                        {"kind"}))
      .answers(ok_answer({{"changed", sch::boolean()}, {"groups", sch::any()}}))
      .slow = true;
  return r;
}

}  // namespace app::routers::sources
