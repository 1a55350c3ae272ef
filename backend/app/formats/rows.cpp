#include "app/formats/rows.hpp"

#include <algorithm>
#include <stdexcept>

#include "app/compat/text.hpp"
#include "app/parsers/common.hpp"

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

}  // namespace

std::string casefold_text(std::string_view s) { return ascii(s) ? ascii_lower(s) : compat::text::casefold(s); }
std::string lower_text(std::string_view s) { return ascii(s) ? ascii_lower(s) : compat::text::lower(s); }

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

void Skips::type(std::string_view text) { ++types[text.empty() ? std::string("(blank)") : std::string(text)]; }

bool Skips::any() const noexcept { return dates + instrument + units + value > 0 || !types.empty(); }

nlohmann::ordered_json Skips::record() const {
  auto out = nlohmann::ordered_json::object();
  if (dates > 0) out["dates"] = dates;
  if (!types.empty()) {
    auto t = nlohmann::ordered_json::object();
    for (const auto& [text, n] : types) t[text] = n;
    out["types"] = std::move(t);
  }
  if (instrument > 0) out["instrument"] = instrument;
  if (units > 0) out["units"] = units;
  if (value > 0) out["value"] = value;
  return out;
}

std::vector<parsers::Transaction> finish(std::vector<parsers::Transaction> out, std::size_t seen, const Skips& skips,
                                         std::string_view refusal_tail) {
  if (seen > 0 && out.empty())
    throw std::invalid_argument("none of the " + std::to_string(seen) + std::string(refusal_tail));
  parsers::sort_by_date(out);
  if (!out.empty() && skips.any()) {
    // A copy, so a raw map shared with anything else keeps its keys.
    auto raw = out.front().raw;
    raw["importSkips"] = skips.record();
    out.front().raw = std::move(raw);
  }
  return out;
}

}  // namespace app::formats
