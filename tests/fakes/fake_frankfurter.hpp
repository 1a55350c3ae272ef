#pragma once
// A local stand-in for the Frankfurter API (ECB reference rates) on 127.0.0.1, speaking its v1
// time-series format: GET /v1/<start>..?symbols=<code> answers {"amount", "base": "EUR",
// "start_date", "end_date", "rates": {day: {code: rate}}} with the days on or after `start`.
// Failures are scripted: the next answers (or every answer) can be any reply instead.
//
//   qvtest::FakeFrankfurter fx;
//   fx.set_rates("USD", {{make_day(2024, 6, 3), 1.08}});
//   setenv("QV_FRANKFURTER_URL", fx.base_url().c_str(), 1);
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/series/calendar.hpp"
#include "fakes/fake_http_server.hpp"

namespace qvtest {

class FakeFrankfurter {
 public:
  FakeFrankfurter();
  // The API base URL, ending in "/v1".
  std::string base_url() const;

  void set_rates(const std::string& code, std::vector<std::pair<app::series::Day, double>> rates);
  // Answers `reply` to the next request (or to every request when `always`).
  void fail(Reply reply, bool always = false);
  void clear_failures();

  std::size_t request_count() const { return server_.request_count(); }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }

 private:
  Reply answer(const RecordedRequest& r);

  mutable std::mutex lock_;
  std::map<std::string, std::vector<std::pair<app::series::Day, double>>> rates_;
  std::optional<Reply> failure_;
  bool always_ = false;
  FakeHttpServer server_;
};

}  // namespace qvtest
