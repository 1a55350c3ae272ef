#pragma once
// The Czech tax authority's unified yearly exchange rates (one instruction per tax year) for
// converting a tax year's foreign-currency amounts into Czech crowns. Built-in data, nothing is
// fetched. The tables hold only the rates this module has from a published source (the figures of
// each year's instruction that it carries); a currency a table does not hold has no unified rate
// here, exactly as a currency the instruction does not quote.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace app::gfr_unified_rates {

struct Table {
  std::string instruction;  // "GFŘ-D-66"
  std::string issued;       // "YYYY-MM-DD"
  std::string source;       // absolute address of the instruction's document
  // code -> (whole units quoted, CZK for that amount)
  std::map<std::string, std::pair<int, double>, std::less<>> quoted;
};

inline constexpr int FIRST_YEAR = 2015;
inline constexpr int LAST_YEAR = 2025;
// The tax authority's site, before each document path.
inline constexpr std::string_view SITE = "https://financnisprava.gov.cz";

// One entry per tax year from FIRST_YEAR to LAST_YEAR; fixed at first use, never changed.
const std::map<int, Table>& TABLES();

// CZK per one unit of `ccy` in tax year `year`; nothing for a year without a table or a code the
// table does not hold (matched exactly: no case change, no pence mapping, no CZK).
std::optional<double> rate(std::string_view ccy, int year);

}  // namespace app::gfr_unified_rates
