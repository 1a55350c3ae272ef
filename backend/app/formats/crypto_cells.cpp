#include "app/formats/crypto_cells.hpp"

#include "app/compat/text.hpp"
#include "app/parsers/common.hpp"

namespace app::formats::crypto_cells {

namespace {

bool is_ascii(std::string_view s) noexcept {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

}  // namespace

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

std::string_view trim_quotes(std::string_view s) noexcept {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

std::string_view clean(std::string_view s) noexcept {
  return compat::text::strip_view(trim_quotes(compat::text::strip_view(s)));
}

std::string lower(std::string_view s) {
  if (!is_ascii(s)) return compat::text::lower(s);
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string upper(std::string_view s) {
  if (!is_ascii(s)) return compat::text::upper(s);
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string fold(std::string_view s) { return is_ascii(s) ? lower(s) : compat::text::casefold(s); }

bool has(const std::vector<std::string>& names, std::string_view name) {
  for (const auto& n : names)
    if (n == name) return true;
  return false;
}

std::string strip_lower(std::string_view s) { return lower(compat::text::strip_view(s)); }

nlohmann::ordered_json tally_json(const Tally& t) {
  auto out = nlohmann::ordered_json::object();
  for (const auto& [k, n] : t) out[k] = n;
  return out;
}

}  // namespace app::formats::crypto_cells
