#pragma once
// A local stand-in for Coinmate's private REST API on 127.0.0.1 (under "/api"). Every POST must
// carry the owner's clientId and publicKey, a nonce above the last one accepted (else "Invalid
// nonce") and the signature the fake recomputes (upper-case hex HMAC-SHA256 under the private key of
// nonce + client id + public key; else "Access denied."). "/tradeHistory" and "/transferHistory"
// serve their records with time >= timestampFrom, ascending, `limit` at a time; "/balances" serves
// `balances`. Answers can be scripted ahead per path ("Too many requests", non-JSON, ...). While it
// lives, the connector's base URL points at it.
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_http_server.hpp"

namespace qvtest {

class FakeCoinmate {
 public:
  using Json = nlohmann::ordered_json;
  FakeCoinmate(std::string client_id, std::string public_key, std::string private_key);
  ~FakeCoinmate();

  std::vector<Json> trades;     // by "createdTimestamp"
  std::vector<Json> transfers;  // by "timestamp"
  Json balances = Json::object();

  void script(const std::string& path, Reply reply);  // path without "/api"
  std::vector<RecordedRequest> requests_to(const std::string& path) const;
  std::vector<std::string> refusals() const;

 private:
  Reply answer(const RecordedRequest& r);

  std::string client_id_, public_key_, private_key_;
  mutable std::mutex mu_;
  std::map<std::string, std::deque<Reply>> scripts_;
  std::vector<std::string> refusals_;
  long long last_nonce_ = 0;
  FakeHttpServer server_;
};

}  // namespace qvtest
