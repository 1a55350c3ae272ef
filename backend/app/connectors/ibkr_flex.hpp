#pragma once
// The IBKR Flex connector (also Lynx accounts, which use the same portal): with a Flex Web Service
// token and an Activity Flex Query id it asks the service to run the query (SendRequest), polls for
// the finished XML statement (GetStatement) and reads its trades, currency conversions, cash
// transactions, open positions and cash report. The token is read-only by design. Every sync reads
// the query's whole date period; there is no cursor.
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <pugixml.hpp>

#include "app/connectors/base.hpp"

namespace app::connectors::ibkr_flex {

inline constexpr const char* _HOST = "ndcdyn.interactivebrokers.com";
inline constexpr const char* _BASE = "https://ndcdyn.interactivebrokers.com/AccountManagement/FlexWebService";
inline constexpr const char* _BASE_ENV = "QV_FLEX_BASE_URL";
inline constexpr int _POLLS = 10;
inline constexpr double _POLL_PAUSE = 8.0;

// The Flex base URL in force (QV_FLEX_BASE_URL for a loopback host only, read once); tests set it.
std::string base_url();
void set_base_url(std::string url);

// (SendRequest URL, GetStatement URL).
std::pair<std::string, std::string> _endpoints();
// The statement URL the SendRequest answer named, when it may receive the token: https on a host
// ending ".interactivebrokers.com", or under a loopback override the override's own origin.
// Anything else gives the GetStatement endpoint in force.
std::string _statement_url(const std::string& answered, const std::string& get_endpoint);

bool _retryable(std::string_view code);
bool _rejected(std::string_view code);
std::string _friendly(const std::string& code, const std::string& message);
ConnectorError _flex_error(const std::string& code, const std::string& message);

// The root element of a Flex answer (FlexStatementResponse or FlexQueryResponse), or a null node.
// No DTD is processed and no entity is expanded; `doc` keeps the tree.
pugi::xml_node _root(std::string_view body, pugi::xml_document& doc);

// Attribute values: trimmed text with the placeholders (NA, N/A, -, ...) as empty; numbers with
// thousands commas removed, nullopt when absent, a placeholder or no number.
std::string _s(const pugi::xml_node& el, const char* name);
std::optional<double> _f(const pugi::xml_node& el, const char* name);
Json _act(std::string aid, std::string date, std::optional<double> ts, const char* row, std::string typ,
          std::string asset, const char* atype, double qty, Json price, Json amount, Json ccy, double fee,
          Json fee_ccy, const std::string& note = {});

// ---- Dates ----
struct DateParts {
  long year = 0, first = 0, second = 0;
  bool ambiguous = false;
  bool operator==(const DateParts&) const = default;
};
std::pair<std::string, std::string> _split_dt(std::string_view s);
long _year(std::string_view digits);
std::optional<DateParts> _date_parts(std::string_view s);
std::optional<std::string> _iso_date(std::string_view s, bool month_first);
bool _month_first(const pugi::xml_node& root);
// (ISO day, UTC seconds). A day that does not exist in its month is unreadable; a clock that is no
// time of day leaves the day without a timestamp.
std::pair<std::optional<std::string>, std::optional<double>> _when(const pugi::xml_node& el, bool month_first);

// ---- Trades ----
std::vector<pugi::xml_node> _fills_only(const std::vector<pugi::xml_node>& rows);
std::set<std::string> _codes(const pugi::xml_node& el);
bool _is_cancel(const pugi::xml_node& el);
bool _is_correction(const pugi::xml_node& el);
bool _is_restatement(const pugi::xml_node& el);
std::vector<pugi::xml_node> _restated(const std::vector<pugi::xml_node>& rows);

// Position aggregates keyed by (asset, currency or none).
struct Aggregate {
  double units = 0.0;
  double money = 0.0;
  bool priced = true;
};
using PosKey = std::pair<std::string, std::optional<std::string>>;
using Positions = std::map<PosKey, Aggregate>;
using CashTotals = std::map<std::string, double>;

class IbkrFlexConnector : public Connector {
 public:
  IbkrFlexConnector();

  void verify(const Creds& creds) const override;
  FetchResult fetch(const Creds& creds, const std::optional<Json>& cursor,
                    const Progress& progress = no_progress()) const override;

  static std::pair<std::string, std::string> _creds(const Creds& creds);
  // (reference code, statement URL)
  std::pair<std::string, std::string> _send_request(const std::string& token, const std::string& query) const;
  // Fills `doc` with the statement and returns its root.
  pugi::xml_node _get_statement(const std::string& token, const std::string& ref, const std::string& url,
                                pugi::xml_document& doc) const;
  FetchResult _parse(const pugi::xml_node& root) const;

  long _trades(const pugi::xml_node& stmt, std::vector<Json>& out, bool month_first) const;
  std::vector<Json> _forex(const pugi::xml_node& el, const std::string& tid, const std::string& date,
                           std::optional<double> ts, double qty) const;
  long _cash_transactions(const pugi::xml_node& stmt, std::vector<Json>& out, bool month_first) const;
  void _positions(const pugi::xml_node& stmt, Positions& pos) const;
  void _cash_report(const pugi::xml_node& stmt, CashTotals& cash) const;
};

std::shared_ptr<const Connector> CONNECTOR();

}  // namespace app::connectors::ibkr_flex
