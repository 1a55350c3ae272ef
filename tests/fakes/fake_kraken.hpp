#pragma once
// A local stand-in for Kraken's private REST API on 127.0.0.1. Every POST /0/private/<method> must
// carry the owner's API-Key and an API-Sign the fake recomputes as Kraken does (HMAC-SHA512 under
// the decoded private key of the path followed by SHA-256(nonce + body)); a nonce below the last
// one accepted answers "EAPI:Invalid nonce" (equal ones pass: the tests' clock stands still between
// requests that no wait separates). "Ledgers" serves `ledger` from "ofs" in pages of
// `page_size` with the total "count", filtered to times after "start"; "Balance" serves `balance`.
// Any answer can be scripted ahead per method ("EAPI:Rate limit exceeded", a non-JSON 520, ...).
// While it lives, the connector's base URL points at it.
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_http_server.hpp"

namespace qvtest {

class FakeKraken {
 public:
  using Json = nlohmann::ordered_json;
  FakeKraken(std::string api_key, std::string private_key_b64);
  ~FakeKraken();

  std::string base_url() const { return server_.base_url(); }

  std::vector<std::pair<std::string, Json>> ledger;  // newest first, as Kraken pages it
  std::size_t page_size = 50;
  Json balance = Json::object();

  // The next answers to a method ("Balance", "Ledgers"), before the signature is checked.
  void script(const std::string& method, Reply reply);
  std::vector<RecordedRequest> requests_to(const std::string& method) const;
  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  // Why requests were refused ("key", "signature", "nonce").
  std::vector<std::string> refusals() const;

  // The form parameters of a request body, in order.
  static std::vector<std::pair<std::string, std::string>> form(const std::string& body);

 private:
  Reply answer(const RecordedRequest& r);

  std::string api_key_, private_key_;
  mutable std::mutex mu_;
  std::map<std::string, std::deque<Reply>> scripts_;
  std::vector<std::string> refusals_;
  unsigned long long last_nonce_ = 0;
  FakeHttpServer server_;
};

}  // namespace qvtest
