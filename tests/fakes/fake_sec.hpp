#pragma once
// A local stand-in for SEC EDGAR on FakeHttpServer, both hosts on one server: the company-ticker
// file (/files/company_tickers.json), submissions per 10-digit CIK (/submissions/CIK##########.json),
// filing folders with their index.json and documents (/Archives/edgar/data/<cik>/<acc>/...). While
// it lives, QV_SEC_WWW_URL and QV_SEC_DATA_URL point at it and the URL guard lets 127.0.0.1 through.
// Any route can be replaced to answer 404, 429, 500, slowly, not at all or with a body that is no
// JSON; every request is recorded.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fakes/fake_http_server.hpp"

namespace qvtest {

class FakeSec {
 public:
  FakeSec();
  ~FakeSec();
  FakeSec(const FakeSec&) = delete;
  FakeSec& operator=(const FakeSec&) = delete;

  FakeHttpServer& server() { return server_; }
  std::string base() const { return server_.base_url(); }

  // The ticker file from (ticker, cik) pairs, as the SEC writes it ({"0": {"cik_str", "ticker", "title"}, ...}).
  void tickers(const std::vector<std::pair<std::string, std::int64_t>>& rows);
  void tickers_reply(Reply reply);
  void submissions(std::int64_t cik, const std::string& json_body);
  void submissions_reply(std::int64_t cik, Reply reply);
  // A filing folder's index.json listing (name, size) entries; `acc` without dashes.
  void folder(std::int64_t cik, const std::string& acc, const std::vector<std::pair<std::string, std::string>>& items);
  void document(std::int64_t cik, const std::string& acc, const std::string& name, Reply reply);

  static std::string submissions_path(std::int64_t cik);
  std::size_t count(const std::string& path_prefix) const;  // recorded requests whose path starts so

 private:
  FakeHttpServer server_;
  std::string saved_www_, saved_data_;
  bool had_www_ = false, had_data_ = false;
  std::unique_ptr<struct FakeSecExempt> exempt_;
};

// A submissions document whose recent block holds these rows (form, filingDate, accession,
// primaryDocument, items, reportDate).
struct FilingRow {
  std::string form;
  std::string filingDate;
  std::string accession;
  std::string primaryDocument;
  std::string items;
  std::string reportDate;
};
std::string submissions_json(const std::vector<FilingRow>& rows);

}  // namespace qvtest
