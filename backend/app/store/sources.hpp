#pragma once
// Statement sources of the running owner: one `sources` row per uploaded statement or live
// connection, its ledger rows written by the transaction ledger in the same transaction. Reading
// gives the stored sources (oldest first), the built-in default statement files for a desktop
// owner without stored sources, then one synthetic source per manual and market asset group.
// Writing (add or replace the owner's set) runs under the owner's write lock as one transaction;
// only changed content or options cost a parse, and a parse failure is logged, never raised.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/store/foundation.hpp"
#include "app/store/ports.hpp"

namespace app::store {

// A source record on its way in: its JSON keys (label, kind, content, path, filename, options,
// enabled) and, for a new source, its already parsed statement records.
struct SourceInput {
  Json record;
  std::optional<Txs> txs;  // present (even null = empty list): the content is not parsed again

  SourceInput(Json r) : record(std::move(r)) {}  // NOLINT: records from load_sources pass as they are
  SourceInput(Json r, Txs parsed) : record(std::move(r)), txs(std::move(parsed)) {}
};

std::vector<Json> load_sources();
// load_sources() for a listing that reads the stored text of a few kinds only: a stored row of any
// other kind has "content" "", so listing an owner's large statements does not read them.
std::vector<Json> load_sources_listing(const std::vector<std::string>& content_kinds);
// load_sources() without the disabled ones (records without `enabled` count as enabled).
std::vector<Json> active_sources();

// Adds the new labels and updates the given stored ones; other stored sources stay.
void add_sources(const std::vector<SourceInput>& sources);
// As add_sources, and deletes every stored source whose label is not given.
void save_sources(const std::vector<SourceInput>& sources);
void _write_sources(const std::vector<SourceInput>& sources, bool prune);

// The ledger's parse; any failure is logged as "[sources] <label>: parse failed — <error>" and
// gives no records.
Txs _parse_or_warn(const std::string& kind, const std::string& content, const std::string& label,
                   const std::optional<std::string>& options = std::nullopt);

// The statement format whose header accepts the line, or nullopt.
std::optional<std::string> detect_kind(std::string_view first_line);

// Text of a statement file: UTF-8 with bad bytes replaced, no byte-order mark, "\n" line ends.
std::string normalise_statement_text(std::string_view bytes);

}  // namespace app::store
