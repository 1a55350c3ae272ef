#pragma once
// Recognises an uploaded statement that repeats what the owner has stored: its text (after a light
// normalisation) equals a stored source or one file of a stored multi-file account ("identical"),
// or every one of its parsed transactions is stored already ("covered"). Pure functions over values
// the caller supplies; ids and fingerprints are opaque text compared exactly.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace app::duplicates {

struct ExistingSource {
  std::string label;
  std::string fingerprint;
  std::set<std::string> external_ids;
  bool enabled = true;
  std::set<std::string> part_fingerprints;
  bool operator==(const ExistingSource&) const = default;
};

struct DuplicateHit {
  std::string label;
  std::string reason;  // "identical" or "covered"
  bool enabled;
  bool operator==(const DuplicateHit&) const = default;
};

struct Overlap {
  long long rows;
  long long already;
  bool fully_covered() const { return rows > 0 && already == rows; }
  bool operator==(const Overlap&) const = default;
};

// SHA-256 (lower-case hex) of the text with line ends unified, trailing whitespace of every line and
// blank lines at the end removed. An absent text counts as empty.
std::string content_fingerprint(const std::optional<std::string>& text);
Overlap overlap_with(const std::vector<std::string>& new_ids, const std::vector<ExistingSource>& existing);
std::optional<DuplicateHit> find_duplicate(const std::string& content, const std::vector<std::string>& new_ids,
                                           const std::vector<ExistingSource>& existing);
std::string refusal_message(const DuplicateHit& hit, const std::string& filename);

}  // namespace app::duplicates
