#include "fakes/fake_frankfurter.hpp"

#include <nlohmann/json.hpp>

namespace qvtest {

FakeFrankfurter::FakeFrankfurter() {
  server_.route("GET", "/v1/*", [this](const RecordedRequest& r) { return answer(r); });
}

std::string FakeFrankfurter::base_url() const { return server_.url("/v1"); }

void FakeFrankfurter::set_rates(const std::string& code, std::vector<std::pair<app::series::Day, double>> rates) {
  std::lock_guard l(lock_);
  rates_[code] = std::move(rates);
}

void FakeFrankfurter::fail(Reply reply, bool always) {
  std::lock_guard l(lock_);
  failure_ = std::move(reply);
  always_ = always;
}

void FakeFrankfurter::clear_failures() {
  std::lock_guard l(lock_);
  failure_.reset();
}

Reply FakeFrankfurter::answer(const RecordedRequest& r) {
  std::lock_guard l(lock_);
  if (failure_) {
    Reply f = *failure_;
    if (!always_) failure_.reset();
    return f;
  }
  // "/v1/2024-03-01.."
  const std::string tail = r.path.substr(4);
  if (tail.size() != 12 || tail.substr(10) != "..") return Reply::json(R"({"message": "not found"})", 404);
  const auto start = app::series::parse_day(tail.substr(0, 10));
  if (!start) return Reply::json(R"({"message": "not found"})", 404);
  std::string code;
  if (r.query.rfind("symbols=", 0) == 0) code = r.query.substr(8);
  nlohmann::ordered_json rates = nlohmann::ordered_json::object();
  std::string last = tail.substr(0, 10);
  if (auto it = rates_.find(code); it != rates_.end())
    for (const auto& [day, v] : it->second)
      if (day >= *start) {
        rates[app::series::format_day(day)] = {{code, v}};
        last = app::series::format_day(day);
      }
  nlohmann::ordered_json body{{"amount", 1.0},
                              {"base", "EUR"},
                              {"start_date", tail.substr(0, 10)},
                              {"end_date", last},
                              {"rates", rates}};
  return Reply::json(body.dump());
}

}  // namespace qvtest
