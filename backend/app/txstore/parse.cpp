// Source content parsing: the reader of a kind, the workbook envelope, and the two queries that tell
// how the owner's statement files of a broker overlap a live connection to it.
#include <algorithm>
#include <mutex>

#include "app/compat/text.hpp"
#include "app/db/db.hpp"
#include "app/formats/base.hpp"
#include "app/formats/xlsx.hpp"
#include "app/parsers/assets.hpp"
#include "app/core/logging.hpp"
#include "app/txstore/txstore.hpp"
#include "app/txstore/internal.hpp"

namespace app::txstore {

namespace {


std::mutex readers_mu;
std::map<std::string, ContextReader>& installed_readers() {
  static std::map<std::string, ContextReader> readers;
  return readers;
}

// The subsystems behind these kinds install their readers at start-up; until then the kind is
// refused with a message the owner can read, like any other refusal.
const std::map<std::string, std::string>& seam_kinds() {
  static const std::map<std::string, std::string> kinds{
      {"snaptrade", "broker aggregator account"},
      {"connector", "connected account"},
      {std::string(AI_IMPORT_KIND), "AI import"},
  };
  return kinds;
}

// The owner's hand-entered holdings, which the store hands over as synthetic sources.
using SyntheticReader = std::vector<parsers::Transaction> (*)(std::string_view, std::string_view);
SyntheticReader synthetic_reader(std::string_view kind) {
  if (kind == "manual") return &parsers::parse_manual_assets;
  if (kind == "market") return &parsers::parse_market_assets;
  return nullptr;
}

ContextReader reader_of(const std::string& kind) {
  std::lock_guard lock(readers_mu);
  auto it = installed_readers().find(kind);
  return it == installed_readers().end() ? ContextReader{} : it->second;
}


}  // namespace

std::shared_ptr<spdlog::logger> log() { return logging::get("app.txstore"); }

std::string describe_current_exception() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

bool is_live_kind(std::string_view kind) noexcept {
  for (auto k : LIVE_KINDS)
    if (k == kind) return true;
  return false;
}

void set_reader(const std::string& kind, ContextReader reader) {
  std::lock_guard lock(readers_mu);
  if (reader)
    installed_readers()[kind] = std::move(reader);
  else
    installed_readers().erase(kind);
}

std::vector<std::string> PARSERS() {
  std::vector<std::string> out = formats::kinds();
  for (auto k : {"snaptrade", "connector", "ai-import"}) {
    if (std::find(out.begin(), out.end(), k) == out.end()) out.emplace_back(k);
  }
  return out;
}

std::vector<formats::PlatformRow> CSV_PLATFORMS() { return formats::platforms(); }

Txs parse_content(const std::string& kind, std::string_view content, std::string_view label, const Txs* context,
                  const Json* options) {
  std::string bytes;
  std::string_view stream = content;
  if (formats::xlsx::is_encoded(content)) {
    bytes = formats::xlsx::decode(content);
    stream = bytes;
  }
  const bool with_context = context != nullptr && !context->empty() && is_live_kind(kind);
  if (auto seam = seam_kinds().find(kind); seam != seam_kinds().end()) {
    ContextReader reader = reader_of(kind);
    if (!reader)
      throw parsers::ImportRefused("The " + seam->second +
                                   " reader is not available in this version, so this source cannot be read yet.");
    return reader(stream, label, with_context ? context : nullptr);
  }
  if (auto synthetic = synthetic_reader(kind)) return synthetic(stream, label);
  if (auto parse = formats::parser_for(kind)) return parse(stream, label, formats::parser_options(kind, options));
  // Another format's reader would only refuse the text in its own words, or worse, read it.
  throw parsers::ImportRefused("No reader is available for statements of kind \"" + kind + "\".");
}

Txs parse_content(const std::string& kind, std::string_view content, std::string_view label,
                  const std::optional<std::string>& options_text) {
  if (!options_text) return parse_content(kind, content, label, nullptr, nullptr);
  const Json options(*options_text);
  return parse_content(kind, content, label, nullptr, &options);
}

std::optional<std::string> csv_newest_date(const std::string& owner_sid, const std::string& broker) {
  if (broker.empty()) return std::nullopt;
  auto newest = db::with_session([&](db::Session& s) {
    return s.scalar<std::string>(
        "SELECT MAX(t.date) FROM transactions t JOIN sources s ON t.source_id = s.id "
        "WHERE t.owner_sid = ? AND t.broker = ? AND s.kind NOT IN (?, ?)",
        {owner_sid, broker, std::string(LIVE_KINDS[0]), std::string(LIVE_KINDS[1])});
  });
  if (!newest) return std::nullopt;
  return newest->substr(0, 10);
}

std::vector<std::string> csv_overlap_labels(const std::string& owner_sid, const std::string& broker) {
  if (broker.empty()) return {};
  return db::with_session([&](db::Session& s) {
    std::vector<std::string> out;
    for (const auto& r : s.query("SELECT DISTINCT s.label FROM sources s JOIN transactions t ON t.source_id = s.id "
                                 "WHERE s.owner_sid = ? AND s.kind NOT IN (?, ?) AND t.broker = ? ORDER BY s.label",
                                 {owner_sid, std::string(LIVE_KINDS[0]), std::string(LIVE_KINDS[1]), broker}))
      out.push_back(r.get<std::string>(0));
    // Text order by code point, whatever the database's collation.
    std::sort(out.begin(), out.end());
    return out;
  });
}

}  // namespace app::txstore
