#include "fakes/fake_kraken.hpp"

#include "app/compat/hashing.hpp"
#include "app/connectors/base.hpp"
#include "app/connectors/kraken.hpp"
#include "app/net/url.hpp"
#include "app/security/keycrypt.hpp"

namespace qvtest {
namespace {

const std::string PREFIX = "/0/private/";

Reply kraken_error(const std::string& text) {
  return Reply::json(R"({"error":[")" + text + R"("]})");
}

// Kraken's own reading of a key: standard Base64, strict.
std::string decoded(std::string b64) {
  for (char& c : b64) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return app::keycrypt::b64url_decode(b64).value_or("");
}

std::string expected_sign(const std::string& key, const std::string& path, const std::string& nonce,
                          const std::string& body) {
  const auto digest = app::compat::hashing::sha256(nonce + body);
  std::string message = path;
  message.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  const auto mac = app::compat::hashing::hmac_sha512(key, message);
  return app::connectors::b64_standard(std::string_view(reinterpret_cast<const char*>(mac.data()), 64));
}

}  // namespace

FakeKraken::FakeKraken(std::string api_key, std::string private_key_b64)
    : api_key_(std::move(api_key)), private_key_(decoded(std::move(private_key_b64))) {
  server_.route("POST", PREFIX + "*", [this](const RecordedRequest& r) { return answer(r); });
  app::connectors::kraken::set_settings({server_.base_url()});
}

FakeKraken::~FakeKraken() { app::connectors::kraken::set_settings({}); }

void FakeKraken::script(const std::string& method, Reply reply) {
  std::lock_guard l(mu_);
  scripts_[method].push_back(std::move(reply));
}

std::vector<RecordedRequest> FakeKraken::requests_to(const std::string& method) const {
  std::vector<RecordedRequest> out;
  for (auto& r : server_.requests())
    if (r.path == PREFIX + method) out.push_back(r);
  return out;
}

std::vector<std::string> FakeKraken::refusals() const {
  std::lock_guard l(mu_);
  return refusals_;
}

std::vector<std::pair<std::string, std::string>> FakeKraken::form(const std::string& body) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t at = 0;
  while (at <= body.size() && !body.empty()) {
    const auto amp = body.find('&', at);
    const std::string pair = body.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
    const auto eq = pair.find('=');
    std::string k = pair.substr(0, eq), v = eq == std::string::npos ? "" : pair.substr(eq + 1);
    for (std::string* s : {&k, &v})
      for (char& c : *s)
        if (c == '+') c = ' ';
    out.emplace_back(app::net::percent_decode(k), app::net::percent_decode(v));
    if (amp == std::string::npos) break;
    at = amp + 1;
  }
  return out;
}

Reply FakeKraken::answer(const RecordedRequest& r) {
  const std::string method = r.path.substr(PREFIX.size());
  std::lock_guard l(mu_);
  if (auto it = scripts_.find(method); it != scripts_.end() && !it->second.empty()) {
    Reply reply = std::move(it->second.front());
    it->second.pop_front();
    return reply;
  }
  if (r.header("Content-Type") != "application/x-www-form-urlencoded") return kraken_error("EGeneral:Invalid arguments");
  if (r.header("API-Key") != api_key_) {
    refusals_.push_back("key");
    return kraken_error("EAPI:Invalid key");
  }
  const auto params = form(r.body);
  std::string nonce;
  for (const auto& [k, v] : params)
    if (k == "nonce") nonce = v;
  if (r.header("API-Sign") != expected_sign(private_key_, r.path, nonce, r.body)) {
    refusals_.push_back("signature");
    return kraken_error("EAPI:Invalid signature");
  }
  const unsigned long long n = nonce.empty() ? 0 : std::stoull(nonce);
  if (n < last_nonce_) {
    refusals_.push_back("nonce");
    return kraken_error("EAPI:Invalid nonce");
  }
  last_nonce_ = n;
  Json result = Json::object();
  if (method == "Balance") {
    result = balance;
  } else if (method == "Ledgers") {
    std::size_t ofs = 0;
    double start = 0.0;
    for (const auto& [k, v] : params) {
      if (k == "ofs") ofs = std::stoul(v);
      if (k == "start") start = std::stod(v);
    }
    std::vector<const std::pair<std::string, Json>*> window;
    for (const auto& e : ledger)
      if (start == 0.0 || app::connectors::float_of(&e.second.at("time")) > start) window.push_back(&e);
    Json page = Json::object();
    for (std::size_t i = ofs; i < window.size() && i < ofs + page_size; ++i) page[window[i]->first] = window[i]->second;
    result["ledger"] = page;
    result["count"] = window.size();
  } else {
    return kraken_error("EGeneral:Unknown method");
  }
  Json body = Json::object();
  body["error"] = Json::array();
  body["result"] = result;
  return Reply::json(body.dump());
}

}  // namespace qvtest
