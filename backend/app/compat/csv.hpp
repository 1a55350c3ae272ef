#pragma once
// CSV reading with the rules of Python's csv module (excel dialect, non-strict), which is what the
// statement parsers were written against: '"' quoting with doubled quotes, records ended by "\r\n",
// "\n" or "\r", line breaks kept inside quoted cells, lenient quirks (`ab"c` stays literal, `"ab"cd`
// reads `abcd`, end of input inside quotes ends the cell), cells never trimmed, and a per-cell size
// limit reported as "field larger than field limit (131072)". After that error the reader drops the
// rest of the offending line and goes on with the next one, as Python's reader does.
//
// Readers stream over an in-memory string_view, which must outlive them. Rows come as lists of cells
// (Reader) or keyed by the header like csv.DictReader (DictReader).
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace app::compat::csv {

inline constexpr std::size_t FIELD_LIMIT = 131072;

// The reader's error (Python's csv.Error); its message is the same text.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Dialect {
  char delimiter = ',';
  char quotechar = '"';
  bool skipinitialspace = false;  // spaces right after a delimiter are dropped
  bool strict = false;            // raise on `"ab"cd` and on end of input inside quotes
  std::size_t field_limit = FIELD_LIMIT;  // in code points
};

using Row = std::vector<std::string>;

class Reader {
 public:
  explicit Reader(std::string_view text, Dialect dialect = {});

  // Reads the next row into `row` (reusing its storage). False at the end of the input. An empty
  // line gives an empty row. Throws Error; `row` is then unspecified and the next call reads on
  // from the line after the one that failed.
  bool next(Row& row);
  std::optional<Row> next();

  // Physical lines read so far (csv reader's line_num).
  std::size_t line_num() const noexcept { return line_num_; }
  const Dialect& dialect() const noexcept { return d_; }

 private:
  enum class State : unsigned char {
    StartRecord, StartField, InField, InQuotedField, QuoteInQuotedField, EatCrnl
  };
  void process(int c, std::size_t at, Row& row);
  void add(const char* p, std::size_t n, std::size_t at, Row& row);
  void save_field(Row& row);
  [[noreturn]] void fail_at(std::size_t at, const std::string& message);

  std::string_view s_;
  Dialect d_;
  std::size_t pos_ = 0;
  std::size_t line_num_ = 0;
  State state_ = State::StartRecord;
  std::size_t nfields_ = 0;
  std::size_t field_cp_ = 0;     // code points in the current cell, kept once it may near the limit
  bool counting_ = false;
  bool special_[256] = {};
};

// Reads every row of `text`; throws Error at the first failing row.
std::vector<Row> read_all(std::string_view text, const Dialect& dialect = {});

// Lets the header's name index be searched with a string_view, without building a string.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// The header's column layout, shared by every row of one DictReader.
struct Header {
  std::vector<std::string> fieldnames;             // as read, duplicates kept
  std::vector<std::string> keys;                   // distinct names, in order of first appearance
  std::vector<std::size_t> key_of_column;          // column index -> index into keys
  std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>> index;  // name -> index into keys
};

// One row as csv.DictReader builds it: the last of two equally named columns wins; a short row
// leaves the missing columns null; cells beyond the header are collected in `rest()` (the row's
// entry under the null key).
class KeyedRow {
 public:
  KeyedRow() = default;

  const std::vector<std::string>& keys() const noexcept { return header_->keys; }
  // Aligned with keys(); nullopt where the row was too short.
  const std::vector<std::optional<std::string>>& values() const noexcept { return values_; }
  // Cells beyond the header; nullopt unless the row was longer than the header.
  const std::optional<std::vector<std::string>>& rest() const noexcept { return rest_; }

  bool contains(std::string_view name) const;
  // nullptr when the header has no such column; else the cell (nullopt for a short row).
  const std::optional<std::string>* find(std::string_view name) const;
  // row.get(name) or fallback: the cell, or `fallback` when the column is absent or the cell null.
  std::string_view get(std::string_view name, std::string_view fallback = {}) const;

 private:
  friend class DictReader;
  std::shared_ptr<const Header> header_;
  std::vector<std::optional<std::string>> values_;
  std::optional<std::vector<std::string>> rest_;
};

class DictReader {
 public:
  // The first row of `text` is the header.
  explicit DictReader(std::string_view text, Dialect dialect = {});
  // Given column names; every row of `text` is data.
  DictReader(std::string_view text, std::vector<std::string> fieldnames, Dialect dialect = {});

  // The header's names (read on first use; nullopt for an empty input). Throws Error.
  const std::optional<std::vector<std::string>>& fieldnames();

  // Next data row, empty lines skipped. False at the end. Throws Error and then goes on like
  // Reader::next.
  bool next(KeyedRow& row);
  std::optional<KeyedRow> next();

  std::size_t line_num() const noexcept { return reader_.line_num(); }

 private:
  void set_header(std::vector<std::string> names);
  Reader reader_;
  bool header_read_ = false;
  std::optional<std::vector<std::string>> fieldnames_;
  std::shared_ptr<const Header> header_;
  Row scratch_;
};

// The first line of `text` as a text file's readline() gives it without newline translation:
// up to and including its "\r\n", "\n" or "\r".
std::string_view first_line(std::string_view text) noexcept;

// ';' when the line holds more semicolons than commas (or as many, with semicolon_on_tie), else ','.
char header_delimiter(std::string_view line, bool semicolon_on_tie = false) noexcept;

// The candidate that occurs most often in `line`; ties go to the earlier candidate, and a line with
// none of them gives the first.
char sniff_delimiter(std::string_view line, std::string_view candidates = ",;\t|") noexcept;

}  // namespace app::compat::csv
