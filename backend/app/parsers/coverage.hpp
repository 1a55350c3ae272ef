#pragma once
// How far back each source reaches, and the warnings that explain gaps to the owner: a statement
// upload that starts long after a live connection of the same broker already shows the account
// moving (history gap), coins a connection's opening balances report that no upload of that broker
// ever mentions (unreported holdings), and an export made over a short date window.
//
// The ledger's broker of a live source and the floor of a source's priced executions belong to
// other modules; the engine's build hands them in.
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/parsers/transaction.hpp"

namespace app::parsers {

inline constexpr std::string_view LIVE_SOURCE_KINDS[] = {"snaptrade", "connector"};
inline constexpr int COVERAGE_GAP_DAYS = 92;
inline constexpr int EXPORT_WINDOW_MONTHS = 12;
inline constexpr int IMPORT_WINDOW_WARN_DAYS = 366;
inline constexpr std::size_t MAX_EXPORT_WINDOWS = 40;
inline constexpr std::size_t MAX_UNREPORTED_NAMED = 12;

// The broker tag of a live source from its kind and stored content ("" when none is known).
using LiveSourceBroker = std::function<std::string(std::string_view kind, std::string_view content)>;
// The records the diagnostics read: the build's whole list, by address.
using Rows = std::span<const Transaction* const>;

// The day before a source's first priced execution, or nullopt.
using CoverageFloor = std::function<std::optional<Date>(Rows rows)>;

// The first day of the month `n` months after the month of `d`.
Date add_months_first(Date d, int n);

// Consecutive 12-month export windows "YYYY-MM-DD → YYYY-MM-DD" from the month of `start` through
// the end of the month of `end`, at most 40.
std::vector<std::string> export_windows(Date start, Date end);

// Source label -> broker tag of every live source (kind in LIVE_SOURCE_KINDS, content present)
// whose tag is not empty. `sources` holds maps with "label", "kind" and "content".
std::map<std::string, std::string> broker_tags(const nlohmann::ordered_json& sources, const LiveSourceBroker& broker);

// No text or one: the export of `label` was made over the window {"from", "to", "days", "hint"}.
std::vector<std::string> window_warning(std::string_view label, const nlohmann::ordered_json& window, Rows txs);
std::vector<std::string> window_warning(std::string_view label, const nlohmann::ordered_json& window,
                                        const std::vector<Transaction>& txs);

// History-gap and unreported-holdings warnings, by broker tag.
std::vector<std::string> coverage_warnings(Rows txs, const nlohmann::ordered_json& sources,
                                           const LiveSourceBroker& broker);
std::vector<std::string> coverage_warnings(const std::vector<Transaction>& txs, const nlohmann::ordered_json& sources,
                                           const LiveSourceBroker& broker);

// One {"label", "kind", "live", "firstRow", "floor", "firstTrade"} record per source with rows
// that are not corrections, in source order.
nlohmann::ordered_json source_coverage(Rows txs, const nlohmann::ordered_json& sources, const CoverageFloor& floor);
nlohmann::ordered_json source_coverage(const std::vector<Transaction>& txs, const nlohmann::ordered_json& sources,
                                       const CoverageFloor& floor);

}  // namespace app::parsers
