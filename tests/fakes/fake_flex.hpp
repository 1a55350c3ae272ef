#pragma once
// A local stand-in for the IBKR Flex Web Service on 127.0.0.1. SendRequest checks the token and
// answers a Success envelope with a reference code and a Url (its own GetStatement unless the test
// names another); GetStatement checks reference code and token, answers `generating` times the
// 1019 "statement generation in progress" envelope and then `statement`. Answers can be scripted
// ahead per endpoint (an HTML 503, an error envelope). While it lives, QV_FLEX_BASE_URL's setting
// points at it.
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/fake_http_server.hpp"

namespace qvtest {

class FakeFlex {
 public:
  static constexpr const char* REFERENCE = "8312964427";

  explicit FakeFlex(std::string token);
  ~FakeFlex();

  std::string base_url() const { return server_.base_url(); }

  std::string statement;       // the FlexQueryResponse document
  int generating = 0;          // 1019 envelopes before the statement
  std::string url;             // the Url of the SendRequest answer; empty: its own GetStatement

  // "SendRequest" or "GetStatement": the next answers of that endpoint, before the usual ones.
  void script(const std::string& endpoint, Reply reply);
  std::vector<RecordedRequest> requests() const { return server_.requests(); }

  // An error envelope of the service.
  static std::string envelope(const std::string& code, const std::string& message);
  // The query parameters of a request, decoded only as far as the tests need (no percent-encoding).
  static std::map<std::string, std::string> params(const RecordedRequest& r);

 private:
  Reply answer(const std::string& endpoint, const RecordedRequest& r);

  std::string token_;
  mutable std::mutex mu_;
  std::map<std::string, std::deque<Reply>> scripts_;
  FakeHttpServer server_;
};

}  // namespace qvtest
