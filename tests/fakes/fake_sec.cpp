#include "fakes/fake_sec.hpp"

#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "app/security/urlguard.hpp"

namespace qvtest {

struct FakeSecExempt {
  app::security::urlguard::detail::ScopedExempt exempt{"127.0.0.1"};
};

FakeSec::FakeSec() : exempt_(std::make_unique<FakeSecExempt>()) {
  if (const char* v = std::getenv("QV_SEC_WWW_URL")) had_www_ = true, saved_www_ = v;
  if (const char* v = std::getenv("QV_SEC_DATA_URL")) had_data_ = true, saved_data_ = v;
  ::setenv("QV_SEC_WWW_URL", server_.base_url().c_str(), 1);
  ::setenv("QV_SEC_DATA_URL", server_.base_url().c_str(), 1);
}

FakeSec::~FakeSec() {
  server_.stop();
  if (had_www_) ::setenv("QV_SEC_WWW_URL", saved_www_.c_str(), 1);
  else ::unsetenv("QV_SEC_WWW_URL");
  if (had_data_) ::setenv("QV_SEC_DATA_URL", saved_data_.c_str(), 1);
  else ::unsetenv("QV_SEC_DATA_URL");
}

void FakeSec::tickers(const std::vector<std::pair<std::string, std::int64_t>>& rows) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    doc[std::to_string(i)] = {{"cik_str", rows[i].second}, {"ticker", rows[i].first}, {"title", rows[i].first + " Inc."}};
  }
  tickers_reply(Reply::json(doc.dump()));
}

void FakeSec::tickers_reply(Reply reply) { server_.route("GET", "/files/company_tickers.json", std::move(reply)); }

std::string FakeSec::submissions_path(std::int64_t cik) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "/submissions/CIK%010lld.json", static_cast<long long>(cik));
  return buf;
}

void FakeSec::submissions(std::int64_t cik, const std::string& json_body) {
  submissions_reply(cik, Reply::json(json_body));
}

void FakeSec::submissions_reply(std::int64_t cik, Reply reply) {
  server_.route("GET", submissions_path(cik), std::move(reply));
}

void FakeSec::folder(std::int64_t cik, const std::string& acc,
                     const std::vector<std::pair<std::string, std::string>>& items) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& [name, size] : items) list.push_back({{"last-modified", "2024-05-02 16:05:11"}, {"name", name}, {"type", "text.gif"}, {"size", size}});
  nlohmann::ordered_json doc = {{"directory", {{"item", list}, {"name", "/Archives/edgar/data/" + std::to_string(cik) + "/" + acc}}}};
  server_.route("GET", "/Archives/edgar/data/" + std::to_string(cik) + "/" + acc + "/index.json", Reply::json(doc.dump()));
}

void FakeSec::document(std::int64_t cik, const std::string& acc, const std::string& name, Reply reply) {
  server_.route("GET", "/Archives/edgar/data/" + std::to_string(cik) + "/" + acc + "/" + name, std::move(reply));
}

std::size_t FakeSec::count(const std::string& prefix) const {
  std::size_t n = 0;
  for (const auto& r : server_.requests()) {
    if (r.path.rfind(prefix, 0) == 0) ++n;
  }
  return n;
}

std::string submissions_json(const std::vector<FilingRow>& rows) {
  nlohmann::ordered_json recent = {{"accessionNumber", nlohmann::ordered_json::array()},
                                   {"filingDate", nlohmann::ordered_json::array()},
                                   {"reportDate", nlohmann::ordered_json::array()},
                                   {"form", nlohmann::ordered_json::array()},
                                   {"items", nlohmann::ordered_json::array()},
                                   {"primaryDocument", nlohmann::ordered_json::array()}};
  for (const auto& r : rows) {
    recent["accessionNumber"].push_back(r.accession);
    recent["filingDate"].push_back(r.filingDate);
    recent["reportDate"].push_back(r.reportDate);
    recent["form"].push_back(r.form);
    recent["items"].push_back(r.items);
    recent["primaryDocument"].push_back(r.primaryDocument);
  }
  nlohmann::ordered_json doc = {{"cik", "320193"}, {"name", "Test Co"}, {"filings", {{"recent", recent}, {"files", nlohmann::ordered_json::array()}}}};
  return doc.dump();
}

}  // namespace qvtest
