#pragma once
// The Trading 212 connector: reads one owner's live or practice account, read-only, through the
// Trading 212 public API with a key (and, for newer keys, its secret). Every request is a GET paced
// per path (the service's own per-endpoint limits) and repeated after 429 answers. `fetch` reads
// the account currency, free cash and open positions, then walks the order, dividend and cash
// transaction histories back to two days before where the previous sync stopped.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/connectors/base.hpp"

namespace app::connectors::trading212 {

inline constexpr const char* _INFO = "/api/v0/equity/account/info";
inline constexpr const char* _CASH = "/api/v0/equity/account/cash";
inline constexpr const char* _PORTFOLIO = "/api/v0/equity/portfolio";
inline constexpr const char* _ORDERS = "/api/v0/equity/history/orders";
inline constexpr const char* _DIVIDENDS = "/api/v0/history/dividends";
inline constexpr const char* _TRANSACTIONS = "/api/v0/history/transactions";
inline constexpr int _PAGE_LIMIT = 50;
inline constexpr int _MAX_PAGES = 400;
inline constexpr double _OVERLAP = 172800.0;
// Seconds between two requests to the same path.
double _pace(std::string_view bare_path);

// Both hosts; QV_T212_BASE_URL replaces both, only with a loopback address (tests).
struct Settings {
  std::string live = "https://live.trading212.com";
  std::string demo = "https://demo.trading212.com";
};
Settings settings();
void set_settings(Settings s);

// Tolerant number: 0.0 for anything unreadable or not finite.
double _f(const Json* v);
// ISO 8601 text to UTC seconds; nullopt when absent, empty or unreadable.
std::optional<double> _ts(const Json* v);
// UTC seconds to ISO 8601 text ending in "Z" (microseconds only when not zero).
std::string _iso(double ts);
std::string _date(double ts);
std::optional<double> _order_when(const Json& o);
// The page path to follow after a history page: only a path on the same host (a single leading
// "/", no "@", "\", "//" or control character); nullopt ends the list.
std::optional<std::string> _next_page(const Json* next);

// Pacing of one call: the monotonic time the last answer of each bare path arrived.
struct PaceState {
  std::map<std::string, double> last;
};

class Trading212Connector : public Connector {
 public:
  Trading212Connector();

  void verify(const Creds& creds) const override;
  FetchResult fetch(const Creds& creds, const std::optional<Json>& cursor,
                    const Progress& progress = no_progress()) const override;

  std::string _host(const Creds& creds) const;
  static std::string _auth(const Creds& creds);
  static double _retry_after(const net::Response& r);
  Json _get(PaceState& state, const Creds& creds, const std::string& path) const;
  // Hands out (item, time) page by page; `tick` after each page arrives.
  void _history(PaceState& state, const Creds& creds, const std::string& path, const Json* since_iso,
                const std::function<std::optional<double>(const Json&)>& when, const std::function<void()>& tick,
                const std::function<void(const Json&, double)>& emit) const;

  // One activity row of a history item, or null when it books nothing.
  Json _order(const Json& o, double ts, const std::string& ccy) const;
  Json _dividend(const Json& d, double ts, const std::string& ccy) const;
  Json _transaction(const Json& x, double ts, const std::string& ccy) const;
};

std::shared_ptr<const Connector> CONNECTOR();

}  // namespace app::connectors::trading212
