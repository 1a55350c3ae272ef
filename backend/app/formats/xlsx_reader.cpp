// The archive side of the workbook module: the gate (looks_like_workbook, validate_expansion,
// coordinate) and the reader that runs in the document child (Book(data, InWorker)). Members are
// always opened by their index in the central directory and read no further than their declared
// size; XML parts are streamed through expat, which refuses any document type declaration.
#include <expat.h>
#include <zip.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <functional>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "app/compat/numbers.hpp"
#include "app/imports/document_limits.hpp"
#include "app/formats/xlsx.hpp"

namespace app::formats::xlsx {

namespace {

const char* const kNotBounded = "Not a bounded .xlsx archive.";
const char* const kTooManySheets = "Too many worksheets.";
const char* const kSharedTooLarge = "Shared strings exceed the safe import limit.";
const char* const kTooManyStrings = "Too many shared strings.";
const char* const kTooManyCells = "Too many populated worksheet cells.";
const char* const kExpansion = "Worksheet expansion exceeds the safe import limit.";
const char* const kBadCoordinate = "Invalid worksheet coordinate.";
const char* const kDimensions = "Worksheet dimensions exceed the safe import limit.";
const char* const kDoctype = "Workbook parts may not declare a document type.";

constexpr std::string_view kContentTypes = "[Content_Types].xml";
constexpr std::string_view kWorkbook = "xl/workbook.xml";
constexpr std::string_view kWorkbookRels = "xl/_rels/workbook.xml.rels";
constexpr std::string_view kSharedStrings = "xl/sharedStrings.xml";
constexpr std::string_view kStyles = "xl/styles.xml";
constexpr std::string_view kWorksheetFolder = "xl/worksheets/";

// A workbook whose parts do not fit together (missing part, dangling relationship, bad index).
class WorkbookError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

bool is_worksheet_part(std::string_view name) {
  return name.starts_with(kWorksheetFolder) && name.ends_with(".xml");
}

// --- Archive -------------------------------------------------------------------------------------

class Archive {
 public:
  explicit Archive(std::string_view data) {
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_buffer_create(data.data(), data.size(), 0, &err);
    if (src == nullptr) fail(err);
    zip_ = zip_open_from_source(src, ZIP_RDONLY, &err);
    if (zip_ == nullptr) {
      zip_source_free(src);
      fail(err);
    }
    zip_error_fini(&err);
  }
  ~Archive() { zip_discard(zip_); }
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  std::uint64_t size() const {
    zip_int64_t n = zip_get_num_entries(zip_, 0);
    return n < 0 ? 0 : static_cast<std::uint64_t>(n);
  }

  std::string_view name(std::uint64_t index) const {
    const char* n = zip_get_name(zip_, index, ZIP_FL_ENC_RAW);
    if (n == nullptr) throw ArchiveError(zip_strerror(zip_));
    return n;
  }

  std::uint64_t declared_size(std::uint64_t index) const {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip_, index, ZIP_FL_ENC_RAW, &st) != 0) throw ArchiveError(zip_strerror(zip_));
    if ((st.valid & ZIP_STAT_SIZE) == 0) throw ArchiveError("member size unknown");
    return st.size;
  }

  // Streams the member's bytes to `sink`, asking for no more than one byte past the declared size:
  // a member that inflates beyond what it declares is cut off there and refused.
  void read(std::uint64_t index, const std::function<void(const char*, std::size_t)>& sink) const {
    const std::uint64_t declared = declared_size(index);
    zip_file_t* f = zip_fopen_index(zip_, index, 0);
    if (f == nullptr) throw ArchiveError(zip_strerror(zip_));
    struct Close {
      zip_file_t* f;
      ~Close() { zip_fclose(f); }
    } close{f};
    static thread_local char buf[65536];
    std::uint64_t total = 0;
    for (;;) {
      std::uint64_t want = std::min<std::uint64_t>(sizeof buf, declared - total + 1);
      zip_int64_t n = zip_fread(f, buf, want);
      if (n < 0) throw ArchiveError(zip_file_strerror(f));
      if (n == 0) break;
      total += static_cast<std::uint64_t>(n);
      if (total > declared) throw NotAWorkbook(kExpansion);
      sink(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  [[noreturn]] static void fail(zip_error_t& err) {
    std::string msg = zip_error_strerror(&err);
    zip_error_fini(&err);
    throw ArchiveError(msg);
  }
  zip_t* zip_ = nullptr;
};

// --- XML -----------------------------------------------------------------------------------------

std::string_view local_name(std::string_view tag) {
  auto brace = tag.rfind('}');
  return brace == std::string_view::npos ? tag : tag.substr(brace + 1);
}

// The value of the unqualified attribute `name`, or nullptr.
const char* attr(const XML_Char** atts, std::string_view name) {
  for (; atts != nullptr && atts[0] != nullptr; atts += 2)
    if (name == atts[0]) return atts[1];
  return nullptr;
}

// The value of an attribute of the relationships namespace (r:id), or nullptr.
const char* relationship_attr(const XML_Char** atts, std::string_view name) {
  for (; atts != nullptr && atts[0] != nullptr; atts += 2) {
    std::string_view full = atts[0];
    auto brace = full.rfind('}');
    if (brace != std::string_view::npos && full.substr(brace + 1) == name &&
        full.substr(0, brace).find("relationships") != std::string_view::npos)
      return atts[1];
  }
  return nullptr;
}

class XmlHandler {
 public:
  virtual ~XmlHandler() = default;
  virtual void start(std::string_view local, const XML_Char** atts) {}
  virtual void end(std::string_view local) {}
  virtual void text(std::string_view chars) {}
};

// Streams one member through expat. A handler's exception stops the parser and is rethrown; a
// document type declaration is refused before anything it declares can be used.
class XmlStream {
 public:
  explicit XmlStream(XmlHandler& handler) : handler_(handler) {
    parser_ = XML_ParserCreateNS(nullptr, '}');
    if (parser_ == nullptr) throw std::bad_alloc();
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &XmlStream::on_start, &XmlStream::on_end);
    XML_SetCharacterDataHandler(parser_, &XmlStream::on_text);
    XML_SetStartDoctypeDeclHandler(parser_, &XmlStream::on_doctype);
    XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);
  }
  ~XmlStream() { XML_ParserFree(parser_); }
  XmlStream(const XmlStream&) = delete;
  XmlStream& operator=(const XmlStream&) = delete;

  void feed(const char* data, std::size_t n, bool final) {
    while (n > 0 || final) {
      int chunk = static_cast<int>(std::min<std::size_t>(n, 1 << 30));
      if (XML_Parse(parser_, data, chunk, final && static_cast<std::size_t>(chunk) == n) != XML_STATUS_OK)
        raise();
      data += chunk;
      n -= static_cast<std::size_t>(chunk);
      if (n == 0) break;
    }
  }

 private:
  [[noreturn]] void raise() {
    if (error_) std::rethrow_exception(error_);
    throw XmlError(std::string(XML_ErrorString(XML_GetErrorCode(parser_))) + ": line " +
                   std::to_string(XML_GetCurrentLineNumber(parser_)) + ", column " +
                   std::to_string(XML_GetCurrentColumnNumber(parser_)));
  }
  void stop(std::exception_ptr e) {
    if (!error_) error_ = std::move(e);
    XML_StopParser(parser_, XML_FALSE);
  }
  template <class F>
  static void guarded(void* self, F&& f) {
    auto* s = static_cast<XmlStream*>(self);
    if (s->error_) return;
    try {
      f(s->handler_);
    } catch (...) {
      s->stop(std::current_exception());
    }
  }
  static void on_start(void* self, const XML_Char* name, const XML_Char** atts) {
    guarded(self, [&](XmlHandler& h) { h.start(local_name(name), atts); });
  }
  static void on_end(void* self, const XML_Char* name) {
    guarded(self, [&](XmlHandler& h) { h.end(local_name(name)); });
  }
  static void on_text(void* self, const XML_Char* s, int len) {
    guarded(self, [&](XmlHandler& h) { h.text(std::string_view(s, static_cast<std::size_t>(len))); });
  }
  static void on_doctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<XmlStream*>(self)->stop(std::make_exception_ptr(NotAWorkbook(kDoctype)));
  }

  XmlHandler& handler_;
  XML_Parser parser_ = nullptr;
  std::exception_ptr error_;
};

void parse_member(const Archive& archive, std::uint64_t index, XmlHandler& handler) {
  XmlStream xml(handler);
  archive.read(index, [&](const char* p, std::size_t n) { xml.feed(p, n, false); });
  xml.feed("", 0, true);
}

// --- The gate ------------------------------------------------------------------------------------

std::optional<std::string> attr_text(const XML_Char** atts, std::string_view name) {
  const char* v = attr(atts, name);
  return v == nullptr ? std::nullopt : std::optional<std::string>(v);
}

class SharedStringCounter : public XmlHandler {
 public:
  void end(std::string_view local) override {
    if (local == "si" && ++strings_ > MAX_SHARED_STRINGS) throw NotAWorkbook(kTooManyStrings);
  }

 private:
  std::size_t strings_ = 0;
};

// Counts cells and the worksheet's extent. Elements are judged at their end, in document order;
// the attributes a judged element needs wait on a stack from its start.
class WorksheetBounds : public XmlHandler {
 public:
  explicit WorksheetBounds(std::size_t& cells) : cells_(cells) {}

  void start(std::string_view local, const XML_Char** atts) override {
    if (local == "dimension") pending_.push_back(attr_text(atts, "ref"));
    else if (local == "row" || local == "c") pending_.push_back(attr_text(atts, "r"));
  }

  void end(std::string_view local) override {
    if (local != "dimension" && local != "row" && local != "c") return;
    std::optional<std::string> value = std::move(pending_.back());
    pending_.pop_back();
    if (local == "dimension") {
      std::string_view ref = value ? std::string_view(*value) : std::string_view();
      while (!ref.empty()) {
        auto colon = ref.find(':');
        std::string_view piece = ref.substr(0, colon);
        if (!piece.empty()) raise(coordinate(piece));
        if (colon == std::string_view::npos) break;
        ref.remove_prefix(colon + 1);
      }
    } else if (local == "row") {
      if (value && !value->empty()) coordinate("A" + *value);
    } else {
      if (++cells_ > MAX_CELLS) throw NotAWorkbook(kTooManyCells);
      raise(coordinate(value ? *value : std::string()));
    }
  }

  std::int64_t rectangle() const { return max_row_ * max_col_; }

 private:
  void raise(std::pair<std::int64_t, std::int64_t> rc) {
    max_row_ = std::max(max_row_, rc.first);
    max_col_ = std::max(max_col_, rc.second);
  }
  std::size_t& cells_;
  std::int64_t max_row_ = 0, max_col_ = 0;
  std::vector<std::optional<std::string>> pending_;
};

// --- Reading -------------------------------------------------------------------------------------

struct SheetEntry {
  std::string title, rel_id;
};

class WorkbookPart : public XmlHandler {
 public:
  std::vector<SheetEntry> sheets;
  bool date1904 = false;

  void start(std::string_view local, const XML_Char** atts) override {
    if (local == "sheets") {
      in_sheets_ = true;
    } else if (local == "sheet" && in_sheets_) {
      const char* name = attr(atts, "name");
      const char* id = relationship_attr(atts, "id");
      if (name == nullptr || id == nullptr) throw WorkbookError("a worksheet entry lacks its name or relationship");
      sheets.push_back({name, id});
    } else if (local == "workbookPr") {
      const char* v = attr(atts, "date1904");
      date1904 = v != nullptr && (std::string_view(v) == "1" || std::string_view(v) == "true");
    }
  }
  void end(std::string_view local) override {
    if (local == "sheets") in_sheets_ = false;
  }

 private:
  bool in_sheets_ = false;
};

struct Relationship {
  std::string type, target;
  bool external = false;
};

class RelationshipsPart : public XmlHandler {
 public:
  std::unordered_map<std::string, Relationship> by_id;
  void start(std::string_view local, const XML_Char** atts) override {
    if (local != "Relationship") return;
    const char* id = attr(atts, "Id");
    const char* type = attr(atts, "Type");
    const char* target = attr(atts, "Target");
    const char* mode = attr(atts, "TargetMode");
    if (id == nullptr || target == nullptr) return;
    by_id.emplace(id, Relationship{type ? type : "", target, mode != nullptr && std::string_view(mode) == "External"});
  }
};

// Built-in number formats that show dates or times: the common ones and the East Asian ones.
bool builtin_date_format(std::int64_t id) {
  return (id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) || (id >= 50 && id <= 58);
}

// A format shows a date or time when its first section, without quoted literals, escaped or
// padding characters and bracketed tags (colours, locales; elapsed [h] [m] [s] count), still holds
// one of the letters d m y h s.
bool date_format_code(std::string_view code) {
  bool quoted = false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    char c = code[i];
    if (quoted) {
      if (c == '"') quoted = false;
      continue;
    }
    switch (c) {
      case '"': quoted = true; break;
      case ';': return false;
      case '\\': case '_': case '*': ++i; break;
      case '[': {
        auto close = code.find(']', i);
        if (close == std::string_view::npos) return false;
        std::string_view tag = code.substr(i + 1, close - i - 1);
        if (!tag.empty() && tag.find_first_not_of(tag[0]) == std::string_view::npos &&
            std::string_view("hHmMsS").find(tag[0]) != std::string_view::npos)
          return true;
        i = close;
        break;
      }
      default:
        if (std::string_view("dDmMyYhHsS").find(c) != std::string_view::npos) return true;
    }
  }
  return false;
}

class StylesPart : public XmlHandler {
 public:
  std::vector<bool> date_styles;  // by cell style index

  void start(std::string_view local, const XML_Char** atts) override {
    if (local == "numFmt") {
      const char* id = attr(atts, "numFmtId");
      const char* code = attr(atts, "formatCode");
      if (id == nullptr) return;
      if (auto n = compat::numbers::parse_int(id)) custom_[*n] = code != nullptr && date_format_code(code);
    } else if (local == "cellXfs") {
      in_cell_xfs_ = true;
    } else if (local == "xf" && in_cell_xfs_) {
      const char* id = attr(atts, "numFmtId");
      std::int64_t n = 0;
      if (id != nullptr) n = compat::numbers::parse_int(id).value_or(0);
      auto it = custom_.find(n);
      date_styles.push_back(it != custom_.end() ? it->second : builtin_date_format(n));
    }
  }
  void end(std::string_view local) override {
    if (local == "cellXfs") in_cell_xfs_ = false;
  }

 private:
  std::unordered_map<std::int64_t, bool> custom_;
  bool in_cell_xfs_ = false;
};

// Text of a string item: its <t> elements, runs included, phonetic hints (rPh) left out.
class StringItemText {
 public:
  void start(std::string_view local) {
    if (local == "rPh") ++phonetic_;
    else if (local == "t" && phonetic_ == 0) collecting_ = true;
  }
  void end(std::string_view local) {
    if (local == "rPh") --phonetic_;
    else if (local == "t") collecting_ = false;
  }
  void text(std::string_view chars) {
    if (collecting_) value.append(chars);
  }
  std::string value;

 private:
  int phonetic_ = 0;
  bool collecting_ = false;
};

class SharedStringsPart : public XmlHandler {
 public:
  std::vector<std::string> strings;
  void start(std::string_view local, const XML_Char**) override {
    if (local == "si") item_.emplace();
    else if (item_) item_->start(local);
  }
  void end(std::string_view local) override {
    if (!item_) return;
    if (local == "si") {
      strings.push_back(std::move(item_->value));
      item_.reset();
    } else {
      item_->end(local);
    }
  }
  void text(std::string_view chars) override {
    if (item_) item_->text(chars);
  }

 private:
  std::optional<StringItemText> item_;
};

std::int64_t column_number(std::string_view ref) {
  std::int64_t col = 0;
  for (char c : ref) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (c < 'A' || c > 'Z') break;
    col = std::min<std::int64_t>(col * 26 + (c - 64), MAX_RECTANGLE + 1);
  }
  return col;
}

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2));
}

// A serial day number of a date-formatted cell as a date-time (a time of day below one day);
// nullopt when it lies outside the years 1 to 9999, and the number is kept as it is.
std::optional<CellValue> serial_date(double value, bool date1904) {
  if (!(value > -800000.0 && value < 3'000'000.0)) return std::nullopt;
  double day = std::floor(value);
  // Milliseconds of the fraction, ties to even as the default rounding mode does.
  auto ms = static_cast<std::int64_t>(std::nearbyint((value - day) * 86'400'000.0));
  constexpr std::int64_t kDayMs = 86'400'000;
  if (value >= 0 && value < 1 && ms < kDayMs) {
    return Time{static_cast<int>(ms / 3'600'000), static_cast<int>(ms / 60'000 % 60),
                static_cast<int>(ms / 1000 % 60), static_cast<int>(ms % 1000 * 1000)};
  }
  // Serial days below 60 of the 1900 system count a 29 February 1900 that never was.
  if (!date1904 && value > 0 && value < 60) day += 1;
  std::int64_t days = (date1904 ? days_from_civil(1904, 1, 1) : days_from_civil(1899, 12, 30)) +
                      static_cast<std::int64_t>(day) + ms / kDayMs;
  ms %= kDayMs;
  DateTime dt;
  civil_from_days(days, dt.year, dt.month, dt.day);
  if (dt.year < 1 || dt.year > 9999) return std::nullopt;
  dt.hour = static_cast<int>(ms / 3'600'000);
  dt.minute = static_cast<int>(ms / 60'000 % 60);
  dt.second = static_cast<int>(ms / 1000 % 60);
  dt.microsecond = static_cast<int>(ms % 1000 * 1000);
  return dt;
}

bool digits(std::string_view s, std::size_t n) {
  return s.size() >= n && std::all_of(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n),
                                      [](char c) { return c >= '0' && c <= '9'; });
}
int number_at(std::string_view s, std::size_t pos, std::size_t n) {
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

// An ISO 8601 cell ("d" type): YYYY-MM-DD, optionally followed by THH:MM:SS, a fraction and Z.
std::optional<DateTime> iso_date(std::string_view s) {
  if (s.size() < 10 || !digits(s, 4) || s[4] != '-' || !digits(s.substr(5), 2) || s[7] != '-' || !digits(s.substr(8), 2))
    return std::nullopt;
  DateTime dt{number_at(s, 0, 4), number_at(s, 5, 2), number_at(s, 8, 2)};
  std::string_view rest = s.substr(10);
  if (!rest.empty()) {
    if (rest.size() < 9 || (rest[0] != 'T' && rest[0] != ' ') || !digits(rest.substr(1), 2) || rest[3] != ':' ||
        !digits(rest.substr(4), 2) || rest[6] != ':' || !digits(rest.substr(7), 2))
      return std::nullopt;
    dt.hour = number_at(rest, 1, 2);
    dt.minute = number_at(rest, 4, 2);
    dt.second = number_at(rest, 7, 2);
    rest.remove_prefix(9);
    if (!rest.empty() && rest[0] == '.') {
      std::size_t n = 1;
      int micro = 0, scale = 100000;
      for (; n < rest.size() && rest[n] >= '0' && rest[n] <= '9'; ++n, scale /= 10)
        if (scale > 0) micro += (rest[n] - '0') * scale;
      if (n == 1) return std::nullopt;
      dt.microsecond = micro;
      rest.remove_prefix(n);
    }
    if (rest == "Z") rest = {};
    if (!rest.empty()) return std::nullopt;
  }
  if (dt.month < 1 || dt.month > 12 || dt.day < 1 || dt.day > 31 || dt.hour > 23 || dt.minute > 59 || dt.second > 59)
    return std::nullopt;
  return dt;
}

struct ReadContext {
  const std::vector<std::string>& shared;
  const std::vector<bool>& date_styles;
  bool date1904;
  std::size_t& answer_bytes;  // running estimate of the serialized answer
};

// One worksheet's rows. Rows are numbered by their r attribute, or one past the previous row; a row
// that does not come after the rows already read (out of order, repeated) is passed over, as a
// reader that walks the rows forward would.
class WorksheetPart : public XmlHandler {
 public:
  explicit WorksheetPart(ReadContext& ctx) : ctx_(ctx) {}
  std::map<std::int64_t, Row> rows;

  void start(std::string_view local, const XML_Char** atts) override {
    if (local == "sheetData") {
      in_data_ = true;
    } else if (in_data_ && local == "row" && !in_row_) {
      in_row_ = true;
      const char* r = attr(atts, "r");
      std::int64_t number = row_number_ + 1;
      if (r != nullptr && *r != '\0') number = compat::numbers::parse_int(r).value_or(number);
      row_number_ = number;
      cells_.clear();
    } else if (in_row_ && local == "c" && !cell_) {
      cell_.emplace();
      const char* r = attr(atts, "r");
      cell_->col = r != nullptr ? column_number(r) : last_col_ + 1;
      if (const char* t = attr(atts, "t")) cell_->type = t;
      if (const char* s = attr(atts, "s")) cell_->style = compat::numbers::parse_int(s).value_or(-1);
    } else if (cell_) {
      if (local == "v") cell_->in_v = true, cell_->has_v = true;
      else if (local == "is") cell_->in_is = true, cell_->has_is = true;
      else if (cell_->in_is) cell_->inline_text.start(local);
    }
  }

  void end(std::string_view local) override {
    if (cell_) {
      if (local == "c") finish_cell();
      else if (local == "v") cell_->in_v = false;
      else if (local == "is") cell_->in_is = false;
      else if (cell_->in_is) cell_->inline_text.end(local);
    } else if (local == "row" && in_row_) {
      in_row_ = false;
      finish_row();
    } else if (local == "sheetData") {
      in_data_ = false;
    }
  }

  void text(std::string_view chars) override {
    if (!cell_) return;
    if (cell_->in_v) cell_->v.append(chars);
    else if (cell_->in_is) cell_->inline_text.text(chars);
  }

 private:
  struct Cell {
    std::int64_t col = 0, style = -1;
    std::string type = "n", v;
    bool in_v = false, has_v = false, in_is = false, has_is = false;
    StringItemText inline_text;
  };

  void spend(std::size_t bytes) {
    ctx_.answer_bytes += bytes;
    if (ctx_.answer_bytes > document_limits::MAX_OUTPUT) throw document_limits::DocumentLimit(document_limits::OUTPUT_TOO_LARGE);
  }

  std::string ref() const { return letter(cell_->col) + std::to_string(row_number_); }

  std::optional<CellValue> number(const std::string& v) {
    std::optional<CellValue> out;
    if (v.find_first_of(".eE") == std::string::npos) {
      if (auto i = compat::numbers::parse_int(v)) out = *i;
    }
    if (!out) {
      auto d = compat::numbers::parse_float(v);
      if (!d) return std::string(v);  // not a number at all: kept as the text it is
      if (!std::isfinite(*d)) throw NotAWorkbook("Worksheet cell " + ref() + " holds a number that is not finite.");
      out = *d;
    }
    auto style = cell_->style;
    if (style >= 0 && static_cast<std::size_t>(style) < ctx_.date_styles.size() &&
        ctx_.date_styles[static_cast<std::size_t>(style)]) {
      double x = std::holds_alternative<double>(*out) ? std::get<double>(*out) : static_cast<double>(std::get<std::int64_t>(*out));
      if (auto date = serial_date(x, ctx_.date1904)) return date;
    }
    return out;
  }

  std::optional<CellValue> value() {
    Cell& c = *cell_;
    const std::string& t = c.type;
    if (t == "inlineStr") return c.has_is ? std::optional<CellValue>(std::move(c.inline_text.value)) : std::nullopt;
    if (!c.has_v) return std::nullopt;  // a formula without a stored result, or an empty cell
    if (t == "s") {
      auto index = compat::numbers::parse_int(c.v);
      if (!index || *index < 0 || static_cast<std::size_t>(*index) >= ctx_.shared.size())
        throw WorkbookError("cell " + ref() + " names shared string " + c.v + ", which the workbook lacks");
      const std::string& s = ctx_.shared[static_cast<std::size_t>(*index)];
      spend(s.size());
      return s;
    }
    if (t == "str" || t == "e") return std::move(c.v);
    if (t == "b") {
      if (auto i = compat::numbers::parse_int(c.v)) return *i != 0;
      if (c.v == "true" || c.v == "false") return c.v == "true";
      return std::move(c.v);
    }
    if (t == "d") {
      if (auto dt = iso_date(c.v)) return *dt;
      return std::move(c.v);
    }
    return number(c.v);
  }

  void finish_cell() {
    auto v = value();
    last_col_ = cell_->col;
    if (v && !(std::holds_alternative<std::string>(*v) && std::get<std::string>(*v).empty())) {
      spend(16 + (std::holds_alternative<std::string>(*v) && cell_->type != "s" ? std::get<std::string>(*v).size() : 0));
      cells_.emplace_back(cell_->col, std::move(*v));
    }
    cell_.reset();
  }

  void finish_row() {
    last_col_ = 0;
    if (row_number_ <= last_stored_) return;  // behind the rows already read
    last_stored_ = row_number_;
    if (cells_.empty()) return;
    std::stable_sort(cells_.begin(), cells_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Row row;
    row.reserve(cells_.size());
    for (std::size_t i = 0; i < cells_.size(); ++i) {
      // A column written twice keeps its later cell.
      if (i + 1 < cells_.size() && cells_[i + 1].first == cells_[i].first) continue;
      row.emplace_back(letter(cells_[i].first), std::move(cells_[i].second));
    }
    rows.emplace(row_number_, std::move(row));
  }

  ReadContext& ctx_;
  bool in_data_ = false, in_row_ = false;
  std::int64_t row_number_ = 0, last_stored_ = 0, last_col_ = 0;
  std::optional<Cell> cell_;
  std::vector<std::pair<std::int64_t, CellValue>> cells_;
};

// "xl/worksheets/sheet1.xml" from a relationship target, relative to "xl/" unless it is absolute.
std::string resolve_target(std::string_view target) {
  std::string path = target.starts_with("/") ? std::string(target.substr(1)) : "xl/" + std::string(target);
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    auto slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    std::string piece = path.substr(pos, slash - pos);
    if (piece == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!piece.empty() && piece != ".") {
      parts.push_back(std::move(piece));
    }
    pos = slash + 1;
  }
  std::string out;
  for (auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

// The workbook's parts found by name; a name written twice is taken at its first entry (every
// entry passed the gate, so neither can carry anything the gate did not see).
class Members {
 public:
  explicit Members(const Archive& archive) {
    for (std::uint64_t i = 0; i < archive.size(); ++i) first_.emplace(std::string(archive.name(i)), i);
  }
  std::optional<std::uint64_t> find(std::string_view name) const {
    auto it = first_.find(std::string(name));
    return it == first_.end() ? std::nullopt : std::optional<std::uint64_t>(it->second);
  }

 private:
  std::unordered_map<std::string, std::uint64_t> first_;
};

const char* kind_name(const std::exception& e) {
  if (dynamic_cast<const ArchiveError*>(&e)) return "ArchiveError";
  if (dynamic_cast<const XmlError*>(&e)) return "XmlError";
  if (dynamic_cast<const WorkbookError*>(&e)) return "WorkbookError";
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError";
  return "Error";
}

}  // namespace

// --- The gate ------------------------------------------------------------------------------------

std::pair<std::int64_t, std::int64_t> coordinate(std::string_view ref) {
  std::size_t i = 0;
  std::int64_t col = 0, row = 0;
  bool too_large = false;
  for (; i < ref.size(); ++i) {
    char c = ref[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (c < 'A' || c > 'Z') break;
    col = col * 26 + (c - 64);
    if (col > MAX_COLUMNS) {
      too_large = true;
      col = MAX_COLUMNS + 1;  // stays too large whatever follows
    }
  }
  const std::size_t letters = i;
  if (letters == 0 || i == ref.size() || ref[i] < '1' || ref[i] > '9') throw NotAWorkbook(kBadCoordinate);
  for (; i < ref.size(); ++i) {
    char c = ref[i];
    if (c < '0' || c > '9') throw NotAWorkbook(kBadCoordinate);
    row = row * 10 + (c - '0');
    if (row > MAX_ROWS) {
      too_large = true;
      row = MAX_ROWS + 1;
    }
  }
  if (too_large || row * col > MAX_RECTANGLE) throw NotAWorkbook(kDimensions);
  return {row, col};
}

bool looks_like_workbook(std::string_view data) {
  if (data.size() < 2 || data[0] != 'P' || data[1] != 'K') return false;
  try {
    Archive archive(data);
    std::unordered_set<std::string_view> names;
    std::uint64_t declared = 0;
    for (std::uint64_t i = 0; i < archive.size(); ++i) {
      names.insert(archive.name(i));
      if (names.size() > MAX_MEMBERS) return false;
      declared += archive.declared_size(i);
      if (declared > MAX_UNCOMPRESSED) return false;
    }
    return names.contains(kContentTypes) && names.contains(kWorkbook);
  } catch (const std::exception&) {
    return false;
  }
}

void validate_expansion(std::string_view data) {
  if (!looks_like_workbook(data)) throw NotAWorkbook(kNotBounded);
  Archive archive(data);
  std::vector<std::uint64_t> worksheets, shared;
  for (std::uint64_t i = 0; i < archive.size(); ++i) {
    std::string_view name = archive.name(i);
    if (is_worksheet_part(name)) worksheets.push_back(i);
    else if (name == kSharedStrings) shared.push_back(i);
  }
  if (worksheets.size() > MAX_SHEETS) throw NotAWorkbook(kTooManySheets);
  for (auto i : shared)
    if (archive.declared_size(i) > MAX_SHARED_STRING_BYTES) throw NotAWorkbook(kSharedTooLarge);
  for (auto i : shared) {
    SharedStringCounter counter;
    parse_member(archive, i, counter);
  }
  std::size_t cells = 0;
  std::int64_t total_rectangle = 0;
  for (auto i : worksheets) {
    WorksheetBounds bounds(cells);
    parse_member(archive, i, bounds);
    total_rectangle += bounds.rectangle();
    if (total_rectangle > MAX_RECTANGLE) throw NotAWorkbook(kExpansion);
  }
}

// --- Reading in the child --------------------------------------------------------------------------

Book::Book(std::string_view data, InWorker) {
  validate_expansion(data);
  std::optional<Archive> archive;
  WorkbookPart workbook;
  RelationshipsPart rels;
  StylesPart styles;
  SharedStringsPart shared;
  std::vector<std::pair<std::string, std::uint64_t>> parts;  // title, worksheet member
  try {
    archive.emplace(data);
    Members members(*archive);
    parse_member(*archive, *members.find(kWorkbook), workbook);
    if (auto i = members.find(kWorkbookRels)) parse_member(*archive, *i, rels);
    if (auto i = members.find(kStyles)) parse_member(*archive, *i, styles);
    // Only the part the gate counted is read: a relationship cannot point the strings elsewhere.
    if (auto i = members.find(kSharedStrings)) parse_member(*archive, *i, shared);
    for (const auto& entry : workbook.sheets) {
      auto rel = rels.by_id.find(entry.rel_id);
      if (rel == rels.by_id.end()) throw WorkbookError("worksheet '" + entry.title + "' has no relationship");
      if (rel->second.external || !rel->second.type.ends_with("/worksheet")) continue;  // chart sheets and the like
      std::string path = resolve_target(rel->second.target);
      if (!is_worksheet_part(path)) throw WorkbookError("worksheet '" + entry.title + "' lies outside xl/worksheets/");
      auto index = members.find(path);
      if (!index) throw WorkbookError("there is no member named '" + path + "'");
      parts.emplace_back(entry.title, *index);
    }
  } catch (const NotAWorkbook&) {
    throw;
  } catch (const document_limits::DocumentLimit&) {
    throw;
  } catch (const std::exception& e) {
    throw NotAWorkbook(std::string("unreadable workbook: ") + kind_name(e) + ": " + e.what());
  }
  std::size_t answer_bytes = 0;
  ReadContext ctx{shared.strings, styles.date_styles, workbook.date1904, answer_bytes};
  for (auto& [title, index] : parts) {
    WorksheetPart sheet(ctx);
    parse_member(*archive, index, sheet);
    answer_bytes += title.size() + 16;
    add(Sheet(std::move(title), std::move(sheet.rows)));
  }
}

void register_reader() {
  document_limits::register_reader("xlsx", [](const std::string& raw) {
    return to_answer(Book(raw, InWorker{}).sheets());
  });
}

}  // namespace app::formats::xlsx
