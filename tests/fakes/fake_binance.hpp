#pragma once
// A local stand-in for Binance's spot REST API on 127.0.0.1. It checks every private request the
// way Binance does: the API key header, timestamp and recvWindow right before the signature, and
// the HMAC-SHA256 signature recomputed over the exact query text on the wire (a mismatch answers
// code -1022 and is counted). It serves every path the account sweep reads: time, exchangeInfo,
// account, Simple Earn pages, margin, the four windowed histories (rows chosen by their time within
// startTime..endTime) and myTrades paged by fromId. Any answer can be scripted ahead per path:
// 418/429 with Retry-After, error bodies, weight headers, an HTML 502, a dropped connection.
// While it lives, the connector's base URL points at it.
//
//   qvtest::FakeBinance binance;
//   binance.account = R"({"balances": [{"asset": "BTC", "free": "1", "locked": "0"}]})"_json;
//   binance.script("/api/v3/account", qvtest::Reply::json(R"({"code": -2015, "msg": "x"})", 400));
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_http_server.hpp"

namespace qvtest {

class FakeBinance {
 public:
  using Json = nlohmann::ordered_json;
  explicit FakeBinance(std::string api_key = "binance-key", std::string secret = "binance-secret");
  ~FakeBinance();

  std::string base_url() const { return server_.base_url(); }

  // The state it serves (set before the sync; read under the fake's lock).
  std::int64_t server_time_offset_ms = 0;   // Binance's clock minus the connector's clock
  Json exchange_info = Json::object();
  Json account = Json{{"balances", Json::array()}};
  Json margin = Json{{"userAssets", Json::array()}};
  std::vector<Json> flexible, locked;
  // Path -> (time in ms, row) of the windowed histories.
  std::map<std::string, std::vector<std::pair<std::int64_t, Json>>> history;
  // Symbol -> trades in ascending id.
  std::map<std::string, std::vector<Json>> trades;
  // Rows per answer of the histories (what a window returns at most is their `limit`).

  void add_pair(const std::string& symbol, const std::string& base, const std::string& quote);
  // Answers `reply` to the next request of `path` (in the order scripted), before the normal answer.
  void script(const std::string& path, Reply reply);

  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  std::vector<RecordedRequest> requests_to(const std::string& path) const;
  int bad_signatures() const;
  void clear_requests() { server_.clear_requests(); }

  // name=value pairs of a query text, decoded as a form.
  static std::vector<std::pair<std::string, std::string>> parse_query(const std::string& query);

 private:
  Reply answer(const RecordedRequest& r);

  std::string api_key_, secret_;
  mutable std::mutex mu_;
  std::map<std::string, std::deque<Reply>> scripts_;
  int bad_signatures_ = 0;
  FakeHttpServer server_;
};

}  // namespace qvtest
