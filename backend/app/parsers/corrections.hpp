#pragma once
// The notes that explain synthetic correction rows to the owner, and the merging of a day's
// correction items that tell the same story. A correction row's writer leaves in its raw map who
// reported what ("brokerage", "ledger", "reportedUnits", "impliedByActivities", "reportedCash"),
// how the row was dated ("dated", "shortFrom") and which kind of correction it is ("synthetic",
// "closing"); the note is built from those entries in a single form (one row) or a many form (the
// shared note of a merged group).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/parsers/transaction.hpp"

namespace app::parsers {

// "<Brokerage>'s API" (an all-lower-case name is capitalised) or "The connection".
std::string reporter(const Transaction& t);

// "your A, B and C CSV exports" from raw "ledger"; "" when none is named.
std::string uploads(const Transaction& t);

// A quantity in a note: below 1000 in magnitude with up to 8 decimals (trailing zeros dropped),
// otherwise with 2 decimals; "," between thousands. Rounding is half-even on the exact value.
std::string qty_text(double v);

// "5 Mar 2024". A text is read by its first 10 characters as an ISO day; a text that does not
// start with one comes back unchanged.
std::string day_text(Date d);
std::string day_text(std::string_view text);

// v rounded to n decimals (half-even on the exact value), never a negative zero.
double round_to(double v, int n = 4);

// The note of a correction row.
std::string correction_note(const Transaction& t, bool many = false);

// The merge key of a correction item: [source, item "dir", item "internal", many-form note].
nlohmann::ordered_json correction_group(const Transaction& t, const nlohmann::ordered_json& item);

// Merges the items that carry the same "_group" key into one entry (in its first item's place):
// {"dir", "kind": "correction", "symbol": null, "name": "<n> holdings|entries", "qty": 0.0,
// "value" (sum, 2 decimals), "source", "internal", "note", "count", "members"}; members ordered
// by descending absolute value. A key with one item gives that item. Every item loses "_group".
std::vector<nlohmann::ordered_json> group_corrections(std::vector<nlohmann::ordered_json>& items);

}  // namespace app::parsers
