#pragma once
// The Binance connector: reads one owner's spot account, read-only, with an API key whose secret
// signs every private request (HMAC-SHA256 over the exact query text on the wire). One signed
// client `_get` carries every request: Binance's clock offset, a pause before each attempt, the
// waits Binance's rate limits ask for (each capped at two minutes), and the mapping of answers to
// `ConnectorError`. `fetch` sweeps balances, Simple Earn and margin holdings, deposits,
// withdrawals, converts and distributions in time windows, then the trade fills of every pair
// that may have changed, and returns a nine-key cursor to resume from.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/connectors/base.hpp"

namespace app::connectors::binance {

// The service's base URL; QV_BINANCE_BASE_URL replaces it only with a loopback address (tests).
struct Settings {
  std::string base_url = "https://api.binance.com";
};
Settings settings();
void set_settings(Settings s);

inline constexpr std::int64_t _DAY_MS = 86'400'000;
inline constexpr std::int64_t _EARN_CARRY_MS = _DAY_MS;
inline constexpr std::int64_t _CAPITAL_WINDOW = _DAY_MS * 90;
inline constexpr std::int64_t _CONVERT_WINDOW = _DAY_MS * 30;
inline constexpr std::int64_t _CAPITAL_EPOCH = 1'499'990'400'000;
inline constexpr std::int64_t _CONVERT_EPOCH = 1'572'566'400'000;
inline constexpr int _TRADE_REV = 2;
const std::set<std::string>& _FIAT();
const std::set<std::string>& _STABLE();

// What one sweep (or one verification) shares between its requests: Binance's clock minus ours.
struct State {
  std::optional<std::int64_t> offset;
};

// Amounts per asset in the order first seen.
using Amounts = std::vector<std::pair<std::string, double>>;

// Simple Earn positions per product; nullopt when no page of that product was read.
struct EarnReading {
  std::optional<Amounts> flexible;
  std::optional<Amounts> locked;
};

// "YYYY-MM-DD" of an instant in milliseconds (a number or its decimal text).
std::string _date(std::int64_t ms);
std::string _date(const Json& ms);
// How many windows of `span` ms cover start..end: 0 when end is not after start.
std::int64_t _windows_in(std::int64_t start, std::int64_t end, std::int64_t span);
// The asset an Earn receipt ("LD" + asset) stands for, when the exchange lists that asset and not
// the receipt itself; otherwise `asset`.
std::string _unwrap(const std::string& asset, const std::set<std::string>& listed);

// The three row mappers (pure).
std::vector<Json> _fill(const std::string& sym, const std::string& base, const std::string& quote, const Json& f);
std::vector<Json> _convert(const Json& c);
Json _move(const std::string& mid, std::int64_t ms, const std::string& semantic, const std::string& coin, double qty);

// Combines a fresh Earn reading with the record carried in the cursor: a product whose reading
// failed counts with its last reading for at most a day after that reading.
std::pair<std::optional<Amounts>, Json> _merge_earn(const EarnReading& fresh, const Json& carried, std::int64_t now_ms);

class BinanceConnector : public Connector {
 public:
  BinanceConnector();

  void verify(const Creds& creds) const override;
  FetchResult fetch(const Creds& creds, const std::optional<Json>& cursor,
                    const Progress& progress = no_progress()) const override;

  // The decoded answer of one request (any JSON value), after pacing, back-offs and the error
  // mapping. `params` are sent in their order; a signed request adds timestamp, recvWindow and
  // signature after them.
  Json _get(State& state, const std::string& path, const Creds& creds, const net::QueryParams& params = {},
            bool signed_request = true) const;

  // Walks start..end in windows of `span` ms, one signed request per window (startTime, endTime,
  // limit), calling `tick` after each answer and `on_row` for every mapping row; `on_row` returning
  // false stops the walk at once (no further request, no pause). Each window is followed by a
  // 0.8 s pause.
  void _windows(State& state, const Creds& creds, const std::string& path, std::int64_t start, std::int64_t end,
                std::int64_t span, const std::optional<std::string>& list_key, int limit,
                const std::function<void()>& tick, const std::function<bool(const Json&)>& on_row) const;

  EarnReading _earn(State& state, const Creds& creds) const;
  std::optional<Amounts> _margin(State& state, const Creds& creds) const;

 private:
  void time_sync(State& state) const;
};

// The module's one connector object.
std::shared_ptr<const Connector> CONNECTOR();

}  // namespace app::connectors::binance
