#include "app/imports/duplicates.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include <openssl/sha.h>

#include <cstdint>
#include <unordered_set>

namespace app::duplicates {

namespace {

// One code point of UTF-8 text at byte i: its value and byte length (an invalid byte stands alone).
std::pair<std::uint32_t, std::size_t> next_cp(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return {0xFFFFFFFFu, 1};
  std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1Fu) : n == 3 ? (c & 0x0Fu) : (c & 0x07u);
  for (std::size_t k = 1; k < n; ++k) {
    auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return {0xFFFFFFFFu, 1};
    cp = (cp << 6) | (d & 0x3Fu);
  }
  return {cp, n};
}

bool is_line_break(std::uint32_t cp) {
  return cp == 0x0A || cp == 0x0D || cp == 0x0B || cp == 0x0C || cp == 0x1C || cp == 0x1D || cp == 0x1E ||
         cp == 0x85 || cp == 0x2028 || cp == 0x2029;
}

bool is_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// The line without its trailing whitespace.
std::string_view rstrip(std::string_view line) {
  std::size_t keep = 0, i = 0;
  while (i < line.size()) {
    auto [cp, n] = next_cp(line, i);
    i += n;
    if (!is_space(cp)) keep = i;
  }
  return line.substr(0, keep);
}

}  // namespace

std::string content_fingerprint(const std::optional<std::string>& text) {
  std::string_view s = text ? std::string_view(*text) : std::string_view();
  std::vector<std::string_view> lines;
  std::size_t start = 0, i = 0;
  while (i < s.size()) {
    auto [cp, n] = next_cp(s, i);
    if (is_line_break(cp)) {
      lines.push_back(rstrip(s.substr(start, i - start)));
      i += n;
      if (cp == 0x0D && i < s.size() && s[i] == '\n') ++i;
      start = i;
    } else {
      i += n;
    }
  }
  if (start < s.size()) lines.push_back(rstrip(s.substr(start)));
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  std::string joined;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    if (k) joined += '\n';
    joined += lines[k];
  }
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), md);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : md) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

namespace {

// How many stored ids each source shares with the new file, and which new ids any source holds.
// The stored ids are walked once against a small hash set of the new ones: lookups the other way
// round chase tree nodes all over the owner's ledger of ids, and a union of the stored ids would
// copy all of them, each time while the owner's write lock is held.
struct Shared {
  std::vector<std::size_t> per_source;
  std::unordered_map<std::string_view, bool> seen;  // new id -> held by some source
};
Shared shared_ids(const std::vector<std::string>& new_ids, const std::vector<ExistingSource>& existing) {
  Shared out;
  out.seen.reserve(new_ids.size());
  for (const auto& id : new_ids) out.seen.emplace(id, false);
  out.per_source.reserve(existing.size());
  for (const auto& src : existing) {
    std::size_t n = 0;
    for (const auto& id : src.external_ids)
      if (auto it = out.seen.find(id); it != out.seen.end()) {
        it->second = true;
        ++n;
      }
    out.per_source.push_back(n);
  }
  return out;
}

Overlap overlap_of(const std::vector<std::string>& new_ids, const Shared& shared) {
  long long already = 0;
  for (const auto& id : new_ids)
    if (shared.seen.at(id)) ++already;
  return Overlap{static_cast<long long>(new_ids.size()), already};
}

}  // namespace

Overlap overlap_with(const std::vector<std::string>& new_ids, const std::vector<ExistingSource>& existing) {
  return overlap_of(new_ids, shared_ids(new_ids, existing));
}

std::optional<DuplicateHit> find_duplicate(const std::string& content, const std::vector<std::string>& new_ids,
                                           const std::vector<ExistingSource>& existing) {
  auto fp = content_fingerprint(content);
  for (const auto& src : existing)
    if (src.fingerprint == fp || src.part_fingerprints.count(fp)) return DuplicateHit{src.label, "identical", src.enabled};
  if (new_ids.empty()) return std::nullopt;
  const Shared shared = shared_ids(new_ids, existing);
  if (!overlap_of(new_ids, shared).fully_covered()) return std::nullopt;
  // The source that shares the most distinct ids with the file; the first one on a tie.
  std::size_t best = 0;
  for (std::size_t i = 1; i < existing.size(); ++i)
    if (shared.per_source[i] > shared.per_source[best]) best = i;
  return DuplicateHit{existing[best].label, "covered", existing[best].enabled};
}

std::string refusal_message(const DuplicateHit& hit, const std::string& filename) {
  std::string where = "\u201c" + hit.label + (hit.enabled ? "\u201d" : "\u201d (currently excluded from the portfolio)");
  if (hit.reason == "identical") return filename + " is already imported as " + where + ". Nothing was added.";
  return "Every transaction in " + filename + " is already imported as " + where + ", so it was not added again.";
}

}  // namespace app::duplicates
