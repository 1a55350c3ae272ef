#pragma once
// The HTTP face of an owner's statement sources: upload (recognise, parse once, refuse what adds
// nothing new, join a DEGIRO file to its stored account, store, rebuild), the listing, enabling,
// disabling, naming and deleting sources, manual assets, the layout of asset groups and the demo
// seed. Every handler is a plain function acting for the running owner; other subsystems call
// them in-process and get the same HttpError the route would answer. Every read-modify-write of
// an owner's sources, assets or names runs under the owner's write lock; the engine is replaced
// after the lock is released, through the engine seam below (a no-op until the engine cache is
// wired at start-up).
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/imports/duplicates.hpp"
#include "app/web/app.hpp"
#include "app/web/http.hpp"

namespace app::routers::sources {

using Json = nlohmann::ordered_json;

inline constexpr std::int64_t UPLOAD_MAX_MB = 8;
inline constexpr std::size_t ACCOUNT_NAMES_MAX = 500;
inline constexpr const char* RESTORE_HEADER = "X-Quorvella-Restore-Scope";
// Upload refusals of files that cannot be a statement whatever their format.
inline constexpr const char* EMPTY_FILE = "The file is empty.";
inline constexpr const char* NOT_TEXT = "This file is not a text (CSV) file or an Excel workbook.";

// ---- Seams filled at start-up ----------------------------------------------------------------

// The engine cache as this module uses it. Every member may be left empty (nothing happens).
struct EngineSeam {
  // A new engine over the owner's active sources, reusing the current one, built shortly after.
  std::function<void()> rebuild_from_sources;
  // A fresh engine without reuse (after every source was deleted).
  std::function<void()> rebuild_fresh;
  // Labels of the sources of the owner's installed engine, in order; nullopt when none is installed.
  std::function<std::optional<std::vector<std::string>>()> slot_labels;
};
void set_engine_seam(EngineSeam seam);
// A new engine over the owner's active sources through the seam (what every change calls once the
// owner's write lock is released).
void _rebuild_from_sources();

// The outcome of offering a DEGIRO file to the owner's stored accounts.
struct JoinPlan {
  bool join = false;     // true: write `content` into account `label`; false: kept apart from it
  std::string label;
  std::string content;   // the account's new envelope (join only)
  Json summary;          // the join summary, or the separate note
};
// The multi-file account envelope as this module uses it. Members left empty keep the defaults:
// decoding and file ids refuse (no envelope reader yet), a plain CSV lists its one part, and no
// join is ever planned.
struct DegiroFilesSeam {
  // The files of an envelope, each {"part", "name", "text"}; throws on a malformed envelope.
  std::function<std::vector<Json>(const std::string& content)> decode;
  // Ledger ids of every file inside an envelope; may throw.
  std::function<std::set<std::string>(const std::string& content, const std::string& filename)> file_ids;
  std::function<std::optional<JoinPlan>(const std::string& content, const std::string& filename,
                                        const std::vector<Json>& targets, bool confirmed)>
      plan_join;
};
void set_degiro_files_seam(DegiroFilesSeam seam);
bool is_degiro_bundle(const std::string& content);

// ---- Upload ----------------------------------------------------------------------------------

// The upload request as the route reads it from its multipart form.
struct UploadRequest {
  std::string raw;                      // the file's bytes
  std::optional<std::uint64_t> declared_size;
  std::optional<std::string> filename;  // the part's declared file name
  std::string currency, name, separate, join;
  bool restoring = false;               // the restore header was present and not empty
};
Json sources_upload(const UploadRequest& up);

// The longest account label, and the longest stem an upload's file name gives one (room left for
// the "_<n>" of a label already taken).
inline constexpr std::size_t LABEL_MAX = 200;
// The most distinct instruments one statement, and the owner's accounts together, may name.
inline constexpr std::size_t MAX_STATEMENT_INSTRUMENTS = 5000;
inline constexpr std::size_t MAX_OWNER_INSTRUMENTS = 5000;
inline constexpr std::size_t UPLOAD_STEM_MAX = LABEL_MAX - 12;
std::string upload_stem(const std::optional<std::string>& filename);
Json _source_options(const Json& raw);

struct ImportArgs {
  std::string content;
  std::string kind;
  std::string ext;
  std::optional<std::string> filename;
  std::optional<std::string> display_name;
  std::optional<std::string> options;
  bool restoring = false;
  std::string route = "csv";
  std::optional<std::string> platform;
  bool separate = false;
  bool join = false;
};
Json import_content(const ImportArgs& a);

// ---- Duplicates ------------------------------------------------------------------------------
// The owner's statements as the duplicate check of an upload of `content` with `new_ids` compares
// them: from their kept prints (written first for any statement that has none yet) and the stored
// rows that share the upload's ids, never from their texts.
std::vector<duplicates::ExistingSource> _existing_for_dupe_check(const std::string& content,
                                                                 const std::vector<std::string>& new_ids);
std::set<std::string> _part_fingerprints(const Json& src);
std::set<std::string> _file_ids(const Json& src, const std::set<std::string>& stored);
web::HttpError _duplicate_refusal(const duplicates::DuplicateHit& hit, const std::string& shown_name,
                                  const std::vector<std::string>& new_ids, bool restoring);
std::pair<std::optional<Json>, std::optional<Json>> _join_degiro(const std::string& content,
                                                                 const std::vector<std::string>& new_ids,
                                                                 const std::string& shown_name, bool restoring,
                                                                 bool confirmed = false);

// ---- Listing and source changes --------------------------------------------------------------
Json sources_list();
Json _file_listing(const Json& s);
Json sources_toggle(const std::string& label, const Json& body);
Json sources_set_enabled(const Json& body);
Json sources_delete(const std::string& label);
Json sources_delete_all();

// ---- Names -----------------------------------------------------------------------------------
// Label -> cleaned name (null clears when `clearing`); std::invalid_argument with the user's text.
Json clean_account_names(const Json& names, bool clearing = true);
Json sources_rename(const Json& body);

// ---- Manual assets and groups ----------------------------------------------------------------
Json _coerce_manual_asset(const Json& payload, const Json* current = nullptr);
void coerce_group(const Json& payload, Json& a, const Json* current);
Json manual_asset_add(const Json& payload, const web::Request* request = nullptr);
Json manual_asset_update(const std::string& asset_id, const Json& payload);
Json manual_asset_delete(const std::string& asset_id);
Json asset_groups_apply(const Json& body);

// ---- Demo ------------------------------------------------------------------------------------
Json demo_seed();
bool _slot_misses_sources();

// The route table: the guest-restore routes first, then this module's own.
web::Router router();

}  // namespace app::routers::sources
