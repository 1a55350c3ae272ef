#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "app/db/db.hpp"
#include "app/security/keycrypt.hpp"
#include "app/core/logging.hpp"
#include "support/test_support.hpp"

namespace {

namespace kc = app::keycrypt;
namespace fs = std::filesystem;

constexpr const char* kVectorKey = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
constexpr const char* kVectorToken =
    "gAAAAAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ_eEwCGM4BLLF_5CV9dOPmrhuVUPgJobwOz7JcbmrR64jVmpU4IwqDA==";
constexpr std::int64_t kVectorTime = 499162800;

std::string vector_iv() {
  std::string iv;
  for (int i = 0; i < 16; ++i) iv += static_cast<char>(i);
  return iv;
}

TEST(FernetTest, PublishedVectorAndForeignTokens) {
  kc::Fernet f(kVectorKey);
  EXPECT_EQ(f.encrypt_at("hello", kVectorTime, vector_iv()), kVectorToken);
  EXPECT_EQ(f.decrypt(kVectorToken, 60, kVectorTime + 1), "hello");
  EXPECT_EQ(f.decrypt(kVectorToken), "hello");
  EXPECT_EQ(f.decrypt(kVectorToken, 60, kVectorTime + 61), std::nullopt) << "expired";
  EXPECT_EQ(f.decrypt(kVectorToken, 60, kVectorTime - 61), std::nullopt) << "from the future";

  kc::Fernet other(kc::detail::derived_key("another installation"));
  std::string tampered = kVectorToken;
  tampered[20] = tampered[20] == 'A' ? 'B' : 'A';
  for (const std::string& bad : {std::string(kVectorToken), tampered, std::string(""), std::string("not a token"),
                                 std::string(kVectorToken).substr(0, 40)})
    EXPECT_EQ(other.decrypt(bad), std::nullopt) << bad;
  EXPECT_EQ(f.decrypt(tampered), std::nullopt);
  EXPECT_THROW(kc::Fernet("c2hvcnQ="), kc::InvalidKey);

  // Rotation keeps the creation time and moves the token to the primary key.
  kc::MultiFernet multi({other, f});
  auto rotated = multi.rotate(kVectorToken);
  ASSERT_TRUE(rotated);
  auto parts = other.decrypt_parts(*rotated);
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->first, kVectorTime);
  EXPECT_EQ(parts->second, "hello");
}

class KeycryptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("MARKET_CACHE_DIR", dir_.path().c_str(), 1);
    ::unsetenv("APP_SECRET");
    kc::detail::reset();
  }
  void TearDown() override {
    ::unsetenv("MARKET_CACHE_DIR");
    ::unsetenv("APP_SECRET");
    kc::detail::reset();
  }
  fs::path keyfile() const { return dir_.path() / "app_secret.key"; }
  // Contents of the damaged key files moved aside.
  std::multiset<std::string> set_aside() const {
    std::multiset<std::string> out;
    for (auto& e : fs::directory_iterator(dir_.path()))
      if (e.path().filename().string().starts_with("app_secret.key.invalid-")) out.insert(qvtest::read_file(e.path()));
    return out;
  }
  void restart() { kc::detail::reset(); }
  // Six processes ask for the key file at once; all must end with the one key it holds.
  void race_for_the_key_file();
  qvtest::TempDir dir_;
};

TEST_F(KeycryptTest, KeyFileIsCreatedOnceAndUsed) {
  EXPECT_EQ(kc::decrypt(""), std::nullopt);
  ASSERT_TRUE(fs::exists(keyfile()));
  EXPECT_EQ(fs::file_size(keyfile()), 44u);
  struct stat st {};
  ASSERT_EQ(::stat(keyfile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  auto a = kc::encrypt("sk-secret");
  auto b = kc::encrypt("sk-secret");
  EXPECT_NE(a, b);
  EXPECT_EQ(kc::decrypt(a), "sk-secret");
  EXPECT_EQ(kc::secret_material(), qvtest::read_file(keyfile()));
  EXPECT_EQ(kc::decrypt_with_ttl(a, 60), "sk-secret");
  kc::Fernet file_key(qvtest::read_file(keyfile()));
  auto old = file_key.encrypt_at("old", std::time(nullptr) - 100, vector_iv());
  EXPECT_EQ(kc::decrypt_with_ttl(old, 50), std::nullopt);
  EXPECT_EQ(kc::decrypt_with_ttl(old, 1000), "old");
  EXPECT_EQ(kc::decrypt(file_key.encrypt("\xff\xfe")), std::nullopt) << "plaintext that is not UTF-8";
  EXPECT_EQ(kc::decrypt(kVectorToken), std::nullopt);
}

TEST_F(KeycryptTest, KeyFileStatesOnRead) {
  const std::string valid = kc::b64url_encode(std::string(32, 'k'));
  // A line end after the key is accepted and left in place.
  qvtest::write_file(keyfile(), valid + "\n");
  EXPECT_EQ(kc::detail::keyfile_or_new(keyfile()), valid);
  EXPECT_EQ(qvtest::read_file(keyfile()), valid + "\n");
  // A readable file without a key (damaged, truncated) may be all that is left of the key the
  // stored credentials need: it is moved aside, never overwritten, and the move is logged as an
  // error. Two in the same second both survive.
  auto logs = app::logging::capture();
  std::set<std::string> fresh_keys;
  for (const std::string& damaged : {std::string("garbage"), valid.substr(0, 30)}) {
    qvtest::write_file(keyfile(), damaged);
    auto fresh = kc::detail::keyfile_or_new(keyfile());
    EXPECT_NE(fresh, valid);
    EXPECT_EQ(qvtest::read_file(keyfile()), fresh);
    fresh_keys.insert(fresh);
  }
  EXPECT_EQ(fresh_keys.size(), 2u);
  EXPECT_EQ(set_aside(), (std::multiset<std::string>{"garbage", valid.substr(0, 30)}));
  const std::string log = logs->text();
  EXPECT_NE(log.find(" ERROR app.keycrypt: [keycrypt] key file "), std::string::npos) << log;
  EXPECT_NE(log.find("holds no valid key (truncated or damaged); moved it aside to " + keyfile().string() + ".invalid-"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Credentials stored under the old key cannot be read"), std::string::npos) << log;
  for (auto& e : fs::directory_iterator(dir_.path()))
    if (e.path().filename().string().starts_with("app_secret.key.invalid-")) fs::remove(e.path());
  // A key file that exists but cannot be read is an error and stays as it is.
  fs::remove(keyfile());
  fs::create_directory(keyfile());
  EXPECT_THROW(kc::detail::keyfile_or_new(keyfile()), kc::KeyFileError);
  EXPECT_TRUE(fs::is_directory(keyfile()));
  EXPECT_THROW(kc::encrypt("x"), kc::KeyFileError);
  for (auto& e : fs::directory_iterator(dir_.path()))
    EXPECT_EQ(e.path().extension(), ".key") << "temporary file left: " << e.path();
}

TEST_F(KeycryptTest, RacingProcessesEndWithOneKey) {
  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "damaged key file" : "no key file");
    fs::remove(keyfile());
    if (damaged) qvtest::write_file(keyfile(), "half a ke");
    race_for_the_key_file();
    // The damaged file is moved aside exactly once: no process moves a key another one put in place.
    EXPECT_EQ(set_aside(), damaged ? std::multiset<std::string>{"half a ke"} : std::multiset<std::string>{});
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), damaged ? 2 : 1);
  }
}

void KeycryptTest::race_for_the_key_file() {
  constexpr int kProcs = 6;
  int pipes[kProcs][2];
  pid_t pids[kProcs];
  for (int i = 0; i < kProcs; ++i) {
    ASSERT_EQ(::pipe(pipes[i]), 0);
    pids[i] = ::fork();
    ASSERT_GE(pids[i], 0);
    if (pids[i] == 0) {
      std::string key;
      try {
        key = kc::detail::keyfile_or_new(keyfile());
      } catch (...) {
        key = "error";
      }
      (void)!::write(pipes[i][1], key.data(), key.size());
      ::_exit(0);
    }
    ::close(pipes[i][1]);
  }
  std::set<std::string> keys;
  for (int i = 0; i < kProcs; ++i) {
    char buf[128];
    ssize_t n = ::read(pipes[i][0], buf, sizeof buf);
    ::close(pipes[i][0]);
    ::waitpid(pids[i], nullptr, 0);
    keys.insert(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0));
  }
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(*keys.begin(), qvtest::read_file(keyfile()));
}

TEST_F(KeycryptTest, ServiceSecretTakesOverWithKeyFileAsFallback) {
  auto legacy = kc::encrypt("from the key file");
  const auto file_key = qvtest::read_file(keyfile());

  ::setenv("APP_SECRET", "s3cret", 1);
  EXPECT_EQ(kc::secret_material(), kc::detail::derived_key("s3cret"));
  EXPECT_EQ(kc::decrypt(legacy), "from the key file") << "token object kept until restart";
  restart();
  auto derived = kc::encrypt("under the secret");
  EXPECT_EQ(kc::decrypt(legacy), "from the key file");
  EXPECT_TRUE(kc::Fernet(kc::detail::derived_key("s3cret")).decrypt(derived));
  EXPECT_EQ(qvtest::read_file(keyfile()), file_key) << "never rewritten while APP_SECRET is set";

  ::setenv("APP_SECRET", "changed", 1);
  EXPECT_EQ(kc::secret_material(), kc::detail::derived_key("changed"));
  restart();
  EXPECT_EQ(kc::decrypt(derived), std::nullopt);
  fs::remove(keyfile());
  restart();
  EXPECT_EQ(kc::decrypt(legacy), std::nullopt);
  EXPECT_FALSE(fs::exists(keyfile())) << "no key file is made while APP_SECRET is set";

  ::setenv("APP_SECRET", "", 1);
  restart();
  kc::encrypt("x");
  EXPECT_TRUE(fs::exists(keyfile())) << "an empty APP_SECRET counts as unset";
}

TEST_F(KeycryptTest, RotationMovesRowsToTheDerivedKey) {
  auto key_file_key = kc::detail::keyfile_or_new(keyfile());
  kc::Fernet old_key(key_file_key);
  kc::Fernet new_key(kc::detail::derived_key("s3cret"));
  std::vector<std::string> rows = {old_key.encrypt_at("a", 1000, vector_iv()), old_key.encrypt("b"),
                                   new_key.encrypt("c"), old_key.encrypt("d"),
                                   kc::Fernet(kc::detail::derived_key("lost")).encrypt("e")};
  const auto original = rows;
  bool walked = false;
  auto walker = [&](const kc::TokenVisitor& visit) {
    walked = true;
    for (auto& row : rows)
      if (auto fresh = visit(row)) row = *fresh;
  };
  EXPECT_EQ(kc::rotate_stored_keys(walker), 0);
  EXPECT_FALSE(walked) << "no APP_SECRET: no database work";

  ::setenv("APP_SECRET", "s3cret", 1);
  restart();
  auto cap = app::logging::capture();
  EXPECT_EQ(kc::rotate_stored_keys(walker), 3);
  for (int i : {0, 1, 2, 3}) EXPECT_TRUE(new_key.decrypt(rows[static_cast<std::size_t>(i)])) << i;
  EXPECT_EQ(new_key.decrypt_parts(rows[0])->first, 1000);
  EXPECT_EQ(rows[2], original[2]);
  EXPECT_EQ(rows[4], original[4]);
  auto log = cap->text();
  EXPECT_NE(log.find("INFO app.keycrypt: [keycrypt] re-encrypted 3 stored API key(s) under APP_SECRET; "
                     "app_secret.key is no longer needed once this reports 0"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("WARNING app.keycrypt: [keycrypt] 1 stored API key(s) readable by no available key \u2014 "
                     "left untouched (they report as 'no key stored'); restore app_secret.key to recover"),
            std::string::npos)
      << log;
  cap->clear();
  EXPECT_EQ(kc::rotate_stored_keys(walker), 0);
  EXPECT_EQ(cap->text().find("re-encrypted"), std::string::npos);

  fs::remove(keyfile());
  walked = false;
  EXPECT_EQ(kc::rotate_stored_keys(walker), 0);
  EXPECT_FALSE(walked);
}

TEST_F(KeycryptTest, RotationRewritesApiKeyRowsOfEveryOwner) {
  auto engine = app::db::Engine::create("sqlite:///" + (dir_.path() / "main.db").string());
  app::db::with_session(*engine, [](app::db::Session& s) {
    s.exec("CREATE TABLE api_keys (owner_sid TEXT NOT NULL, provider TEXT NOT NULL, key_ciphertext TEXT NOT NULL, "
           "created_at TIMESTAMP NOT NULL, snaptrade_key TEXT, PRIMARY KEY (owner_sid, provider))");
  });
  kc::Fernet old_key(kc::detail::keyfile_or_new(keyfile()));
  kc::Fernet new_key(kc::detail::derived_key("s3cret"));
  const std::vector<std::tuple<std::string, std::string, std::string>> rows = {
      {"local", "openai", old_key.encrypt("k1")},
      {"guest1", "anthropic", old_key.encrypt("k2")},
      {"guest2", "open_router", kc::Fernet(kc::detail::derived_key("lost")).encrypt("k3")},
  };
  app::db::with_session(*engine, [&](app::db::Session& s) {
    for (const auto& [owner, provider, token] : rows)
      s.exec("INSERT INTO api_keys (owner_sid, provider, key_ciphertext, created_at) VALUES (:o, :p, :c, :t)",
             {{"o", owner}, {"p", provider}, {"c", token}, {"t", std::string("2024-01-01 00:00:00.000000")}});
  });
  ::setenv("APP_SECRET", "s3cret", 1);
  restart();
  EXPECT_EQ(kc::rotate_stored_keys(*engine), 2);
  auto stored = app::db::with_session(*engine, [](app::db::Session& s) {
    return s.query("SELECT owner_sid, key_ciphertext FROM api_keys ORDER BY owner_sid");
  });
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(new_key.decrypt(stored[0].get<std::string>("key_ciphertext")), "k2");
  EXPECT_EQ(stored[1].get<std::string>("key_ciphertext"), std::get<2>(rows[2])) << "unreadable row untouched";
  EXPECT_EQ(new_key.decrypt(stored[2].get<std::string>("key_ciphertext")), "k1");
  EXPECT_EQ(kc::rotate_stored_keys(*engine), 0);
}

TEST(KeycryptWarningTest, OnlyHostedWithoutSecret) {
  struct Case {
    bool ephemeral;
    std::optional<std::string> secret;
    bool warns;
  };
  for (const auto& c : std::vector<Case>{{true, std::nullopt, true}, {true, "", true}, {true, "x", false},
                                         {false, std::nullopt, false}, {false, "", false}}) {
    auto w = kc::secret_warning(c.ephemeral, c.secret);
    EXPECT_EQ(w.has_value(), c.warns);
    if (w) {
      EXPECT_EQ(*w,
                "[keycrypt] APP_SECRET is not set: the Fernet key for stored API keys is generated into "
                "app_secret.key on the data volume, next to the database it protects. Set APP_SECRET (e.g. "
                "`fly secrets set APP_SECRET=$(openssl rand -hex 32)`) \u2014 the existing keyfile stays "
                "readable as a decrypt-only fallback.");
    }
  }
}

}  // namespace
