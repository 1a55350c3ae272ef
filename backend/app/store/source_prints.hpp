#pragma once
// What the duplicate check of an upload needs of the owner's stored statements, kept beside them
// (table source_prints) so that an upload costs its own size and not the size of everything stored:
// the fingerprint of each statement's whole text, of each file of a multi-file account, and the ids
// of those files. A statement gets its prints on the first check after it was stored or its text
// changed (the store drops them with the text); every later check reads only the prints and the
// stored rows whose ids the upload shares.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/db/session.hpp"
#include "app/store/foundation.hpp"

namespace app::store {

struct SourcePrints {
  std::string whole;               // fingerprint of the whole text
  std::set<std::string> parts;     // fingerprints of the files of a multi-file account
  std::set<std::string> file_ids;  // ids of those files, compared as row ids
};

// The prints of a stored statement given as {"id", "label", "kind", "filename", "content"}; nothing
// when the statement is not compared (empty text).
using PrintsOf = std::function<std::optional<SourcePrints>(const Json& source)>;

// Writes the prints of the owner's statements that have none, except those of `skip_kinds`.
void fill_source_prints(const std::vector<std::string>& skip_kinds, const PrintsOf& prints_of);

struct PrintedSource {
  std::int64_t id = 0;
  std::string label;
  bool enabled = true;
};

// The first stored statement (in storage order) whose whole text or one of whose files has this
// fingerprint.
std::optional<PrintedSource> source_printed_as(const std::string& fingerprint);

// Every printed statement of the owner in storage order, each with those of `ids` that its stored
// rows or its file ids hold.
std::vector<std::pair<PrintedSource, std::set<std::string>>> sources_holding(const std::vector<std::string>& ids);

// Drops the prints of a statement whose text changed (inside the store's write).
void drop_source_prints(app::db::Session& s, std::int64_t source_id);

}  // namespace app::store
