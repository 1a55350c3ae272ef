#include "fakes/fake_coinbase.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "app/compat/json.hpp"
#include "app/compat/numbers.hpp"
#include "app/connectors/base.hpp"
#include "app/connectors/coinbase.hpp"
#include "app/security/keycrypt.hpp"
#include "fakes/fake_binance.hpp"

namespace qvtest {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

std::string pem_of(EVP_PKEY* k, bool priv) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (priv) PEM_write_bio_PrivateKey(bio, k, nullptr, nullptr, 0, nullptr, nullptr);
  else PEM_write_bio_PUBKEY(bio, k);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::optional<std::string> unb64url(std::string s) {
  while (s.size() % 4) s.push_back('=');
  return app::keycrypt::b64url_decode(s);
}

std::vector<std::string> keys_of(const FakeCoinbase::Json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

}  // namespace

struct FakeCoinbase::Key {
  Pkey key;
};

FakeCoinbase::FakeCoinbase(std::string key_name, const std::string& public_key_pem)
    : key_name_(std::move(key_name)), key_(std::make_shared<Key>()) {
  BIO* bio = BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size()));
  key_->key.reset(PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  server_.route("*", "/*", [this](const RecordedRequest& r) { return answer(r); });
  app::connectors::coinbase::set_settings({server_.base_url()});
}

FakeCoinbase::~FakeCoinbase() { app::connectors::coinbase::set_settings({}); }

void FakeCoinbase::script(const std::string& path, Reply reply) {
  std::lock_guard l(mu_);
  scripts_[path].push_back(std::move(reply));
}

std::vector<RecordedRequest> FakeCoinbase::requests_to(const std::string& path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : server_.requests())
    if (r.path == path) out.push_back(r);
  return out;
}

std::vector<std::string> FakeCoinbase::token_errors() const {
  std::lock_guard l(mu_);
  return token_errors_;
}
FakeCoinbase::Json FakeCoinbase::last_header() const {
  std::lock_guard l(mu_);
  return last_header_;
}
FakeCoinbase::Json FakeCoinbase::last_claims() const {
  std::lock_guard l(mu_);
  return last_claims_;
}

std::string FakeCoinbase::check_token(const RecordedRequest& r) {
  const std::string auth = r.header("Authorization").value_or("");
  if (!auth.starts_with("Bearer ")) return "no bearer token";
  const std::string token = auth.substr(7);
  const auto d1 = token.find('.'), d2 = token.rfind('.');
  if (d1 == std::string::npos || d1 == d2) return "not three parts";
  const auto h = unb64url(token.substr(0, d1)), c = unb64url(token.substr(d1 + 1, d2 - d1 - 1)),
             s = unb64url(token.substr(d2 + 1));
  if (!h || !c || !s) return "bad base64url";
  Json header, claims;
  try {
    header = app::compat::json::loads(*h);
    claims = app::compat::json::loads(*c);
  } catch (const std::exception&) {
    return "not JSON";
  }
  if (keys_of(header) != std::vector<std::string>{"alg", "kid", "typ", "nonce"}) return "header members";
  if (keys_of(claims) != std::vector<std::string>{"sub", "iss", "nbf", "exp", "uri"}) return "claim members";
  const bool ec = EVP_PKEY_get_base_id(key_->key.get()) == EVP_PKEY_EC;
  if (header["alg"] != (ec ? "ES256" : "EdDSA")) return "alg";
  if (header["kid"] != key_name_ || claims["sub"] != key_name_) return "key name";
  if (header["typ"] != "JWT") return "typ";
  const std::string nonce = header["nonce"].get<std::string>();
  if (nonce.size() != 32 || nonce.find_first_not_of("0123456789abcdef") != std::string::npos) return "nonce";
  if (claims["iss"] != "cdp") return "iss";
  if (!claims["nbf"].is_number_integer() || !claims["exp"].is_number_integer()) return "times";
  const auto nbf = claims["nbf"].get<std::int64_t>(), exp = claims["exp"].get<std::int64_t>();
  const double now = app::connectors::now();
  if (exp - nbf != 120 || now < static_cast<double>(nbf) - 1 || now > static_cast<double>(exp)) return "lifetime";
  if (claims["uri"] != "GET api.coinbase.com" + r.path) return "uri";

  const std::string input = token.substr(0, d2);
  std::string sig = *s;
  const EVP_MD* md = nullptr;
  if (ec) {
    if (sig.size() != 64) return "signature width";
    ECDSA_SIG* es = ECDSA_SIG_new();
    ECDSA_SIG_set0(es, BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()), 32, nullptr),
                   BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()) + 32, 32, nullptr));
    unsigned char* der = nullptr;
    const int n = i2d_ECDSA_SIG(es, &der);
    sig.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
    OPENSSL_free(der);
    ECDSA_SIG_free(es);
    md = EVP_sha256();
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key_->key.get()) == 1 &&
                  EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                                   reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return "signature";
  last_header_ = header;
  last_claims_ = claims;
  return {};
}

Reply FakeCoinbase::answer(const RecordedRequest& r) {
  std::lock_guard l(mu_);
  if (auto it = scripts_.find(r.path); it != scripts_.end() && !it->second.empty()) {
    Reply reply = std::move(it->second.front());
    it->second.pop_front();
    return reply;
  }
  if (const std::string why = check_token(r); !why.empty()) {
    token_errors_.push_back(why);
    return Reply::json(R"({"error": "unauthorized", "message": "Unauthorized"})", 401);
  }
  const auto q = FakeBinance::parse_query(r.query);
  auto param = [&](const std::string& name) -> std::string {
    for (const auto& [k, v] : q)
      if (k == name) return v;
    return {};
  };
  const std::size_t start = param("cursor").empty() ? 0 : std::stoul(param("cursor"));
  const std::size_t limit = param("limit").empty() ? 49 : std::stoul(param("limit"));
  if (r.path == app::connectors::coinbase::_ACCOUNTS) {
    Json page = Json::array();
    for (std::size_t i = start; i < accounts.size() && page.size() < limit; ++i) page.push_back(accounts[i]);
    const std::size_t next = start + page.size();
    const bool more = next < accounts.size();
    return Reply::json(Json{{"accounts", page}, {"has_next", more}, {"cursor", more ? std::to_string(next) : ""},
                            {"size", page.size()}}.dump());
  }
  if (r.path == app::connectors::coinbase::_FILLS) {
    const std::string since = param("start_sequence_timestamp");
    const Json since_text(since);
    const auto from = since.empty() ? std::nullopt : app::connectors::coinbase::_ts(&since_text);
    if (generate_fill_text) {
      std::string body = R"({"fills": [)";
      std::size_t i = start;
      for (; i < generated_fills && i < start + limit; ++i) {
        if (i > start) body += ", ";
        body += generate_fill_text(i);
      }
      body += R"(], "cursor": ")" + (i < generated_fills ? std::to_string(i) : std::string()) + "\"}";
      return Reply::json(std::move(body));
    }
    Json page = Json::array();
    const std::size_t count = generate_fill ? generated_fills : fills.size();
    std::size_t i = start;
    for (; i < count && page.size() < limit; ++i) {
      Json f = generate_fill ? generate_fill(i) : fills[i];
      if (from) {
        const auto ts = app::connectors::coinbase::_ts(app::connectors::member(f, "trade_time"));
        if (ts && *ts < *from) continue;
      }
      page.push_back(std::move(f));
    }
    return Reply::json(Json{{"fills", page}, {"cursor", i < count ? std::to_string(i) : ""}}.dump());
  }
  return Reply::json(R"({"error": "NOT_FOUND", "message": "Not found"})", 404);
}

TestKeyPair make_ec_key() {
  Pkey k(EVP_EC_gen("P-256"));
  return {pem_of(k.get(), true), pem_of(k.get(), false)};
}

TestKeyPair make_ed25519_key() {
  EVP_PKEY* raw = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY_keygen_init(ctx);
  EVP_PKEY_keygen(ctx, &raw);
  EVP_PKEY_CTX_free(ctx);
  Pkey k(raw);
  return {pem_of(k.get(), true), pem_of(k.get(), false)};
}

std::string ed25519_public_pem(const std::string& seed) {
  Pkey k(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()),
                                      32));
  return pem_of(k.get(), false);
}

}  // namespace qvtest
