#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <sys/stat.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "app/security/desktop_security.hpp"
#include "startup/env_guard.hpp"
#include "support/test_support.hpp"

namespace {

namespace ds = app::desktop_security;
using Json = nlohmann::ordered_json;

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

Key new_key(const char* type) { return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, type), EVP_PKEY_free); }
Key new_rsa() { return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)), EVP_PKEY_free); }

std::string private_pem(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

bool verifies(EVP_PKEY* key, const std::string& message, const std::string& b64) {
  std::string sig(b64.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(sig.data()), reinterpret_cast<const unsigned char*>(b64.data()),
                          static_cast<int>(b64.size()));
  if (n < 0) return false;
  std::size_t len = static_cast<std::size_t>(n);
  for (auto it = b64.rbegin(); it != b64.rend() && *it == '='; ++it) --len;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key);
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), len,
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

class InstanceProofTest : public ::testing::Test {
 protected:
  startuptest::EnvGuard env{{"QV_DESKTOP_CONTROL_FD", "QV_DEV_CREDENTIAL_FILE"}};
  qvtest::TempDir dir;
  Key key = new_key("ED25519");

  void SetUp() override {
    ::unsetenv("QV_DESKTOP_CONTROL_FD");
    ds::detail::reset();
    ds::set_identity_lookup([] { return Json{{"user_id", 42}, {"grant_id", "g"}, {"client_id", "c"}}; });
  }
  void TearDown() override {
    ds::detail::reset();
    ds::set_identity_lookup(nullptr);
  }
  void record(Json r) {
    auto p = dir.path() / "cred.json";
    qvtest::write_file(p, r.dump());
    ::chmod(p.c_str(), 0600);
    ::setenv("QV_DEV_CREDENTIAL_FILE", p.c_str(), 1);
    ds::detail::reset();
  }
  int status_of(const std::string& challenge) {
    try {
      ds::instance_proof(challenge);
      return 200;
    } catch (const app::web::HttpError& e) {
      if (e.status == 400) {
        EXPECT_EQ(e.detail, ds::CHALLENGE_DETAIL);
      }
      return e.status;
    } catch (const std::exception&) {
      return 500;
    }
  }
};

TEST_F(InstanceProofTest, SignsNonceChallengeAndAccountWithTheRecordKey) {
  record({{"secret", std::string(40, 's')}, {"privateKey", private_pem(key.get())}, {"nonce", "n-1"}});
  for (std::size_t len : {16u, 200u}) {
    const std::string challenge(len, 'c');
    Json proof = ds::instance_proof(challenge);
    ASSERT_EQ(proof.size(), 3u);
    EXPECT_EQ(proof.begin().key(), "nonce");
    EXPECT_EQ(proof["nonce"], "n-1");
    EXPECT_EQ(proof["accountId"], 42);
    EXPECT_TRUE(verifies(key.get(), "n-1:" + challenge + ":42", proof["signature"].get<std::string>()));
    EXPECT_FALSE(verifies(key.get(), "n-1:" + challenge + ":43", proof["signature"].get<std::string>()));
  }
  EXPECT_EQ(status_of(std::string(15, 'c')), 400);
  EXPECT_EQ(status_of(std::string(201, 'c')), 400);
  EXPECT_EQ(status_of(std::string(16, 'c') + "\xc3\xa9"), 200) << "characters, not bytes";

  Key ed448 = new_key("ED448");
  record({{"privateKey", private_pem(ed448.get())}, {"nonce", "n-2"}});
  EXPECT_TRUE(verifies(ed448.get(), "n-2:" + std::string(20, 'c') + ":42",
                       ds::instance_proof(std::string(20, 'c'))["signature"].get<std::string>()));
}

TEST_F(InstanceProofTest, RefusalsAndFailures) {
  const std::string challenge(32, 'c');
  const std::string pem = private_pem(key.get());
  Key rsa = new_rsa();
  struct Case {
    Json record;
    int status;
  };
  const Case cases[] = {
      {{{"nonce", "n"}}, 400},
      {{{"privateKey", ""}, {"nonce", "n"}}, 400},
      {{{"privateKey", pem}}, 500},
      {{{"privateKey", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"}, {"nonce", "n"}}, 500},
      {{{"privateKey", private_pem(rsa.get())}, {"nonce", "n"}}, 500},
  };
  for (const auto& c : cases) {
    record(c.record);
    EXPECT_EQ(status_of(challenge), c.status) << c.record.dump().substr(0, 40);
  }
  // The identity lookup's own errors pass unchanged.
  record({{"privateKey", pem}, {"nonce", "n"}});
  ds::set_identity_lookup([]() -> Json { throw app::web::HttpError(503, "Cloud unreachable."); });
  EXPECT_EQ(status_of(challenge), 503);
  ds::set_identity_lookup(nullptr);
  EXPECT_EQ(status_of(challenge), 401);
}

}  // namespace
