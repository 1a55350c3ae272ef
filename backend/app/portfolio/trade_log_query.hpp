#pragma once
// Questions about an owner's trade log (the executed buys and sells the portfolio engine derives
// from the ledger, newest first): filtering by day bounds, sides, accounts, symbols or free text
// and trade type, sorting by one of SORT_KEYS, the facets a user can filter by, the trade type of
// a row and the check of a day parameter. Pure functions over the rows handed in; rows are never
// copied or changed. Only the trade type consults a neighbour (the market metrics cache), through
// the narrow seam below, and never fetches anything.
#include <array>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace app::trade_log_query {

using Json = nlohmann::ordered_json;  // a trade-log row: a map with text keys
using Log = std::vector<Json>;

inline constexpr std::array<std::string_view, 9> SORT_KEYS{"date",   "asset",  "side", "price",  "change",
                                                          "qty",    "amount", "fee",  "account"};
inline constexpr std::string_view OTHER_ASSETS = "Other assets";
inline constexpr std::string_view UNKNOWN = "Unknown";
inline constexpr std::string_view CRYPTO = "Crypto";

// A day parameter that is not one day (the caller answers 422 with the message).
class InvalidDay : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

using TypeOf = std::function<std::string(const Json& row)>;
using AccountName = std::function<std::optional<std::string>(const std::string& label)>;

// The neighbours the trade type and the sort read, replaceable until their subsystems land.
struct Neighbours {
  // A copy of the cached metrics record of a symbol; an empty object when nothing is cached.
  std::function<Json(const std::string& symbol)> cached_metrics;
  // The asset type of a symbol from its metrics record, the fund test applied.
  std::function<std::string(const std::string& symbol, const Json& metrics)> asset_type_of;
  // The asset type of a symbol with no metrics record.
  std::function<std::string(const std::string& symbol)> asset_type_bare;
  // Items ({"v": value, "i": the row's position}) ordered by "v": missing values last in input order, numbers by
  // value when all are numbers, else lower-cased texts; stable; "asc" or "desc".
  std::function<std::vector<Json>(std::vector<Json> items, const std::string& order)> sort_items;
};
// Members left empty keep their defaults: no cached metrics, a symbol ending in "-USD" is crypto,
// and the sort described above.
void set_neighbours(Neighbours n);

struct Filters {
  std::optional<std::string> q;
  std::optional<Json> symbols;  // absent, a comma list text or a list of items
  std::optional<Json> types;
  std::optional<Json> sides;
  std::optional<Json> accounts;
  std::optional<std::string> date_from;
  std::optional<std::string> date_to;
};

// The rows of the log a query keeps, in its order, as pointers into the log (nothing copied).
using Refs = std::vector<const Json*>;

Log filter_rows(const Log* log, const Filters& filters = {}, const TypeOf& type_of = {});
Refs filter_refs(const Log* log, const Filters& filters = {}, const TypeOf& type_of = {});
Refs sort_refs(Refs rows, std::string_view sort = "date", bool desc = true, const AccountName& account_name = {});
Refs select(const Log* log, std::string_view sort = "date", bool desc = true, const AccountName& account_name = {},
            const TypeOf& type_of = {}, const Filters& filters = {});
Log sort_rows(const Log& rows, std::string_view sort = "date", bool desc = true, const AccountName& account_name = {});
Log query(const Log* log, std::string_view sort = "date", bool desc = true, const AccountName& account_name = {},
          const TypeOf& type_of = {}, const Filters& filters = {});
// {"types": [...], "accounts": [...], "assets": [{"s": symbol, "n": name}, ...]}
Json facets(const Log* log, const TypeOf& type_of = {});
// What the facets read of a whole log, computed once per log: {"accounts", "assets", "typed": the
// position of the first row of each holding key}. The types themselves depend on the market
// metrics known at the time of asking, so `facets_from` types those rows at every call.
Json facet_parts(const Log* log);
Json facets_from(const Log* log, const Json& parts, const TypeOf& type_of = {});

std::string row_type(const Json& row);
std::vector<std::string> query_terms(const std::optional<std::string>& text);
// "YYYY-MM-DD" of a calendar or ISO week date of exactly 10 characters; nullopt for an absent or
// empty value; InvalidDay "<name> must be a YYYY-MM-DD date" otherwise.
std::optional<std::string> parse_day(const std::optional<std::string>& value, std::string_view name);

std::set<std::string> _csv(const std::optional<Json>& values);
TypeOf _typer(const TypeOf& type_of);

}  // namespace app::trade_log_query
