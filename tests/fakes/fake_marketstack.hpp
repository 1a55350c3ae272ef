#pragma once
// A local stand-in for the marketstack API v2 on 127.0.0.1. GET <base>/eod and <base>/intraday
// take `access_key`, `symbols`, `date_from`, `date_to`, `sort`, `limit` and `offset` and answer
// {"pagination": {"limit", "offset", "count", "total"}, "data": [rows]} with the rows of the
// asked symbol inside the dates, sorted and cut to the page. A wrong key answers 401 with
// {"error": {"code": "invalid_access_key", ...}}, an unknown symbol 422 with
// "no_valid_symbols_provided". Any answer can be scripted instead (error objects with "code" or
// "type" at any status, an HTML page, a list, a closed or reset connection). Every request is
// recorded with its decoded query.
//
//   qvtest::FakeMarketstack ms("secret-key");
//   ms.set_eod("AAPL", {ms.eod_row("2024-06-10", 190.0)});
//   setenv("QV_MARKETSTACK_URL", ms.base_url().c_str(), 1);
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_http_server.hpp"

namespace qvtest {

class FakeMarketstack {
 public:
  explicit FakeMarketstack(std::string key);
  // The API base URL, ending in "/v2".
  std::string base_url() const;

  // One /eod row as the provider writes it: "date" at midnight with a "+0000" offset.
  static nlohmann::json eod_row(const std::string& day, double close, double adj_close = -1,
                                double split_factor = 1.0, double dividend = 0.0);
  void set_eod(const std::string& symbol, std::vector<nlohmann::json> rows);
  void set_intraday(const std::string& symbol, std::vector<nlohmann::json> rows);

  // The next answer to `path` ("/eod" or "/intraday"; "" for any) is `reply`, in the order given.
  void script(const std::string& path, Reply reply);
  // A provider error object {"error": {"code": code, "message": ...}} at `status`.
  static Reply error(const std::string& code, int status = 200);

  struct Call {
    std::string path;                          // "/eod", "/intraday"
    std::map<std::string, std::string> query;  // decoded
    std::string raw_query;
  };
  std::vector<Call> calls() const;
  std::size_t count(const std::string& path = "") const;

 private:
  Reply answer(const std::string& path, const RecordedRequest& r);

  std::string key_;
  mutable std::mutex lock_;
  std::map<std::string, std::vector<nlohmann::json>> eod_, intraday_;
  std::deque<std::pair<std::string, Reply>> scripted_;
  std::vector<Call> calls_;
  FakeHttpServer server_;
};

}  // namespace qvtest
