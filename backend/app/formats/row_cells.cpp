#include "app/formats/row_cells.hpp"

#include <stdexcept>

#include "app/compat/numbers.hpp"
#include "app/compat/text.hpp"
#include "app/parsers/numbers.hpp"

namespace app::formats::row_cells {

namespace {

bool ascii(std::string_view s) noexcept {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

}  // namespace

std::string_view trim(std::string_view s) noexcept { return compat::text::strip_view(s); }

std::string_view trim_quotes(std::string_view s) noexcept {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

std::string fold(std::string_view s) {
  if (!ascii(s)) return compat::text::casefold(s);
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string lower(std::string_view s) {
  if (!ascii(s)) return compat::text::lower(s);
  return fold(s);
}

std::string upper(std::string_view s) {
  if (!ascii(s)) return compat::text::upper(s);
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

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

void Tally::add(std::string_view text) { ++counts_[text.empty() ? std::string("(blank)") : std::string(text)]; }

nlohmann::ordered_json Tally::json() const {
  auto out = nlohmann::ordered_json::object();
  // std::map orders UTF-8 bytes, which is the order of their code points.
  for (const auto& [text, n] : counts_) out[text] = n;
  return out;
}

void attach_skips(std::vector<parsers::Transaction>& txs, nlohmann::ordered_json skips) {
  if (txs.empty() || skips.empty()) return;
  auto raw = txs.front().raw;
  raw["importSkips"] = std::move(skips);
  txs.front().raw = std::move(raw);
}

void refuse(long seen, std::string_view tail) {
  throw std::invalid_argument("none of the " + std::to_string(seen) + std::string(tail));
}

}  // namespace app::formats::row_cells
