#pragma once
// The one place through which the rest of the system reaches statement formats. register_all
// fills the registry once at start-up: the older formats first, then every other format unit in
// name order. Afterwards the catalogue answers which format a CSV statement (by its first line) or
// a workbook is, trying formats in (priority, id) order; the format, parse operation and options
// of a stored source kind; the lists pickers and reports show; and the sentences that name the
// supported exports inside refusal messages.
//
// Every operation reads the registry at the time of the call and builds a fresh result; nothing
// is cached and no lock is taken (the registry is only written during start-up).
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/formats/base.hpp"

namespace app::formats {

// A unit of format registrations, known by name.
struct FormatUnit {
  std::string_view name;
  void (*load)(Registry& into);
};

// Fills registry() once per process (later calls do nothing). An error of the older formats'
// unit passes on; any other unit that fails is logged as unavailable and the rest still load.
void register_all();

// Discovery over `units`: sorted by name, names starting with "_" and the non-format units
// "base" and "xlsx" skipped, each name in `loaded` skipped (and added when it loads). A unit
// that throws is logged on "app.formats" as "[formats] <name> unavailable: <type>: <message>";
// what it registered before failing stays registered.
void discover(Registry& into, std::vector<FormatUnit> units, std::vector<std::string>& loaded);

// Formats in detection order: priority ascending, then id.
std::vector<std::shared_ptr<const CsvFormat>> ordered(const Registry& r = registry());

// The id of the first format whose header test accepts the line (absent counts as empty), or
// nullopt. A test that throws is logged ("[formats] <id>.detect failed: <type>: <message>") and
// counts as not matching. A line longer than HEADER_MAX is nobody's (nullopt at once); the tests
// share one split of the line into names.
std::optional<std::string> detect(std::optional<std::string_view> first_line, const Registry& r = registry());

// The id of the first format that passes over a preamble (`skips_preamble`) and whose header test
// accepts one of the lines after the first: at most PREAMBLE_LINES lines, all within the first
// PREAMBLE_BYTES bytes of `text`; nullopt otherwise. Asked when no format claims the first line.
inline constexpr std::size_t PREAMBLE_LINES = 4;
inline constexpr std::size_t PREAMBLE_BYTES = 4096;
std::optional<std::string> detect_past_preamble(std::string_view text, const Registry& r = registry());

// The same for workbooks (".detect_workbook failed: " in the warning).
std::optional<std::string> detect_workbook(const xlsx::Book& book, const Registry& r = registry());

std::shared_ptr<const CsvFormat> get(std::string_view kind, const Registry& r = registry());

// A format's parse bound to the format: source, label and options in, records out.
using BoundParse =
    std::function<std::vector<Transaction>(std::string_view source, std::string_view label, const ParserOptions&)>;
BoundParse parser_for(std::string_view kind, const Registry& r = registry());  // empty when unknown
std::vector<std::pair<std::string, BoundParse>> parser_map(const Registry& r = registry());

std::vector<std::string> kinds(const Registry& r = registry());
std::vector<std::string> options_for(std::string_view kind, const Registry& r = registry());

// The stored options of a source (a map, or the JSON text of one) that the kind's format accepts.
ParserOptions parser_options(std::string_view kind, const nlohmann::ordered_json* options,
                             const Registry& r = registry());
ParserOptions parser_options(std::string_view kind, std::string_view options_text, const Registry& r = registry());

// One row of the platform picker.
struct PlatformRow {
  std::string id;
  std::string label;
  std::vector<std::string> kinds;  // ascending
  friend bool operator==(const PlatformRow&, const PlatformRow&) = default;
};
// One row per platform, by platform id; a row's label is that of its first format in detection order.
std::vector<PlatformRow> platforms(const Registry& r = registry());
// {"id", "label", "kinds"} maps, for answers.
nlohmann::ordered_json platforms_json(const Registry& r = registry());

// Format id -> label, in detection order.
std::vector<std::pair<std::string, std::string>> labels(const Registry& r = registry());

// Distinct labels, sorted by their case-folded text.
std::vector<std::string> supported_names(const Registry& r = registry());
// "a A, B or C transactions export"; "a supported transactions export" when there are none.
std::string supported_sentence(const Registry& r = registry());
// Distinct labels of the formats with a workbook test of their own, sorted the same way.
std::vector<std::string> workbook_names(const Registry& r = registry());
// "a A, B or C export"; "a supported spreadsheet export" when there are none.
std::string workbook_sentence(const Registry& r = registry());

}  // namespace app::formats
