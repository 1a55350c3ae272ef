#pragma once
// The Coinmate connector: reads one owner's Coinmate account, read-only, through Coinmate's private
// REST API with a key that may only read balances and history. Every request is a POST carrying
// the client id, public key, a process-wide increasing nonce and an HMAC-SHA256 signature. `fetch`
// reads trades and transfers in pages from a day before the newest record already taken, then the
// balances.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "app/connectors/base.hpp"

namespace app::connectors::coinmate {

inline constexpr int _PAGE = 1000;
inline constexpr int _PAGES = 200;
inline constexpr std::int64_t _DAY_MS = 86'400'000;
inline constexpr double _RATE_PAUSE = 15.0;
const std::set<std::string>& _FIAT();

// QV_COINMATE_BASE_URL replaces the base URL only with a loopback address (tests).
struct Settings {
  std::string base_url = "https://coinmate.io/api";
};
Settings settings();
void set_settings(Settings s);

// The next nonce (milliseconds), strictly above every earlier one of this process.
std::string _nonce();
std::string _date(std::int64_t ms);
// Upper-case hexadecimal HMAC-SHA256 under the private key of nonce + client id + public key.
std::string _signature(const std::string& private_key, const std::string& nonce, const std::string& client_id,
                       const std::string& public_key);

class CoinmateConnector : public Connector {
 public:
  CoinmateConnector();

  void verify(const Creds& creds) const override;
  FetchResult fetch(const Creds& creds, const std::optional<Json>& cursor,
                    const Progress& progress = no_progress()) const override;

  // The answer's `data` (null when missing).
  Json _private(const std::string& path, const Creds& creds, const net::QueryParams& params = {}) const;
  // One activity row of a record, or null when it is to be skipped.
  Json _trade(const Json& row) const;
  Json _transfer(const Json& row) const;
};

std::shared_ptr<const Connector> CONNECTOR();

}  // namespace app::connectors::coinmate
