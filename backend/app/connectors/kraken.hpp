#pragma once
// The Kraken connector: reads one owner's Kraken spot account, read-only, through Kraken's private
// REST API with a key that may only query funds and ledger entries. Every request is a POST signed
// with the private key (API-Sign: HMAC-SHA512 over the path and the SHA-256 of nonce and body).
// `fetch` reads the ledger page by page from a day before the last entry seen, pairs the legs of
// each trade by their reference id, and reads the balances.
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/connectors/base.hpp"

namespace app::connectors::kraken {

inline constexpr double _OVERLAP = 86400.0;
inline constexpr int _PAGES = 400;          // "Ledgers" requests per sync at most
inline constexpr double _PAGE_PAUSE = 2.0;  // seconds between ledger pages
inline constexpr double _RATE_PAUSE = 15.0; // seconds before a rate-limited call is repeated
inline constexpr int _RATE_REPEATS = 3;

const std::set<std::string>& _FIAT();
const std::set<std::string>& _STABLE_USD();

// The API's base URL (scheme and host); QV_KRAKEN_BASE_URL replaces it only with a loopback
// address (tests).
struct Settings {
  std::string base_url = "https://api.kraken.com";
};
Settings settings();
void set_settings(Settings s);

// The normalised asset code: the legacy four-letter codes replaced (the ledger CSV reader's table).
std::string _asset(std::string_view code);
// "fiat", "stable_coin" or "crypto" of a normalised code, judged on the part before the first ".".
std::string _subclass(std::string_view code);

// The API-Sign header of a request: Base64 of HMAC-SHA512 under the decoded private key of the
// path followed by SHA-256(nonce + body). ConnectorError "malformed" when the key does not decode.
std::string _sign(const std::string& private_key, const std::string& path, const std::string& nonce,
                  const std::string& body);

// The activity rows of ledger entries (ledger id, entry), in time order, the legs of each trade
// paired by their reference id; `latest` is the time of the newest entry, none without entries.
struct Paired {
  std::vector<Json> activities;
  std::optional<double> latest;
};
Paired _pair(const std::vector<std::pair<std::string, Json>>& entries);

class KrakenConnector : public Connector {
 public:
  KrakenConnector();

  void verify(const Creds& creds) const override;
  FetchResult fetch(const Creds& creds, const std::optional<Json>& cursor,
                    const Progress& progress = no_progress()) const override;

  // One signed call of the private method; its `result` object (empty when none). Repeats up to
  // three times after a rate limit, 15 s apart, each with a fresh nonce and signature.
  Json _private(const std::string& method, const Creds& creds, const net::QueryParams& data = {}) const;
};

std::shared_ptr<const Connector> CONNECTOR();

}  // namespace app::connectors::kraken
