#include "app/compat/hashing.hpp"

#include <gtest/gtest.h>

namespace ch = app::compat::hashing;

namespace {

TEST(Hashing, KnownDigests) {
  struct Case {
    std::string data;
    const char* sha1;
    const char* sha256;
  };
  const Case cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ch::sha1_hex(c.data), c.sha1);
    EXPECT_EQ(ch::sha256_hex(c.data), c.sha256);
  }
  // The ledger's row key text: its id is the SHA-1 of exactly these bytes.
  EXPECT_EQ(ch::sha1_hex("ibkr|2024-03-01|trade|US0378331005|10.0|17.25|-172.5|USD|-159.01"),
            ch::to_hex(std::string(reinterpret_cast<const char*>(
                                       ch::sha1("ibkr|2024-03-01|trade|US0378331005|10.0|17.25|-172.5|USD|-159.01").data()),
                                   20)));
}

TEST(Hashing, HmacSha256Rfc4231) {
  struct Case {
    std::string key, data;
    const char* mac;
  };
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) EXPECT_EQ(ch::hmac_sha256_hex(c.key, c.data), c.mac);
}

TEST(Hashing, IncrementalEqualsOneShot) {
  ch::Sha256 h;
  h.update("ab");
  h.update("");
  h.update("c");
  EXPECT_EQ(h.finish_hex(), ch::sha256_hex("abc"));
}

}  // namespace
