#pragma once
// Ground of the per-owner store: where the back end's files are (application root, data folder,
// demo statements, the built-in default statement files), the small vocabularies the store shares
// with the rest of the system (synthetic source kinds, demo sources, display currencies) and the
// store's logger. Everything here is computed once, on first use, and never changes afterwards.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

namespace app::store {

using Json = nlohmann::ordered_json;

// QV_ROOT when set and not empty (taken unchanged, relative stays relative), else the parent of
// the back end's home directory.
const std::filesystem::path& ROOT();
// The back end's home directory joined with "data"; QV_ROOT never moves it.
const std::filesystem::path& DATA_DIR();
// ROOT joined with "transaction_data_synthetic".
const std::filesystem::path& DEMO_DIR();

struct DefaultSource {
  std::string path;  // full path under ROOT, as text
  std::string kind;
  std::string label;
};
// The two statement files that a desktop owner without stored sources is offered.
const std::vector<DefaultSource>& DEFAULT_SOURCES();

struct DemoSource {
  std::string label;
  std::string kind;
  std::string filename;  // a file inside DEMO_DIR
};
inline constexpr const char* DEMO_SOURCE_PREFIX = "demo_";
const std::vector<DemoSource>& DEMO_SOURCES();

// Kinds of the sources that stand for the owner's manual and market assets.
inline constexpr const char* SYNTHETIC_KINDS[] = {"manual", "market"};
bool is_synthetic_kind(const std::string& kind);

// The 30 display currencies an owner may choose, "USD" first.
const std::vector<std::string>& VALID_BASES();
bool is_valid_base(const std::string& code);

// The store's logger, "app.store".
std::shared_ptr<spdlog::logger> log();

}  // namespace app::store
