#pragma once
// A desktop process with the guard in force: the owner's settings are a document the test sets,
// the clocks are the test's, the state file lives in a fresh folder, and the guard's memory
// (cache, remembered addresses, ledger) starts empty.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "app/netguard/netguard.hpp"
#include "support/test_support.hpp"

namespace netguard_test {

class GuardFixture : public ::testing::Test {
 protected:
  static constexpr const char* ENV[] = {"QV_DESKTOP",  "MARKET_CACHE_DIR", "QV_SERVER_URL",
                                        "QV_HOSTED_URL", "OLLAMA_URL",     "LMSTUDIO_URL"};

  void SetUp() override {
    for (const char* name : ENV) {
      const char* v = std::getenv(name);
      if (v) saved_[name] = v;
      ::unsetenv(name);
    }
    ::setenv("QV_DESKTOP", "1", 1);
    ::setenv("MARKET_CACHE_DIR", dir_.path().c_str(), 1);
    app::netguard::set_settings_provider([this] {
      ++reads;
      if (fail_reads) throw std::runtime_error("settings unreadable");
      return settings;
    });
    app::netguard::set_clock({[this] { return mono; }, [this] { return wall; }});
    app::netguard::reset_for_tests();
  }

  void TearDown() override {
    app::netguard::uninstall();
    app::netguard::set_settings_provider({});
    app::netguard::set_clock({});
    app::netguard::reset_for_tests();
    for (const char* name : ENV) {
      auto it = saved_.find(name);
      if (it == saved_.end()) {
        ::unsetenv(name);
      } else {
        ::setenv(name, it->second.c_str(), 1);
      }
    }
  }

  // The owner saves new settings.
  void save(nlohmann::ordered_json next) {
    settings = std::move(next);
    app::netguard::invalidate();
  }

  std::filesystem::path state_path() const { return dir_.path() / "netguard-state.json"; }

  qvtest::TempDir dir_;
  nlohmann::ordered_json settings = nlohmann::ordered_json::object();
  bool fail_reads = false;
  int reads = 0;
  double mono = 1000.0;
  double wall = 1'800'000'000.0;

 private:
  std::map<std::string, std::string> saved_;
};

inline nlohmann::ordered_json offline_settings() {
  return {{"offlineMode", true}, {"ollamaUrl", "http://gpu-box.lan:11434"}};
}

inline nlohmann::ordered_json groups_settings() {
  return {{"offlineMode", false},
          {"blockedServices", {"cloud-ai", "fonts", "no-such-group", 7}},
          {"ollamaUrl", "http://gpu-box.lan:11434"}};
}

}  // namespace netguard_test
