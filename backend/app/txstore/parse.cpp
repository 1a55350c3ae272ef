// Source content parsing: the reader of a kind, the workbook envelope, and the two queries that tell
// how the owner's statement files of a broker overlap a live connection to it.
#include <algorithm>
#include <mutex>

#include "app/compat/text.hpp"
#include "app/db.hpp"
#include "app/formats/base.hpp"
#include "app/logging.hpp"
#include "app/txstore.hpp"
#include "app/txstore/internal.hpp"

namespace app::txstore {

namespace {

constexpr std::string_view ENVELOPE_MARKER = "#qv-xlsx/1";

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

ContextReader reader_of(const std::string& kind) {
  std::lock_guard lock(readers_mu);
  auto it = installed_readers().find(kind);
  return it == installed_readers().end() ? ContextReader{} : it->second;
}

int b64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// base64 as the lenient standard decoder reads it: characters outside the alphabet are skipped,
// data ends at the first "=", and a final group needs its padding.
std::string b64decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t data = 0;
  std::size_t pads = 0;
  bool padded = false;
  for (unsigned char c : text) {
    if (c == '=') {
      padded = true;
      ++pads;
      continue;
    }
    if (padded) continue;
    const int v = b64_value(c);
    if (v < 0) continue;
    ++data;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  const std::size_t rest = data % 4;
  if (rest == 1)
    throw std::invalid_argument("Invalid base64-encoded string: number of data characters (" + std::to_string(data) +
                                ") cannot be 1 more than a multiple of 4");
  if (rest != 0 && pads < 4 - rest) throw std::invalid_argument("Incorrect padding");
  return out;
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

bool is_workbook_envelope(std::string_view content) noexcept { return content.starts_with(ENVELOPE_MARKER); }

std::string decode_workbook_envelope(std::string_view content) {
  const auto nl = content.find('\n');
  const std::string_view head = nl == std::string_view::npos ? content : content.substr(0, nl);
  if (compat::text::strip_view(head) != ENVELOPE_MARKER) throw NotAWorkbook("not an #qv-xlsx/1 envelope");
  return b64decode(nl == std::string_view::npos ? std::string_view{} : content.substr(nl + 1));
}

Txs parse_content(const std::string& kind, std::string_view content, std::string_view label, const Txs* context,
                  const Json* options) {
  std::string bytes;
  std::string_view stream = content;
  if (is_workbook_envelope(content)) {
    bytes = decode_workbook_envelope(content);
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
  if (auto parse = formats::parser_for(kind)) return parse(stream, label, formats::parser_options(kind, options));
  // A kind that is no longer registered is read as a Revolut statement, by the reader itself.
  auto revolut = formats::get("revolut");
  if (!revolut || revolut->parser == nullptr)
    throw parsers::ImportRefused("No reader is available for statements of kind \"" + kind + "\".");
  return revolut->parser(stream, label, {});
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
