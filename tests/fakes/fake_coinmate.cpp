#include "fakes/fake_coinmate.hpp"

#include <algorithm>

#include "app/compat/hashing.hpp"
#include "app/compat/text.hpp"
#include "app/connectors/base.hpp"
#include "app/connectors/coinmate.hpp"
#include "fakes/fake_kraken.hpp"

namespace qvtest {
namespace {

Reply failure(const std::string& text) {
  FakeCoinmate::Json body{{"error", true}, {"errorMessage", text}, {"data", nullptr}};
  return Reply::json(body.dump());
}

Reply success(FakeCoinmate::Json data) {
  FakeCoinmate::Json body{{"error", false}, {"errorMessage", nullptr}, {"data", std::move(data)}};
  return Reply::json(body.dump());
}

}  // namespace

FakeCoinmate::FakeCoinmate(std::string client_id, std::string public_key, std::string private_key)
    : client_id_(std::move(client_id)), public_key_(std::move(public_key)), private_key_(std::move(private_key)) {
  server_.route("POST", "/api/*", [this](const RecordedRequest& r) { return answer(r); });
  app::connectors::coinmate::set_settings({server_.base_url() + "/api"});
}

FakeCoinmate::~FakeCoinmate() { app::connectors::coinmate::set_settings({}); }

void FakeCoinmate::script(const std::string& path, Reply reply) {
  std::lock_guard l(mu_);
  scripts_[path].push_back(std::move(reply));
}

std::vector<RecordedRequest> FakeCoinmate::requests_to(const std::string& path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : server_.requests())
    if (r.path == "/api" + path) out.push_back(r);
  return out;
}

std::vector<std::string> FakeCoinmate::refusals() const {
  std::lock_guard l(mu_);
  return refusals_;
}

Reply FakeCoinmate::answer(const RecordedRequest& r) {
  const std::string path = r.path.substr(4);
  std::lock_guard l(mu_);
  if (auto it = scripts_.find(path); it != scripts_.end() && !it->second.empty()) {
    Reply reply = std::move(it->second.front());
    it->second.pop_front();
    return reply;
  }
  std::map<std::string, std::string> p;
  for (auto& [k, v] : FakeKraken::form(r.body)) p[k] = v;
  const std::string expected = app::compat::text::upper(
      app::compat::hashing::hmac_sha256_hex(private_key_, p["nonce"] + client_id_ + public_key_));
  if (p["clientId"] != client_id_ || p["publicKey"] != public_key_ || p["signature"] != expected) {
    refusals_.push_back("signature");
    return failure("Access denied.");
  }
  const long long nonce = std::stoll(p["nonce"]);
  if (nonce <= last_nonce_) {
    refusals_.push_back("nonce");
    return failure("Invalid nonce");
  }
  last_nonce_ = nonce;
  if (path == "/balances") return success(balances);
  const bool trades_list = path == "/tradeHistory";
  if (!trades_list && path != "/transferHistory") return failure("Unknown method");
  const std::vector<Json>& records = trades_list ? trades : transfers;
  const char* field = trades_list ? "createdTimestamp" : "timestamp";
  const long long from = p.count("timestampFrom") ? std::stoll(p["timestampFrom"]) : 0;
  const std::size_t limit = p.count("limit") ? std::stoul(p["limit"]) : 100;
  std::vector<const Json*> window;
  for (const auto& rec : records)
    if (!rec.contains(field) || app::connectors::int_of(&rec.at(field)) >= from) window.push_back(&rec);
  std::stable_sort(window.begin(), window.end(), [&](const Json* a, const Json* b) {
    return app::connectors::int_of(app::connectors::member(*a, field)) <
           app::connectors::int_of(app::connectors::member(*b, field));
  });
  Json data = Json::array();
  for (std::size_t i = 0; i < window.size() && i < limit; ++i) data.push_back(*window[i]);
  return success(std::move(data));
}

}  // namespace qvtest
