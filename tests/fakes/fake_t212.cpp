#include "fakes/fake_t212.hpp"

#include "app/connectors/base.hpp"
#include "app/connectors/trading212.hpp"

namespace qvtest {

FakeT212::FakeT212(std::string authorization) : authorization_(std::move(authorization)) {
  server_.route("GET", "/api/*", [this](const RecordedRequest& r) { return answer(r); });
  app::connectors::trading212::set_settings({server_.base_url(), server_.base_url()});
}

FakeT212::~FakeT212() { app::connectors::trading212::set_settings({}); }

void FakeT212::script(const std::string& bare_path, Reply reply) {
  std::lock_guard l(mu_);
  scripts_[bare_path].push_back(std::move(reply));
}

std::vector<std::pair<std::string, double>> FakeT212::log() const {
  std::lock_guard l(mu_);
  return log_;
}

Reply FakeT212::answer(const RecordedRequest& r) {
  std::lock_guard l(mu_);
  log_.emplace_back(r.target, app::connectors::monotonic());
  if (auto it = scripts_.find(r.path); it != scripts_.end() && !it->second.empty()) {
    Reply reply = std::move(it->second.front());
    it->second.pop_front();
    return reply;
  }
  if (r.header("Authorization") != authorization_) return Reply::json(R"({"code":"Unauthorized"})", 401);
  namespace t = app::connectors::trading212;
  if (r.path == t::_INFO) return Reply::json(info.dump());
  if (r.path == t::_CASH) return Reply::json(cash.dump());
  if (r.path == t::_PORTFOLIO) return Reply::json(portfolio.dump());
  if (auto it = pages.find(r.target); it != pages.end()) return Reply::json(it->second.dump());
  return Reply::json(R"({"code":"NotFound"})", 404);
}

}  // namespace qvtest
