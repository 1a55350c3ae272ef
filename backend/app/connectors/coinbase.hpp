#pragma once
// The Coinbase connector: reads one owner's Coinbase account, read-only, through the Advanced
// Trade REST API with a CDP key (a key name and an EC or Ed25519 private key). Every request
// carries a fresh two-minute token signed with that key (ES256 as fixed-width r‖s, or EdDSA); the
// key text is parsed again for every token and kept nowhere. `fetch` reads all account balances
// and the trade fills since the stored newest fill time less a day.
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <openssl/evp.h>

#include "app/connectors/base.hpp"

namespace app::connectors::coinbase {

inline constexpr const char* _HOST = "api.coinbase.com";
inline constexpr const char* _ACCOUNTS = "/api/v3/brokerage/accounts";
inline constexpr const char* _FILLS = "/api/v3/brokerage/orders/historical/fills";
inline constexpr double _OVERLAP = 86400.0;
const std::set<std::string>& _FIAT();
const std::set<std::string>& _STABLE_USD();

// The service's base URL; QV_COINBASE_BASE_URL replaces it only with a loopback address (tests).
// The token's `uri` claim always names `_HOST`: that is what Coinbase checks.
struct Settings {
  std::string base_url = std::string("https://") + _HOST;
};
Settings settings();
void set_settings(Settings s);

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PrivateKey = std::unique_ptr<EVP_PKEY, KeyDeleter>;

// The private key with its algorithm name, "ES256" or "EdDSA".
struct LoadedKey {
  PrivateKey key;
  std::string alg;
};

LoadedKey _load_key(const Creds& creds);
std::string _build_jwt(const Creds& creds, const std::string& method, const std::string& path);
// base64url without padding.
std::string _b64url(std::string_view raw);
// "%Y-%m-%dT%H:%M:%SZ" of an instant in seconds, the fraction dropped.
std::string _iso(double ts);
// An ISO 8601 date or date-time (naive read as UTC) to seconds since the epoch; nullopt when the
// value is falsy or does not parse.
std::optional<double> _ts(const Json* value);

// The one or two activity rows of a fill; none for a fill that cannot be read.
std::vector<Json> _fill(const Json& f);

class CoinbaseConnector : public Connector {
 public:
  CoinbaseConnector();

  void verify(const Creds& creds) const override;
  FetchResult fetch(const Creds& creds, const std::optional<Json>& cursor,
                    const Progress& progress = no_progress()) const override;

  // The JSON object of a 200 answer (an empty object when the answer is no object). Repeats only
  // after 429, waiting at least 2, 4, 6, 8 s (the server's Retry-After when longer, at most 120 s).
  Json _get(const Creds& creds, const std::string& path, const net::QueryParams& params = {}) const;
};

std::shared_ptr<const Connector> CONNECTOR();

}  // namespace app::connectors::coinbase
