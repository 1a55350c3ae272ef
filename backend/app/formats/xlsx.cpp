// The service side of the workbook module: the read-only view, its text forms, the hand-over of the
// child's answer, and the text envelope. The archive itself is read in xlsx_reader.cpp.
#include "app/formats/xlsx.hpp"

#include <atomic>
#include <cmath>
#include <cstdio>

#include "app/compat/numbers.hpp"
#include "app/compat/text.hpp"
#include "app/imports/document_limits.hpp"

namespace app::formats::xlsx {

namespace {

using Json = nlohmann::ordered_json;

std::atomic<LongRowSink> g_long_row_sink{nullptr};

std::string two(int v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

std::string clock_text(int h, int m, int s, int us) {
  std::string out = two(h) + ":" + two(m) + ":" + two(s);
  if (us != 0) {
    char buf[16];
    std::snprintf(buf, sizeof buf, ".%06d", us);
    out += buf;
  }
  return out;
}

std::string date_text(const DateTime& d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.year, d.month, d.day);
  return buf;
}

// Whole decimals in plain digits: 12.0 -> "12", -0.0 -> "0", 1e20 -> 1 and twenty zeros.
std::string whole_number(double x) {
  if (x == 0) return "0";
  return compat::numbers::format_fixed(x, 0);
}

[[noreturn]] void malformed() { throw std::runtime_error("malformed workbook answer from the document worker"); }

int small_int(const Json& j) {
  if (!j.is_number_integer()) malformed();
  auto v = j.get<std::int64_t>();
  if (v < 0 || v > 1'000'000) malformed();
  return static_cast<int>(v);
}

Json value_to_json(const CellValue& v) {
  return std::visit(
      [](const auto& x) -> Json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, DateTime>)
          return Json{{"datetime", Json::array({x.year, x.month, x.day, x.hour, x.minute, x.second, x.microsecond})}};
        else if constexpr (std::is_same_v<T, Time>)
          return Json{{"time", Json::array({x.hour, x.minute, x.second, x.microsecond})}};
        else
          return Json(x);
      },
      v);
}

CellValue value_from_json(const Json& j) {
  if (j.is_string()) return j.get<std::string>();
  if (j.is_boolean()) return j.get<bool>();
  if (j.is_number_integer()) {
    if (j.is_number_unsigned() && j.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) malformed();
    return j.get<std::int64_t>();
  }
  if (j.is_number_float()) {
    double d = j.get<double>();
    if (!std::isfinite(d)) malformed();
    return d;
  }
  if (j.is_object() && j.size() == 1) {
    if (auto it = j.find("datetime"); it != j.end()) {
      if (!it->is_array() || it->size() != 7) malformed();
      const Json& a = *it;
      return DateTime{small_int(a[0]), small_int(a[1]), small_int(a[2]), small_int(a[3]),
                      small_int(a[4]), small_int(a[5]), small_int(a[6])};
    }
    if (auto it = j.find("time"); it != j.end()) {
      if (!it->is_array() || it->size() != 4) malformed();
      const Json& a = *it;
      return Time{small_int(a[0]), small_int(a[1]), small_int(a[2]), small_int(a[3])};
    }
  }
  malformed();
}

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_index(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// --- Text forms ----------------------------------------------------------------------------------

std::string text(const CellValue* value) { return value == nullptr ? std::string() : text(*value); }

std::string text(const CellValue& value) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          return x ? "TRUE" : "FALSE";
        } else if constexpr (std::is_same_v<T, double>) {
          if (std::isfinite(x) && x == std::trunc(x)) return whole_number(x);
          return compat::numbers::repr(x);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return std::to_string(x);
        } else if constexpr (std::is_same_v<T, DateTime>) {
          return date_text(x) + " " + clock_text(x.hour, x.minute, x.second, x.microsecond);
        } else if constexpr (std::is_same_v<T, Time>) {
          return clock_text(x.hour, x.minute, x.second, x.microsecond);
        } else {
          return compat::text::strip(x);
        }
      },
      value);
}

std::string letter(std::int64_t index) {
  std::string out;
  while (index > 0) {
    std::int64_t r = (index - 1) % 26;
    index = (index - 1) / 26;
    out.insert(out.begin(), static_cast<char>('A' + r));
  }
  return out;
}

bool too_long(const Row& row) {
  for (const auto& [col, v] : row)
    if (auto* s = std::get_if<std::string>(&v); s && s->size() > CELL_MAX && compat::text::length(*s) > CELL_MAX)
      return true;
  return false;
}

void set_long_row_sink(LongRowSink sink) { g_long_row_sink.store(sink); }

// --- Sheet ---------------------------------------------------------------------------------------

Sheet::Sheet(std::string name, std::map<std::int64_t, Row> rows) : name_(std::move(name)), rows_(std::move(rows)) {}

std::vector<std::int64_t> Sheet::row_numbers() const {
  std::vector<std::int64_t> out;
  out.reserve(rows_.size());
  for (const auto& [n, row] : rows_) out.push_back(n);
  return out;
}

const Row& Sheet::row(std::int64_t number) const {
  static const Row empty;
  auto it = rows_.find(number);
  return it == rows_.end() ? empty : it->second;
}

const CellValue* Sheet::value(std::string_view ref) const {
  std::string col;
  std::int64_t number = 0;
  bool any_digit = false;
  for (char c : ref) {
    if (c >= 'a' && c <= 'z') {
      col += static_cast<char>(c - 32);
    } else if (c >= 'A' && c <= 'Z') {
      col += c;
    } else if (c >= '0' && c <= '9') {
      any_digit = true;
      // No stored row lies beyond the coordinate limit; a longer number names none.
      number = std::min<std::int64_t>(number * 10 + (c - '0'), MAX_ROWS + 1);
    }
  }
  if (!any_digit) return nullptr;
  auto it = rows_.find(number);
  if (it == rows_.end()) return nullptr;
  for (const auto& [letters, v] : it->second)
    if (letters == col) return &v;
  return nullptr;
}

std::vector<std::pair<std::string, std::string>> Sheet::text_row(std::int64_t number) const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [col, v] : row(number)) out.emplace_back(col, text(v));
  return out;
}

bool Sheet::is_blank(std::int64_t number) const {
  for (const auto& [col, v] : row(number))
    if (!text(v).empty()) return false;
  return true;
}

Sheet Sheet::capped(Sheet sheet) {
  std::int64_t dropped = 0;
  for (auto it = sheet.rows_.begin(); it != sheet.rows_.end();) {
    if (too_long(it->second)) {
      it = sheet.rows_.erase(it);
      ++dropped;
    } else {
      ++it;
    }
  }
  if (dropped > 0)
    if (auto sink = g_long_row_sink.load()) sink(dropped);
  return sheet;
}

// --- Book ----------------------------------------------------------------------------------------

Book::Book(std::vector<Sheet> sheets) {
  for (auto& s : sheets) add(std::move(s));
}

Book::Book(std::string_view data) {
  document_limits::Value answer;
  try {
    answer = document_limits::parse("xlsx", std::string(data));
  } catch (const document_limits::DocumentLimit& e) {
    throw NotAWorkbook(e.what());
  }
  for (auto& sheet : from_answer(answer)) add(Sheet::capped(std::move(sheet)));
}

void Book::add(Sheet sheet) {
  for (auto& s : sheets_)
    if (s.name() == sheet.name()) {
      s = std::move(sheet);
      return;
    }
  sheets_.push_back(std::move(sheet));
}

std::vector<std::string> Book::names() const {
  std::vector<std::string> out;
  for (const auto& s : sheets_) out.push_back(s.name());
  return out;
}

const Sheet* Book::sheet() const { return sheets_.empty() ? nullptr : &sheets_.front(); }

const Sheet* Book::sheet(std::string_view name) const {
  for (const auto& s : sheets_)
    if (s.name() == name) return &s;
  return nullptr;
}

Book open_workbook(std::string_view data) { return Book(data); }

// --- The child's answer ------------------------------------------------------------------------

// Each sheet is [title, rows]; each row is one flat array [number, letters, value, letters, value,
// ...], which spares the hand-over a small array per cell.
nlohmann::ordered_json to_answer(const std::vector<Sheet>& sheets) {
  Json out = Json::array();
  for (const auto& sheet : sheets) {
    Json rows = Json::array();
    for (const auto& [number, row] : sheet.rows()) {
      Json flat = Json::array();
      flat.get_ref<Json::array_t&>().reserve(1 + 2 * row.size());
      flat.push_back(number);
      for (const auto& [col, v] : row) {
        flat.push_back(col);
        flat.push_back(value_to_json(v));
      }
      rows.push_back(std::move(flat));
    }
    out.push_back(Json::array({sheet.name(), std::move(rows)}));
  }
  return out;
}

std::vector<Sheet> from_answer(const nlohmann::ordered_json& answer) {
  if (!answer.is_array()) malformed();
  std::vector<Sheet> out;
  for (const auto& sheet : answer) {
    if (!sheet.is_array() || sheet.size() != 2 || !sheet[0].is_string() || !sheet[1].is_array()) malformed();
    std::map<std::int64_t, Row> rows;
    for (const auto& flat : sheet[1]) {
      if (!flat.is_array() || flat.size() % 2 != 1 || !flat[0].is_number_integer()) malformed();
      Row cells;
      cells.reserve(flat.size() / 2);
      for (std::size_t i = 1; i < flat.size(); i += 2) {
        if (!flat[i].is_string()) malformed();
        cells.emplace_back(flat[i].get<std::string>(), value_from_json(flat[i + 1]));
      }
      rows.emplace(flat[0].get<std::int64_t>(), std::move(cells));
    }
    out.emplace_back(sheet[0].get<std::string>(), std::move(rows));
  }
  return out;
}

// --- The text envelope ---------------------------------------------------------------------------

std::string encode(std::string_view data) {
  std::string out(ENVELOPE_MARKER);
  out += '\n';
  out.reserve(out.size() + (data.size() + 56) / 57 * 77);
  for (std::size_t line = 0; line < data.size(); line += 57) {
    std::size_t end = std::min(data.size(), line + 57);
    for (std::size_t i = line; i < end; i += 3) {
      std::uint32_t n = static_cast<unsigned char>(data[i]) << 16;
      std::size_t have = std::min<std::size_t>(3, end - i);
      if (have > 1) n |= static_cast<unsigned char>(data[i + 1]) << 8;
      if (have > 2) n |= static_cast<unsigned char>(data[i + 2]);
      out += kAlphabet[(n >> 18) & 63];
      out += kAlphabet[(n >> 12) & 63];
      out += have > 1 ? kAlphabet[(n >> 6) & 63] : '=';
      out += have > 2 ? kAlphabet[n & 63] : '=';
    }
    out += '\n';
  }
  return out;
}

bool is_encoded(std::string_view content) { return content.starts_with(ENVELOPE_MARKER); }

std::string decode(std::string_view content) {
  auto nl = content.find('\n');
  std::string_view first = content.substr(0, nl);
  std::string_view body = nl == std::string_view::npos ? std::string_view() : content.substr(nl + 1);
  if (compat::text::strip_view(first) != ENVELOPE_MARKER)
    throw NotAWorkbook("not an " + std::string(ENVELOPE_MARKER) + " envelope");
  std::string out;
  out.reserve(body.size() / 4 * 3);
  int group[4];
  int have = 0;
  for (char ch : body) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) throw std::invalid_argument("workbook envelope holds a character outside ASCII");
    int v = c == '=' ? 64 : base64_index(c);
    if (v < 0) continue;  // line breaks and anything else outside the alphabet
    group[have++] = v;
    if (have < 4) continue;
    have = 0;
    // Padding may close a group only after its first two characters, and "=" then "x" cannot follow.
    if (group[0] == 64 || group[1] == 64 || (group[2] == 64 && group[3] != 64))
      throw std::invalid_argument("Incorrect padding in workbook envelope");
    std::uint32_t n = (group[0] << 18) | (group[1] << 12) | ((group[2] & 63) << 6) | (group[3] & 63);
    out += static_cast<char>((n >> 16) & 0xff);
    if (group[2] != 64) out += static_cast<char>((n >> 8) & 0xff);
    if (group[3] != 64) out += static_cast<char>(n & 0xff);
  }
  if (have != 0) throw std::invalid_argument("Incorrect padding in workbook envelope");
  return out;
}

}  // namespace app::formats::xlsx
