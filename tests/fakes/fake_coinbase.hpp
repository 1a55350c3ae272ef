#pragma once
// A local stand-in for Coinbase's Advanced Trade REST API on 127.0.0.1. Every request must carry
// a bearer token the fake verifies as Coinbase does: the header members alg, kid, typ, nonce in
// this order, the claims sub, iss, nbf, exp, uri in this order, the key name, a two-minute
// lifetime around the connectors' clock, `uri` = "GET api.coinbase.com" + path (the production
// host, whatever address the fake listens on), and the signature checked with the public key (ES256
// as r‖s, or EdDSA). A token that fails answers 401 and the reason is recorded. It pages the
// accounts and the fills by cursor and filters fills by start_sequence_timestamp; any answer can be
// scripted ahead per path (401, 403, 429 with Retry-After, 500). While it lives, the connector's
// base URL points at it.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_http_server.hpp"

namespace qvtest {

class FakeCoinbase {
 public:
  using Json = nlohmann::ordered_json;
  // `public_key_pem`: the PEM public key (SubjectPublicKeyInfo) matching the owner's private key.
  FakeCoinbase(std::string key_name, const std::string& public_key_pem);
  ~FakeCoinbase();

  std::string base_url() const { return server_.base_url(); }

  std::vector<Json> accounts;
  std::vector<Json> fills;   // in the order served; filtered by "trade_time" >= start
  // Instead of `fills` (large sweeps): fill i of `generated_fills`, made when its page is served.
  std::function<Json(std::size_t)> generate_fill;
  // Or its JSON text (no start filter is applied to these).
  std::function<std::string(std::size_t)> generate_fill_text;
  std::size_t generated_fills = 0;

  void script(const std::string& path, Reply reply);
  std::vector<RecordedRequest> requests_to(const std::string& path) const;
  std::vector<std::string> token_errors() const;
  // The decoded header and claims of the last token accepted.
  Json last_header() const;
  Json last_claims() const;

 private:
  Reply answer(const RecordedRequest& r);
  std::string check_token(const RecordedRequest& r);

  std::string key_name_;
  struct Key;
  std::shared_ptr<Key> key_;
  mutable std::mutex mu_;
  std::map<std::string, std::deque<Reply>> scripts_;
  std::vector<std::string> token_errors_;
  Json last_header_, last_claims_;
  FakeHttpServer server_;
};

// Key material for tests, made fresh: PEM private and public keys.
struct TestKeyPair {
  std::string private_pem;
  std::string public_pem;
};
TestKeyPair make_ec_key();       // P-256
TestKeyPair make_ed25519_key();  // from a random seed
// The Ed25519 public key of a 32-byte seed, as PEM.
std::string ed25519_public_pem(const std::string& seed);

}  // namespace qvtest
