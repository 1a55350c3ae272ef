#include "app/formats/statement_tail.hpp"

#include <stdexcept>

#include "app/compat/text.hpp"
#include "app/parsers/common.hpp"

namespace app::formats {

SkipRecord& SkipRecord::count(std::string_view key, std::size_t n) {
  if (n > 0) json_[std::string(key)] = n;
  return *this;
}

SkipRecord& SkipRecord::tally(std::string_view key, const std::map<std::string, std::size_t>& by_text) {
  if (by_text.empty()) return *this;
  auto m = nlohmann::ordered_json::object();
  for (const auto& [text, n] : by_text) m[text] = n;
  json_[std::string(key)] = std::move(m);
  return *this;
}

std::vector<parsers::Transaction> finish_statement(std::vector<parsers::Transaction> txs, std::size_t seen_rows,
                                                   std::string_view advice, const SkipRecord& skips) {
  if (seen_rows > 0 && txs.empty())
    throw std::invalid_argument("none of the " + std::to_string(seen_rows) + " rows in this " + std::string(advice));
  parsers::sort_by_date(txs);
  if (!txs.empty() && !skips.empty()) {
    auto& raw = txs.front().raw;
    raw.erase("importSkips");
    raw["importSkips"] = skips.json();
  }
  return txs;
}

std::string_view unquote(std::string_view cell) noexcept {
  auto s = compat::text::strip_view(cell);
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return compat::text::strip_view(s);
}

void tally_text(std::map<std::string, std::size_t>& tally, std::string_view text) {
  ++tally[text.empty() ? std::string("(blank)") : std::string(text)];
}

}  // namespace app::formats
