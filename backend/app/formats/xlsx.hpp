#pragma once
// Statement workbooks (.xlsx). An uploaded workbook is a ZIP archive of XML parts; this module
// decides from the bytes alone whether they are a workbook and whether reading them stays within
// fixed bounds (the gate), reads them inside the document-parsing child into a plain read-only
// view (a Book of Sheets of rows of cells), and keeps them in stored text sources as a marked
// Base64 envelope. The archive and XML readers never run on a workbook in the service process
// beyond the central-directory test of looks_like_workbook(): every member is read in the child.
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace app::formats::xlsx {

inline constexpr std::string_view ENVELOPE_MARKER = "#qv-xlsx/1";
inline constexpr std::uint64_t MAX_UNCOMPRESSED = 67'108'864;
inline constexpr std::size_t MAX_MEMBERS = 2000;
inline constexpr std::uint64_t MAX_SHARED_STRING_BYTES = 8'388'608;
inline constexpr std::size_t MAX_SHARED_STRINGS = 250'000;
inline constexpr std::size_t MAX_SHEETS = 32;
inline constexpr std::size_t MAX_CELLS = 250'000;
inline constexpr std::int64_t MAX_RECTANGLE = 2'000'000;
inline constexpr std::int64_t MAX_ROWS = 100'000;
inline constexpr std::int64_t MAX_COLUMNS = 256;
// Longest cell text, in code points, that a kept row may hold; longer rows are dropped and counted.
inline constexpr std::size_t CELL_MAX = 4096;

// The module's one refusal; what() is the English sentence shown to the user.
class NotAWorkbook : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Failures of the archive reader and the XML parser while a member is read. The gate lets them
// through as they are (they are not refusals of a bounded workbook, but damage).
class ArchiveError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class XmlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// --- The gate ------------------------------------------------------------------------------------

// Whether the bytes are a ZIP archive holding "[Content_Types].xml" and "xl/workbook.xml", with at
// most MAX_MEMBERS distinct names and at most MAX_UNCOMPRESSED declared bytes. Decompresses nothing
// and never fails.
bool looks_like_workbook(std::string_view data);

// Refuses (NotAWorkbook) a workbook whose reading could grow beyond the bounds: worksheet count,
// shared-strings size and count, populated cells, coordinates and the worksheets' rectangles.
// Every member is read by its index, so an entry that repeats a name is checked as well.
void validate_expansion(std::string_view data);

// An A1-style reference as (row, column), both from 1; NotAWorkbook when it is not one or lies
// beyond MAX_ROWS, MAX_COLUMNS or MAX_RECTANGLE.
std::pair<std::int64_t, std::int64_t> coordinate(std::string_view ref);

// --- The view ------------------------------------------------------------------------------------

struct DateTime {
  int year = 1, month = 1, day = 1, hour = 0, minute = 0, second = 0, microsecond = 0;
  friend bool operator==(const DateTime&, const DateTime&) = default;
};
struct Time {
  int hour = 0, minute = 0, second = 0, microsecond = 0;
  friend bool operator==(const Time&, const Time&) = default;
};

// A cell's raw value: text (shared, inline, formula text results and error values such as
// "#N/A"), whole number, decimal number (always finite), boolean, date-time, or time of day (a date
// number format on a value below one day).
using CellValue = std::variant<std::string, std::int64_t, double, bool, DateTime, Time>;
// One row: column letters to raw values, in column order.
using Row = std::vector<std::pair<std::string, CellValue>>;

// Text form of a value: "" for none, TRUE/FALSE, whole decimals without a point (12.0 -> "12"),
// otherwise the ordinary form trimmed of Unicode white space.
std::string text(const CellValue* value);
std::string text(const CellValue& value);

// Column letters of a column number from 1 ("" for 0 and below).
std::string letter(std::int64_t index);

// Whether a row holds a text longer than CELL_MAX code points.
bool too_long(const Row& row);

class Sheet {
 public:
  Sheet() = default;
  Sheet(std::string name, std::map<std::int64_t, Row> rows);

  const std::string& name() const { return name_; }
  const std::map<std::int64_t, Row>& rows() const { return rows_; }
  // Numbers of the stored rows, ascending.
  std::vector<std::int64_t> row_numbers() const;
  // The stored row, or an empty row.
  const Row& row(std::int64_t number) const;
  // Letters and digits of `ref` anywhere, other characters ignored (b7, B7, 7B and $B$7 agree);
  // nullptr when the reference has no digit or nothing is stored there.
  const CellValue* value(std::string_view ref) const;
  std::string cell(std::string_view ref) const { return text(value(ref)); }
  std::vector<std::pair<std::string, std::string>> text_row(std::int64_t number) const;
  bool is_blank(std::int64_t number) const;

  // The sheet without its over-long rows; the number dropped is recorded with the long-row sink
  // (once, and only when some row was dropped).
  static Sheet capped(Sheet sheet);

 private:
  std::string name_;
  std::map<std::int64_t, Row> rows_;
};

// Marks the in-child construction of a Book, which reads the bytes itself.
struct InWorker {};

class Book {
 public:
  Book() = default;
  // Reads the workbook in the document child and drops over-long rows; NotAWorkbook on refusal.
  explicit Book(std::string_view data);
  // Reads the workbook in this process: only the document child does this.
  Book(std::string_view data, InWorker);
  // A view of sheets already read (a later title equal to an earlier one replaces it in place).
  explicit Book(std::vector<Sheet> sheets);

  std::vector<std::string> names() const;
  // The first sheet, or nullptr for a workbook without worksheets.
  const Sheet* sheet() const;
  // The sheet of exactly this title, or nullptr.
  const Sheet* sheet(std::string_view name) const;
  const std::vector<Sheet>& sheets() const { return sheets_; }

 private:
  void add(Sheet sheet);
  std::vector<Sheet> sheets_;
};

Book open_workbook(std::string_view data);

// Where a dropped over-long row is counted: the running parse's long-row counter. The format
// framework sets it once at start-up; without it dropped rows are not counted anywhere.
using LongRowSink = void (*)(std::int64_t n);
void set_long_row_sink(LongRowSink sink);

// --- The child's answer ------------------------------------------------------------------------

// The sheets as the child hands them over, and back. from_answer() refuses (std::runtime_error)
// an answer that is not in this form.
nlohmann::ordered_json to_answer(const std::vector<Sheet>& sheets);
std::vector<Sheet> from_answer(const nlohmann::ordered_json& answer);

// Registers the "xlsx" reader of the document child (app::document_limits).
void register_reader();

// --- The text envelope ---------------------------------------------------------------------------

// ENVELOPE_MARKER, a line feed, and the Base64 of the bytes in lines of 76 characters, each ended
// by a line feed.
std::string encode(std::string_view data);
// Whether stored content begins with the marker (a prefix test; nothing is trimmed).
bool is_encoded(std::string_view content);
// The bytes of an envelope. NotAWorkbook("not an #qv-xlsx/1 envelope") when the first line,
// trimmed, is not the marker; std::invalid_argument when the body is not ASCII or its Base64
// characters end inside a group.
std::string decode(std::string_view content);

}  // namespace app::formats::xlsx
