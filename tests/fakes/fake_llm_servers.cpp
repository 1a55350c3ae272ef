#include "fakes/fake_llm_servers.hpp"

#include "app/compat/json.hpp"
#include "app/net/url.hpp"

namespace qvtest {

FakeLlmServer::FakeLlmServer() = default;

void FakeLlmServer::fail_with(int status, std::string body) {
  std::lock_guard lk(mu_);
  failure_ = Reply::json(std::move(body), status);
}

void FakeLlmServer::close_connections() {
  std::lock_guard lk(mu_);
  failure_ = Reply::close();
}

void FakeLlmServer::slow(std::chrono::milliseconds delay) {
  std::lock_guard lk(mu_);
  delay_ = delay;
}

void FakeLlmServer::heal() {
  std::lock_guard lk(mu_);
  failure_.reset();
  delay_ = std::chrono::milliseconds(0);
}

std::size_t FakeLlmServer::count(const std::string& path) const {
  std::size_t n = 0;
  for (const auto& r : server_.requests()) n += r.path == path;
  return n;
}

Reply FakeLlmServer::answer(Reply normal) const {
  // Called with mu_ held by the route handlers.
  Reply r = failure_ ? *failure_ : std::move(normal);
  r.delay = delay_;
  return r;
}

Reply FakeLlmServer::json(const LlmJson& body, int status) { return Reply::json(app::compat::json::dumps(body), status); }

FakeOllama::FakeOllama() {
  server_.route("GET", "/api/tags", [this](const RecordedRequest&) {
    std::lock_guard lk(mu_);
    return answer(json(tags_));
  });
  server_.route("POST", "/api/show", [this](const RecordedRequest& req) {
    std::lock_guard lk(mu_);
    std::string model;
    try {
      model = app::compat::json::loads(req.body).value("model", "");
    } catch (const std::exception&) {
      return answer(json({{"error", "bad request"}}, 400));
    }
    auto it = shows_.find(model);
    if (it == shows_.end()) return answer(json({{"error", "model '" + model + "' not found"}}, 404));
    return answer(json(it->second));
  });
}

void FakeOllama::set_models(std::vector<std::string> names) {
  std::lock_guard lk(mu_);
  LlmJson models = LlmJson::array();
  for (auto& n : names) models.push_back({{"name", n}, {"model", n}, {"size", 5200000000}});
  tags_ = {{"models", models}};
}

void FakeOllama::set_tags_reply(LlmJson reply) {
  std::lock_guard lk(mu_);
  tags_ = std::move(reply);
}

void FakeOllama::set_show(const std::string& model, LlmJson description) {
  std::lock_guard lk(mu_);
  shows_[model] = std::move(description);
}

FakeLmStudio::FakeLmStudio() {
  server_.route("GET", "/api/v0/models", [this](const RecordedRequest&) {
    std::lock_guard lk(mu_);
    if (!v0_) return answer(json({{"error", "Unexpected endpoint or method."}}, 404));
    return answer(json({{"object", "list"}, {"data", *v0_}}));
  });
  server_.route("GET", "/v1/models", [this](const RecordedRequest&) {
    std::lock_guard lk(mu_);
    return answer(json({{"object", "list"}, {"data", v1_}}));
  });
}

void FakeLmStudio::set_v0_models(LlmJson data) {
  std::lock_guard lk(mu_);
  v0_ = std::move(data);
}

void FakeLmStudio::drop_v0() {
  std::lock_guard lk(mu_);
  v0_.reset();
}

void FakeLmStudio::set_v1_models(std::vector<std::string> ids) {
  std::lock_guard lk(mu_);
  v1_ = LlmJson::array();
  for (auto& id : ids) v1_.push_back({{"id", id}, {"object", "model"}, {"owned_by", "organization_owner"}});
}

FakeOpenRouter::FakeOpenRouter() {
  server_.route("GET", "/api/v1/models", [this](const RecordedRequest&) {
    std::lock_guard lk(mu_);
    return answer(json({{"data", data_}}));
  });
}

void FakeOpenRouter::set_models(LlmJson data) {
  std::lock_guard lk(mu_);
  data_ = std::move(data);
}

FakeOpenAI::FakeOpenAI() {
  server_.route("GET", "/v1/models/*", [this](const RecordedRequest& req) {
    std::lock_guard lk(mu_);
    const std::string rest = req.path.substr(std::string("/v1/models/").size());
    if (req.header("Authorization").value_or("").rfind("Bearer ", 0) != 0)
      return answer(json({{"error", {{"message", "You didn't provide an API key."}, {"type", "invalid_request_error"}}}}, 401));
    auto it = models_.find(app::net::percent_decode(rest));
    if (rest.find('/') != std::string::npos || it == models_.end())
      return answer(json({{"error", {{"message", "The model does not exist"}, {"code", "model_not_found"}}}}, 404));
    return answer(json(it->second));
  });
}

void FakeOpenAI::set_model(const std::string& id, LlmJson description) {
  std::lock_guard lk(mu_);
  models_[id] = std::move(description);
}

FakeAnthropic::FakeAnthropic() = default;

}  // namespace qvtest
