#pragma once
// What every broker statement reader of this folder does once its rows are read: refuse a file
// that had rows but gave no record, sort the records by date (file order within a day) and hand
// the skip counts to the first record as "importSkips". Also the cell trim the readers share.
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/parsers/transaction.hpp"

namespace app::formats {

// Skip counts in the order a format reports them; zero counts and empty tallies are left out.
class SkipRecord {
 public:
  SkipRecord& count(std::string_view key, std::size_t n);
  // Counts by text, keys in code-point order (UTF-8 byte order is code-point order).
  SkipRecord& tally(std::string_view key, const std::map<std::string, std::size_t>& by_text);
  bool empty() const noexcept { return json_.empty(); }
  const nlohmann::ordered_json& json() const noexcept { return json_; }

 private:
  nlohmann::ordered_json json_ = nlohmann::ordered_json::object();
};

// Refuses with std::invalid_argument("none of the <seen> rows in this " + advice) when rows were
// seen but no record made; otherwise sorts `txs` by date and puts `skips` last in the first
// record's raw map when there is anything to report.
std::vector<parsers::Transaction> finish_statement(std::vector<parsers::Transaction> txs, std::size_t seen_rows,
                                                   std::string_view advice, const SkipRecord& skips);

// The cell without white space at both ends, then without double quotes at both ends, then
// without white space again.
std::string_view unquote(std::string_view cell) noexcept;

// One more to the tally entry of `text`, "(blank)" when it is empty.
void tally_text(std::map<std::string, std::size_t>& tally, std::string_view text);

}  // namespace app::formats
