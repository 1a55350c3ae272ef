#pragma once
// The statement format base and its registration. Every statement format is one class derived
// from CsvFormat: it declares its id (also the stored source kind), label, platform, place in the
// detection order, option names, documentation anchor and parser, and answers whether a CSV
// statement's first line (detect) or a workbook (detect_workbook) is its own. `parse` runs the
// parser inside a count of rows skipped for an over-long cell, drops the rows dated outside the
// days a reader accepts, and leaves both counts on the first record's "importSkips".
//
// Formats are registered explicitly at start-up (register_format<T>), each once, into a Registry
// that keeps registration order; the catalogue reads it afterwards without a lock.
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "app/parsers/common.hpp"
#include "app/parsers/transaction.hpp"

namespace app::formats {

namespace xlsx {
class Book;
}

using parsers::ImportRefused;
using parsers::ParserOptions;
using parsers::Transaction;

// The long-row guard the readers share (app::parsers owns the one copy).
using parsers::CELL_MAX;
using parsers::LongRowCount;
using parsers::next_capped;
using parsers::skip_long_row;
using parsers::too_long;

// Raised by CsvFormat::parse when a format names no parser and no redefinition of parse exists.
class NotImplemented : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// A reader: statement text (as stored), the account label and the format's stored options.
using parsers::ParseFn;

class CsvFormat {
 public:
  virtual ~CsvFormat() = default;

  std::string id;
  std::string label;
  std::string platform;        // registration sets it to `id` when empty
  std::string platform_label;  // registration sets it to `label` when empty
  int priority = 500;          // lower is asked first
  std::vector<std::string> options;
  std::string docs_anchor;
  ParseFn parser = nullptr;
  // The reader passes over a short preamble (a title line, an account line, blank lines) before
  // the header, so detection may find the header a few lines down.
  bool skips_preamble = false;

  virtual bool detect(std::string_view first_line) const;
  virtual bool detect_workbook(const xlsx::Book& book) const;
  // Runs `parser` with its own long-row count; refuses a statement whose every data row was
  // skipped for an over-long cell (std::invalid_argument). Records dated outside the days a reader
  // accepts (parsers::readable_day) are dropped and counted under "importSkips"."dates"; a
  // statement left with none is refused the same way.
  virtual std::vector<Transaction> parse(std::string_view source, std::string_view label = {},
                                         const ParserOptions& options = {}) const;

  // "<CsvFormat " id " p" priority ">".
  std::string repr() const;

  // The name the format's class is declared under (set at registration).
  const std::string& class_name() const noexcept { return class_name_; }
  // Whether the class gives its own workbook test (set at registration).
  bool has_workbook_test() const noexcept { return own_detect_workbook_; }

 private:
  friend class Registry;
  std::string class_name_ = "CsvFormat";
  std::type_index type_ = typeid(CsvFormat);
  bool own_detect_workbook_ = false;
};

// The registered formats, one object per id, in registration order.
class Registry {
 public:
  // Creates a T, checks and completes it, and stores it under its id. Throws
  // std::invalid_argument with the declaration's fault; nothing is stored then.
  template <class T>
  void register_format();

  const std::vector<std::shared_ptr<const CsvFormat>>& entries() const noexcept { return entries_; }
  std::shared_ptr<const CsvFormat> find(std::string_view id) const;
  bool empty() const noexcept { return entries_.empty(); }

 private:
  struct Declared {
    std::string class_name;
    std::type_index type;
    bool own_detect;
    bool own_detect_workbook;
    bool own_parse;
  };
  void add(std::shared_ptr<CsvFormat> format, const Declared& declared);
  std::vector<std::shared_ptr<const CsvFormat>> entries_;
};

// The process's registry; filled by app::formats::register_all at start-up.
Registry& registry();

// ";" when the line holds more semicolons than commas, otherwise ",".
char delimiter(std::string_view first_line) noexcept;

// The most bytes of a first line that detection reads. The widest real export header is a few
// kilobytes; a longer first line is no statement's, and detection refuses it before any header
// test looks at it.
inline constexpr std::size_t HEADER_MAX = 64 * 1024;

// The cleaned column names of a header line: leading byte-order marks and trailing line ends
// removed, split at `delimiter` (quotes ignored), each piece trimmed, unquoted and trimmed again.
// Inside a HeaderScope of the same line, the split made by the first call is reused.
std::vector<std::string> header_fields(std::optional<std::string_view> first_line);

// While alive, the first header_fields call on this thread for exactly `line` (the same bytes in
// the same place) splits it and every later one in the scope reuses that split: detection asks
// every format's header test about one line. Scopes nest; the innermost one counts.
class HeaderScope {
 public:
  explicit HeaderScope(std::string_view line) noexcept;
  ~HeaderScope();
  HeaderScope(const HeaderScope&) = delete;
  HeaderScope& operator=(const HeaderScope&) = delete;

  // The fields of the scope's line, split on first use.
  const std::vector<std::string>& fields();
  // The scope of this thread whose line is `line`, or null.
  static HeaderScope* covering(std::string_view line) noexcept;

 private:
  std::string_view line_;
  std::optional<std::vector<std::string>> fields_;
  HeaderScope* outer_;
};

// Adds `n` to "importSkips"."cells" of the first record's raw map (n > 0 and records present).
std::vector<Transaction>& with_long_row_skips(std::vector<Transaction>& txs, std::size_t n);

// The unqualified name of a type, as its class was declared.
std::string type_name(const std::type_info& type);

// --- implementation of the template ---------------------------------------------------------

template <class T>
void Registry::register_format() {
  static_assert(std::is_base_of_v<CsvFormat, T>, "a statement format derives from CsvFormat");
  // A class redefines an operation when the member it names is no longer CsvFormat's own.
  constexpr bool own_detect = !std::is_same_v<decltype(&T::detect), decltype(&CsvFormat::detect)>;
  constexpr bool own_workbook =
      !std::is_same_v<decltype(&T::detect_workbook), decltype(&CsvFormat::detect_workbook)>;
  constexpr bool own_parse = !std::is_same_v<decltype(&T::parse), decltype(&CsvFormat::parse)>;
  add(std::make_shared<T>(), Declared{type_name(typeid(T)), typeid(T), own_detect, own_workbook, own_parse});
}

}  // namespace app::formats
