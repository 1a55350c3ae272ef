#pragma once
// The frame every exchange and broker connector shares. A connector knows which credentials the
// owner enters, checks them (`verify`) and reads the account (`fetch`) into activity, position and
// balance rows with a cursor to resume from; it never places orders or moves funds. Beside the
// records this module holds the one road to the services (`http_get`, `http_post`: a fixed
// time-out, four tries with growing pauses on network failures, one "unreachable" error naming the
// service), the one clock and sleeper through which every connector waits (tests record the waits
// instead of sleeping; a stop request wakes a sleeping sync), the reader of numbers that refuses
// what is not finite, and the rule that lets a test point a service's base URL at a loopback fake.
//
// Connector objects are shared by every owner and thread: all run state lives in the call and in
// the cursor the caller stores.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/net/client.hpp"

namespace app::connectors {

using Json = nlohmann::ordered_json;
// What the owner entered, by field name (trimmed; empty text for an optional field left empty).
using Creds = std::map<std::string, std::string>;

inline const std::vector<std::string>& IMPORT_MODES() {
  static const std::vector<std::string> modes{"csv-then-api", "csv-only", "api-only"};
  return modes;
}
inline const std::vector<std::string>& ERROR_KINDS() {
  static const std::vector<std::string> kinds{"malformed", "rejected", "unreachable", "failed"};
  return kinds;
}

inline constexpr std::string_view PHASE_BALANCES = "reading balances";
inline constexpr std::string_view PHASE_TRANSFERS = "reading transfers";
inline constexpr std::string_view PHASE_PAIRS = "scanning pairs";
inline constexpr std::string_view PHASE_LEDGER = "reading the ledger";
inline constexpr std::string_view PHASE_TRADES = "reading trades";
inline constexpr std::string_view PHASE_FILLS = "reading fills";
inline constexpr std::string_view PHASE_ORDERS = "reading orders";
inline constexpr std::string_view PHASE_DIVIDENDS = "reading dividends";
inline constexpr std::string_view PHASE_TRANSACTIONS = "reading transactions";

// The one error of every connector; its text is shown to the owner and stored as a sync's error.
// A kind outside ERROR_KINDS becomes "failed". `flex_code` carries the error code the Flex Web
// Service answers, for the connector that reads it.
class ConnectorError : public std::runtime_error {
 public:
  explicit ConnectorError(const std::string& message, std::string_view kind = "failed",
                          std::optional<std::string> flex_code = std::nullopt);
  const std::string& kind() const { return kind_; }
  const std::optional<std::string>& flex_code() const { return flex_code_; }

 private:
  std::string kind_;
  std::optional<std::string> flex_code_;
};

// The transport's error when Offline mode refuses the service: retrying cannot help, so the
// connectors' own retry loops let it through at once.
class OfflineRefusal : public ConnectorError {
 public:
  explicit OfflineRefusal(const std::string& message) : ConnectorError(message, "unreachable") {}
};

// One input of the connect form. A field that is shown back to the owner (`identity`) can never
// be a secret: making one throws std::invalid_argument.
struct CredField {
  CredField(std::string name, std::string label, bool secret = true, std::string placeholder = {},
            std::string help = {}, bool multiline = false, bool identity = false, bool optional = false);
  const std::string name;
  const std::string label;
  const bool secret;
  const std::string placeholder;
  const std::string help;
  const bool multiline;
  const bool identity;
  const bool optional;
};

// The rows are JSON-ready mappings with the keys in their documented order; "nothing" is null.
struct FetchResult {
  std::vector<Json> activities;
  std::vector<Json> positions;
  std::vector<Json> balances;
  Json cursor = Json::object();
};

// progress(rows gathered so far, phase text or "", done, total): done and total both or neither.
using Progress = std::function<void(long rows, std::string_view phase, std::optional<long> done,
                                    std::optional<long> total)>;
const Progress& no_progress();

class Connector {
 public:
  virtual ~Connector() = default;

  std::string id;
  std::string label;
  std::string kind = "crypto";
  std::vector<CredField> fields;
  std::string instructions;
  std::string docs_url;
  std::string csv_broker;
  std::vector<std::string> snaptrade_slugs;
  bool ip_whitelist = true;
  bool trades_move_cash = true;

  // Returns when the credentials work for reading; ConnectorError when they do not.
  virtual void verify(const Creds& creds) const = 0;
  // `cursor` is the previous result's cursor, nullopt on the first fetch. Failures are
  // ConnectorError; any other error is a defect the caller reports as unexpected.
  virtual FetchResult fetch(const Creds& creds, const std::optional<Json>& cursor,
                            const Progress& progress = no_progress()) const = 0;
};

// ---- Transport ----------------------------------------------------------------------------------

inline constexpr int TIMEOUT = 30;     // seconds, connecting and waiting for the answer
inline constexpr int _NET_TRIES = 4;   // tries of one request on network failures
inline constexpr int _NET_PAUSE = 4;   // seconds times the tries made so far

// GET `url` + "?" + the form-encoded `params` in their order. Any answer, whatever its status, is
// returned; after four network failures (pauses of 4, 8 and 12 s) ConnectorError "unreachable"
// "Could not reach <exchange> (<kind of failure>) — nothing was changed.". A destination that
// Offline mode refuses is not retried: the guard's own text comes back as "unreachable".
net::Response http_get(const std::string& url, const net::Headers& headers = {},
                       const net::QueryParams& params = {}, std::string_view exchange = "the exchange");
// POST with a body: text as it is, parameters form-encoded, nothing as no body.
using PostData = std::variant<std::monostate, std::string, net::QueryParams>;
net::Response http_post(const std::string& url, const net::Headers& headers = {}, const PostData& data = {},
                        std::string_view exchange = "the exchange");

// The body decoded as JSON, or nullopt when it is none.
std::optional<Json> json_body(const net::Response& response);

// A response header read as a base-10 whole number of seconds; 0 when absent, empty or no such
// number.
std::int64_t header_seconds(const net::Response& response, std::string_view name);

// The longest single wait a service's Retry-After may impose: beyond it a sync would sit parked
// while its connection still shows "running".
inline constexpr double _MAX_BACKOFF = 120.0;

// The base URL of a service: `production`, unless the environment variable names an http(s) URL
// on a loopback host (a local fake); any other value is ignored with a warning that never shows it.
std::string base_url_from_env(const char* variable, std::string_view production);

// A service's base URL as a setting: read once through `base_url_from_env`, replaceable by tests.
class UrlSetting {
 public:
  UrlSetting(const char* variable, std::string production);
  std::string get();
  void set(std::string url);

 private:
  const char* variable_;
  const std::string production_;
  std::mutex mu_;
  std::optional<std::string> url_;
};

// ---- Time ---------------------------------------------------------------------------------------

// The clock and sleeper of every connector wait. Replaceable process-wide (tests install one that
// records the waits and moves its own time on).
class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual double now() = 0;                // seconds since the epoch
  // Seconds on a clock that never goes back (pacing); the test sources use their own `now`.
  virtual double monotonic() { return now(); }
  virtual void sleep(double seconds) = 0;  // returns early once a stop is requested
};
// Installs a time source (nullptr restores the system one); returns the previous one.
std::shared_ptr<TimeSource> set_time_source(std::shared_ptr<TimeSource> source);

double now();
double monotonic();
// Sleeps through the installed source. Once a stop is requested (before or during the wait) it
// throws ConnectorError "unreachable": the sync ends without changing anything.
void sleep(double seconds);
// Wakes every sleeping connector wait for good (service shutdown); `reset_stop` for tests.
void request_stop();
bool stop_requested();
void reset_stop();

// ---- Reading the services' values ---------------------------------------------------------------

bool truthy(const Json& v);
// The text form of a value: "" for a missing or null value, texts as they are, integers in
// decimal (0 included), floats as Python writes them.
std::string text_form(const Json* v);
// The text of a value: "" for a missing, null or empty value (also 0 and false), else its text form.
std::string text_of(const Json* v);
std::string text_of(const Json& v);
// A member, or nullptr when `obj` is no object or lacks it.
const Json* member(const Json& obj, std::string_view key);
// The integer of a value: 0 when falsy; numbers truncated toward zero; decimal text. Throws
// std::invalid_argument for anything else (also a number that is not finite or out of range).
std::int64_t int_of(const Json* v);
// The number of a value: 0.0 when falsy; numbers and decimal text. Values that are not finite
// ("1e400", "inf", "nan") count as unreadable like any other: std::invalid_argument.
double float_of(const Json* v);
// The same, nullopt where float_of throws.
std::optional<double> finite_of(const Json* v);
// `x` when finite, else std::invalid_argument (a derived total that overflowed).
double finite(double x);

// Standard Base64 (RFC 4648 section 4) with "=" padding, as services print keys and signatures.
std::string b64_standard(std::string_view raw);

// The owner's value of a credential field; "" when absent.
std::string cred_text(const Creds& creds, const char* name);

// The holdings rows of a fetch: cash in one currency, and units of an asset held ("crypto" unless
// said otherwise) without a cost basis.
Json balance_row(const std::string& currency, double cash);
Json position_row(const std::string& asset, double units, const char* asset_type = "crypto");

// Starts a row: an object with room for `members` members.
inline Json row_object(std::size_t members) {
  Json row = Json::object();
  row.get_ref<Json::object_t&>().reserve(members);
  return row;
}
// Appends a member the row does not hold yet, without searching its keys (rows are built by the
// hundred thousand).
inline void append(Json& row, std::string_view key, Json value) {
  row.get_ref<Json::object_t&>().Json::object_t::Container::emplace_back(std::string(key), std::move(value));
}

// The UTC day "YYYY-MM-DD" of an instant in whole seconds; std::invalid_argument outside the
// years 1 to 9999.
std::string utc_day_of_seconds(std::int64_t seconds);

}  // namespace app::connectors
