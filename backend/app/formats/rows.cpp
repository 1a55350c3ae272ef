#include "app/formats/rows.hpp"

#include <algorithm>
#include <stdexcept>

#include "app/compat/numbers.hpp"
#include "app/compat/text.hpp"
#include "app/parsers/common.hpp"
#include "app/parsers/numbers.hpp"

namespace app::formats {

namespace {

bool ascii(std::string_view s) noexcept {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Every double quote removed at either end, whole runs of them.
std::string_view strip_quotes(std::string_view s) noexcept {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

}  // namespace

std::string casefold_text(std::string_view s) { return ascii(s) ? ascii_lower(s) : compat::text::casefold(s); }
std::string lower_text(std::string_view s) { return ascii(s) ? ascii_lower(s) : compat::text::lower(s); }

std::string casefold_name(std::string_view raw) {
  return casefold_text(compat::text::strip(compat::text::strip(raw), "\""));
}
std::string lower_name(std::string_view raw) { return lower_text(compat::text::strip(compat::text::strip(raw), "\"")); }

Columns Columns::of_header(const compat::csv::Row& header, std::string (*clean)(std::string_view)) {
  std::vector<std::string> names;
  names.reserve(header.size());
  for (const auto& n : header) names.push_back(clean(n));
  return Columns(names);
}

Columns::Columns(const std::vector<std::string>& names) {
  for (std::size_t i = 0; i < names.size(); ++i) index_[names[i]] = i;
  for (const auto& [name, column] : index_) read_.push_back(column);
  std::sort(read_.begin(), read_.end());
}

std::size_t Columns::find(std::string_view name) const {
  auto it = index_.find(name);
  return it == index_.end() ? npos : it->second;
}

std::string_view Columns::cell(const compat::csv::Row& row, std::string_view name) const {
  const auto at = find(name);
  if (at == npos || at >= row.size()) return {};
  return compat::text::strip_view(row[at]);
}

bool Columns::blank(const compat::csv::Row& row) const {
  for (auto at : read_) {
    if (at >= row.size()) break;
    if (!compat::text::strip_view(row[at]).empty()) return false;
  }
  return true;
}

void Skips::type(std::string_view text) { count_text(types, text); }

bool Skips::any() const noexcept { return dates + instrument + units + value > 0 || !types.empty(); }

nlohmann::ordered_json Skips::record() const {
  auto out = nlohmann::ordered_json::object();
  if (dates > 0) out["dates"] = dates;
  if (!types.empty()) out["types"] = tally_json(types);
  if (instrument > 0) out["instrument"] = instrument;
  if (units > 0) out["units"] = units;
  if (value > 0) out["value"] = value;
  return out;
}

std::vector<parsers::Transaction> finish(std::vector<parsers::Transaction> out, std::size_t seen, const Skips& skips,
                                         std::string_view refusal_tail) {
  return finish_records(std::move(out), seen, skips.any() ? skips.record() : nlohmann::ordered_json::object(),
                        refusal_tail);
}

std::vector<parsers::Transaction> finish_records(std::vector<parsers::Transaction> out, std::size_t seen,
                                                 nlohmann::ordered_json skips, std::string_view refusal_tail) {
  if (seen > 0 && out.empty()) row_cells::refuse(static_cast<long>(seen), refusal_tail);
  parsers::sort_by_date(out);
  row_cells::attach_skips(out, std::move(skips));
  return out;
}

SkipRecord& SkipRecord::count(std::string_view key, std::size_t n) {
  if (n > 0) json_[std::string(key)] = n;
  return *this;
}

SkipRecord& SkipRecord::tally(std::string_view key, const std::map<std::string, std::size_t>& by_text) {
  if (!by_text.empty()) json_[std::string(key)] = tally_json(by_text);
  return *this;
}

std::vector<parsers::Transaction> finish_statement(std::vector<parsers::Transaction> txs, std::size_t seen_rows,
                                                   std::string_view advice, const SkipRecord& skips) {
  if (seen_rows > 0 && txs.empty())
    row_cells::refuse(static_cast<long>(seen_rows), " rows in this " + std::string(advice));
  parsers::sort_by_date(txs);
  if (!txs.empty() && !skips.empty()) {
    // A skip record already in the raw map is replaced and moved last.
    auto& raw = txs.front().raw;
    raw.erase("importSkips");
    raw["importSkips"] = skips.json();
  }
  return txs;
}

std::string_view unquote(std::string_view cell) noexcept {
  return compat::text::strip_view(strip_quotes(compat::text::strip_view(cell)));
}

namespace row_cells {

std::string_view trim(std::string_view s) noexcept { return compat::text::strip_view(s); }

std::string_view trim_quotes(std::string_view s) noexcept { return strip_quotes(s); }

std::string fold(std::string_view s) { return casefold_text(s); }

std::string lower(std::string_view s) { return lower_text(s); }

std::string upper(std::string_view s) { return ascii(s) ? ascii_upper(s) : compat::text::upper(s); }

std::string clean_name(std::string_view s) { return fold(trim_quotes(trim(s))); }

std::optional<double> comma_or_point(std::string_view s) {
  const auto t = trim_quotes(trim(s));
  const auto dot = t.rfind('.');
  const auto comma = t.rfind(',');
  if (dot != std::string_view::npos && comma != std::string_view::npos && dot > comma) {
    std::string digits(t);
    std::erase(digits, ',');
    return compat::numbers::parse_decimal(digits);
  }
  return parsers::cz_float(t);
}

KeyIndex::KeyIndex(const std::vector<std::string>& keys, std::string (*clean)(std::string_view)) {
  for (std::size_t i = 0; i < keys.size(); ++i) at_[clean(keys[i])] = i;
}

std::string_view KeyIndex::cell(const compat::csv::KeyedRow& row, std::string_view name) const {
  const auto it = at_.find(name);
  if (it == at_.end()) return {};
  const auto& v = row.values()[it->second];
  return v ? trim(*v) : std::string_view{};
}

bool filled(const compat::csv::KeyedRow& row) {
  for (const auto& v : row.values())
    if (v && !trim(*v).empty()) return true;
  return false;
}

void attach_skips(std::vector<parsers::Transaction>& txs, nlohmann::ordered_json skips) {
  if (txs.empty() || skips.empty()) return;
  // A copy, so a raw map shared with anything else keeps its keys.
  auto raw = txs.front().raw;
  raw["importSkips"] = std::move(skips);
  txs.front().raw = std::move(raw);
}

void refuse(long seen, std::string_view tail) {
  throw std::invalid_argument("none of the " + std::to_string(seen) + std::string(tail));
}

}  // namespace row_cells

namespace crypto_cells {

Table::Table(std::string_view text, char delimiter, Names names)
    : reader_(text, compat::csv::Dialect{.delimiter = delimiter}) {
  compat::csv::Row head;
  // The header is the first row, an empty first line included (it then names no column).
  if (!reader_.next(head)) return;
  has_header_ = true;
  header_too_long_ = parsers::too_long(head);
  names_.reserve(head.size());
  for (auto& h : head) names_.emplace_back(names == Names::cleaned ? std::string(clean(h)) : std::move(h));
}

std::optional<std::size_t> Table::column(std::string_view name) const {
  for (std::size_t i = names_.size(); i-- > 0;)
    if (names_[i] == name) return i;
  return std::nullopt;
}

bool Table::next(compat::csv::Row& row) {
  while (parsers::next_capped(reader_, row)) {
    if (row.empty()) continue;
    if (header_too_long_) {
      parsers::skip_long_row();
      continue;
    }
    return true;
  }
  return false;
}

std::string_view cell(const compat::csv::Row& row, std::optional<std::size_t> column) noexcept {
  if (!column || *column >= row.size()) return {};
  return row[*column];
}

std::string_view trim_quotes(std::string_view s) noexcept { return strip_quotes(s); }

std::string_view clean(std::string_view s) noexcept { return unquote(s); }

std::string lower(std::string_view s) { return lower_text(s); }

std::string upper(std::string_view s) { return row_cells::upper(s); }

std::string fold(std::string_view s) { return casefold_text(s); }

bool has(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::string strip_lower(std::string_view s) { return lower(compat::text::strip_view(s)); }

}  // namespace crypto_cells

parsers::Transaction make_record(parsers::Date d, std::string_view label, std::string_view broker, std::string kind,
                                 std::string key, std::string name, double qty, std::optional<double> amount,
                                 std::optional<std::string> ccy, nlohmann::ordered_json raw) {
  parsers::Transaction t;
  t.date = d;
  t.source = std::string(label);
  t.broker = std::string(broker);
  t.kind = std::move(kind);
  t.instrument_key = std::move(key);
  t.name = std::move(name);
  t.quantity = qty;
  t.amount = amount;
  t.currency = std::move(ccy);
  t.raw = std::move(raw);
  return t;
}

}  // namespace app::formats
