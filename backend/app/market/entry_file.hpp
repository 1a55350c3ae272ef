#pragma once
// The disk tier of the price history cache: one file per key in the price cache folder, named after
// the key's safe form ("/", "=", "^", ":" become "_") with ".pkl", holding one history cache entry.
//
// The file is our own bounded binary record, never a serialized object: magic, version, the key
// itself, stamp, start day, column names, days and values, and a checksum over all of it. Because
// two keys can share one file name ("A/B" and "A_B"), the key stored in the file is compared on
// every read and a different key counts as no file, so one instrument is never served another's
// prices. Anything malformed, truncated, oversized or failing the checksum counts as no file.
// Files are written to a temporary file in the same folder and renamed into place, so a reader
// sees the old entry or the new one, never a part.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/market/frame.hpp"

namespace app::market {

inline constexpr std::size_t ENTRY_MAX_ROWS = 100'000;
inline constexpr std::size_t ENTRY_MAX_COLUMNS = 16;
inline constexpr std::size_t ENTRY_MAX_NAME = 32;

// The key with every "/", "=", "^" and ":" replaced by "_".
std::string _safe_name(std::string_view symbol);
// CACHE_DIR / safe + ".pkl". std::invalid_argument for a key that may not name a file
// (`_storable_key`).
std::filesystem::path _cache_path(std::string_view symbol);

// The file's bytes for an entry of `symbol`. std::invalid_argument when the entry cannot be stored
// (no rows, too many rows or columns, a column name too long, a non-finite stamp, a start that is
// not an ISO day).
std::string encode_entry(std::string_view symbol, const HistoryEntry& entry);
// The entry, or nothing when the bytes are not a sound entry of exactly `symbol`.
std::optional<HistoryEntry> decode_entry(std::string_view bytes, std::string_view symbol);

// The checksum that closes an entry file, over every byte before it.
std::uint64_t entry_checksum(std::string_view body);

// Writes through a temporary file and a rename; throws std::system_error (or the errors of
// `encode_entry`) when the entry cannot be stored.
void write_entry_file(std::string_view symbol, const HistoryEntry& entry);
// The stored entry of `symbol`, or nothing when the file is absent, unreadable, too large, damaged
// or holds another key.
std::optional<HistoryEntry> read_entry_file(std::string_view symbol);
// True when a file of that name exists (whether or not it is sound).
bool entry_file_exists(std::string_view symbol);

}  // namespace app::market
