#include <gtest/gtest.h>

#include <cstdlib>

#include "app/security/iphash.hpp"
#include "app/security/keycrypt.hpp"
#include "support/test_support.hpp"

namespace {

namespace ih = app::iphash;

class IphashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("MARKET_CACHE_DIR", dir_.path().c_str(), 1);
    ::setenv("APP_SECRET", "pseudonym secret", 1);
    app::keycrypt::detail::reset();
  }
  void TearDown() override {
    ::unsetenv("MARKET_CACHE_DIR");
    ::unsetenv("APP_SECRET");
    app::keycrypt::detail::reset();
  }
  qvtest::TempDir dir_;
};

TEST_F(IphashTest, CanonicalForms) {
  struct Case {
    const char* raw;
    const char* canonical;
  };
  for (const auto& c : std::vector<Case>{{" 192.0.2.1 ", "192.0.2.1"},
                                         {"::ffff:192.0.2.1", "192.0.2.1"},
                                         {"2001:DB8::1", "2001:db8::1"},
                                         {"2001:db8:0:0:0:0:0:1", "2001:db8::1"},
                                         {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
                                         {"::1.2.3.4", "::102:304"},
                                         {"fe80::0001%eth0", "fe80::1%eth0"},
                                         {"2001:db8::/64", "2001:db8::/64"},
                                         {"01.2.3.4", "01.2.3.4"},
                                         {"", ""}})
    EXPECT_EQ(ih::canonical(c.raw), c.canonical) << c.raw;
}

TEST_F(IphashTest, PseudonymsAreKeyedAndStable) {
  auto p = ih::hash_ip("192.0.2.1");
  EXPECT_EQ(p.size(), 35u);
  EXPECT_EQ(p.rfind("h1:", 0), 0u);
  EXPECT_EQ(ih::hash_ip("  192.0.2.1\t"), p);
  EXPECT_EQ(ih::hash_ip("::ffff:192.0.2.1"), p);
  EXPECT_EQ(ih::hash_ip("2001:DB8::1"), ih::hash_ip("2001:db8:0:0:0:0:0:1"));
  EXPECT_EQ(ih::hash_ip(p), p);
  EXPECT_NE(ih::hash_install(p), p);
  EXPECT_EQ(ih::hash_ip("").size(), 35u);
  EXPECT_EQ(ih::hash_install(" ABC-Def "), ih::hash_install("abc-def"));
  EXPECT_EQ(ih::hash_install("\u00c9T\u00c9"), ih::hash_install("\u00e9t\u00e9"));
  EXPECT_NE(ih::hash_install("abc"), ih::hash_ip("abc"));
  EXPECT_TRUE(ih::is_hash(std::string("h1:anything")));
  EXPECT_FALSE(ih::is_hash(std::string("")));
  EXPECT_FALSE(ih::is_hash(std::nullopt));

  ::setenv("APP_SECRET", "another secret", 1);
  EXPECT_NE(ih::hash_ip("192.0.2.1"), p) << "new material, new pseudonyms";
}

}  // namespace
