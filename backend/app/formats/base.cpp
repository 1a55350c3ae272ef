#include "app/formats/base.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "app/compat/numbers.hpp"
#include "app/compat/text.hpp"

namespace app::formats {

namespace {

// A text between single quotes, the way the messages quote ids and platform names.
std::string literal(std::string_view s) {
  const bool single = s.find('\'') != std::string_view::npos;
  const bool dbl = s.find('"') != std::string_view::npos;
  const char q = single && !dbl ? '"' : '\'';
  std::string out(1, q);
  for (char c : s) {
    if (c == q || c == '\\') out += '\\';
    out += c;
  }
  out += q;
  return out;
}

std::string_view strip_quotes(std::string_view s) noexcept {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

// A stored count as a whole number: numbers are cut toward zero, texts read in base 10.
std::int64_t as_count(const nlohmann::ordered_json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) return static_cast<std::int64_t>(v.get<std::uint64_t>());
  if (v.is_number_float()) {
    const double d = v.get<double>();
    return std::isfinite(d) ? static_cast<std::int64_t>(d) : 0;
  }
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_string()) return compat::numbers::parse_int(v.get<std::string>()).value_or(0);
  return 0;
}

// Adds `n` to the count `key` of "importSkips" in a record's raw map.
void add_skips(Transaction& t, const char* key, std::int64_t n) {
  auto& raw = t.raw;
  if (!raw.is_object()) raw = nlohmann::ordered_json::object();
  nlohmann::ordered_json skips = nlohmann::ordered_json::object();
  if (auto it = raw.find("importSkips"); it != raw.end() && it->is_object()) skips = *it;
  std::int64_t before = 0;
  if (auto it = skips.find(key); it != skips.end()) before = as_count(*it);
  skips[key] = before + n;
  raw["importSkips"] = std::move(skips);
}

// Drops the records dated outside the days a reader accepts and counts them as unreadable dates
// on the first record left; refuses the statement when none is left.
void drop_unreadable_days(std::vector<Transaction>& txs) {
  if (txs.empty()) return;
  nlohmann::ordered_json skips;
  if (auto it = txs.front().raw.find("importSkips"); txs.front().raw.is_object() && it != txs.front().raw.end())
    skips = *it;
  const auto [first, last] = parsers::readable_days();
  const auto kept = std::stable_partition(txs.begin(), txs.end(), [&](const Transaction& t) {
    return t.date.ok() && t.date >= first && t.date <= last;
  });
  const auto dropped = static_cast<std::int64_t>(txs.end() - kept);
  if (dropped == 0) return;
  txs.erase(kept, txs.end());
  if (txs.empty())
    throw std::invalid_argument("none of the " + std::to_string(dropped) + " rows in this statement is dated between " +
                                std::string(parsers::EARLIEST_READER_DAY) +
                                " and a year from today \u2014 a date outside those is a typing or export fault; "
                                "correct the dates and upload the statement again");
  // The counts of the reader stay with the first record, wherever it went.
  if (!skips.is_null() && !txs.front().raw.contains("importSkips")) txs.front().raw["importSkips"] = std::move(skips);
  add_skips(txs.front(), "dates", dropped);
}

}  // namespace

bool CsvFormat::detect(std::string_view) const { return false; }

bool CsvFormat::detect_workbook(const xlsx::Book&) const { return false; }

std::vector<Transaction> CsvFormat::parse(std::string_view source, std::string_view label,
                                          const ParserOptions& options) const {
  if (parser == nullptr) throw NotImplemented(class_name_ + " names no parser");
  std::vector<Transaction> records;
  std::size_t skipped = 0;
  {
    LongRowCount count;
    records = parser(source, label, options);
    skipped = count.value();
  }
  if (skipped > 0 && records.empty())
    throw std::invalid_argument("every row with data has a cell longer than 4,096 characters, which no export writes");
  drop_unreadable_days(records);
  return std::move(with_long_row_skips(records, skipped));
}

std::string CsvFormat::repr() const { return "<CsvFormat " + id + " p" + std::to_string(priority) + ">"; }

std::shared_ptr<const CsvFormat> Registry::find(std::string_view id) const {
  for (const auto& f : entries_)
    if (f->id == id) return f;
  return nullptr;
}

void Registry::add(std::shared_ptr<CsvFormat> f, const Declared& d) {
  const std::string& cls = d.class_name;
  if (f->id.empty() || f->label.empty()) throw std::invalid_argument(cls + " must set both id and label");
  std::shared_ptr<const CsvFormat>* same_id = nullptr;
  for (auto& e : entries_) {
    if (e->id != f->id) continue;
    if (e->type_ != d.type)
      throw std::invalid_argument("CSV format id " + literal(f->id) + " is already registered by " + e->class_name_);
    same_id = &e;
  }
  if (!d.own_detect && !d.own_detect_workbook)
    throw std::invalid_argument(
        cls + " must implement detect() or detect_workbook() — a format that claims no file is never offered one");
  if (f->parser == nullptr && !d.own_parse) throw std::invalid_argument(cls + " must name a parser or override parse()");
  if (f->platform.empty()) f->platform = f->id;
  if (f->platform_label.empty()) f->platform_label = f->label;
  for (const auto& e : entries_) {
    if (e->platform == f->platform && e->platform_label != f->platform_label)
      throw std::invalid_argument(cls + " calls platform " + literal(f->platform) + " " + literal(f->platform_label) +
                                  ", but " + e->class_name_ + " calls it " + literal(e->platform_label) +
                                  " — the picker shows one row.");
  }
  f->class_name_ = cls;
  f->type_ = d.type;
  f->own_detect_workbook_ = d.own_detect_workbook;
  if (same_id != nullptr) {
    *same_id = std::move(f);  // the same class registered again keeps its place
  } else {
    entries_.push_back(std::move(f));
  }
}

Registry& registry() {
  static Registry r;
  return r;
}

char delimiter(std::string_view first_line) noexcept {
  std::size_t semis = 0;
  std::size_t commas = 0;
  for (char c : first_line) {
    semis += c == ';';
    commas += c == ',';
  }
  return semis > commas ? ';' : ',';
}

namespace {

thread_local HeaderScope* innermost_header = nullptr;

std::vector<std::string> split_header(std::string_view line) {
  constexpr std::string_view BOM = "\xEF\xBB\xBF";
  while (line.starts_with(BOM)) line.remove_prefix(BOM.size());
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  const char sep = delimiter(line);
  std::vector<std::string> fields;
  for (;;) {
    const auto at = line.find(sep);
    const auto piece = line.substr(0, at);
    fields.emplace_back(compat::text::strip_view(strip_quotes(compat::text::strip_view(piece))));
    if (at == std::string_view::npos) break;
    line.remove_prefix(at + 1);
  }
  return fields;
}

}  // namespace

std::vector<std::string> header_fields(std::optional<std::string_view> first_line) {
  const std::string_view line = first_line.value_or(std::string_view{});
  if (HeaderScope* scope = HeaderScope::covering(line)) return scope->fields();
  return split_header(line);
}

HeaderScope::HeaderScope(std::string_view line) noexcept : line_(line), outer_(innermost_header) {
  innermost_header = this;
}

HeaderScope::~HeaderScope() { innermost_header = outer_; }

const std::vector<std::string>& HeaderScope::fields() {
  if (!fields_) fields_ = split_header(line_);
  return *fields_;
}

HeaderScope* HeaderScope::covering(std::string_view line) noexcept {
  HeaderScope* scope = innermost_header;
  if (scope && scope->line_.data() == line.data() && scope->line_.size() == line.size()) return scope;
  return nullptr;
}

std::vector<Transaction>& with_long_row_skips(std::vector<Transaction>& txs, std::size_t n) {
  if (n == 0 || txs.empty()) return txs;
  add_skips(txs.front(), "cells", static_cast<std::int64_t>(n));
  return txs;
}

std::string type_name(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : type.name();
  std::free(demangled);
  // Template arguments aside, the declared name is what follows the last scope.
  const auto angle = name.find('<');
  const auto colon = name.rfind("::", angle == std::string::npos ? std::string::npos : angle);
  if (colon != std::string::npos) name.erase(0, colon + 2);
  return name;
}

}  // namespace app::formats
