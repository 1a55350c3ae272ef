#pragma once
// A local stand-in for the Trading 212 public API on 127.0.0.1. Every request must carry the
// expected Authorization (else 401). It serves the account information, cash and portfolio, and
// the history lists page by page: `pages[path]` maps a page target (path and query as sent) to its
// body, whose nextPagePath the test writes. Answers can be scripted ahead per bare path (429 with
// Retry-After or x-ratelimit-reset, 500, HTML). Every request is recorded with the connectors'
// monotonic time, so pacing shows on the injected clock. While it lives, both hosts point at it.
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_http_server.hpp"

namespace qvtest {

class FakeT212 {
 public:
  using Json = nlohmann::ordered_json;
  explicit FakeT212(std::string authorization);
  ~FakeT212();

  std::string base_url() const { return server_.base_url(); }

  Json info = Json{{"currencyCode", "eur"}, {"id", 1}};
  Json cash = Json{{"free", 100.5}};
  Json portfolio = Json::array();
  std::map<std::string, Json> pages;  // page target -> body; a target not listed answers 404

  void script(const std::string& bare_path, Reply reply);
  // (target, monotonic time) of every request, in order.
  std::vector<std::pair<std::string, double>> log() const;
  std::vector<RecordedRequest> requests() const { return server_.requests(); }

 private:
  Reply answer(const RecordedRequest& r);

  std::string authorization_;
  mutable std::mutex mu_;
  std::map<std::string, std::deque<Reply>> scripts_;
  std::vector<std::pair<std::string, double>> log_;
  FakeHttpServer server_;
};

}  // namespace qvtest
