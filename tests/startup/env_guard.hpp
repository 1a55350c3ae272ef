#pragma once
// Saves environment variables for the lifetime of the object and puts them back afterwards.
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace startuptest {

class EnvGuard {
 public:
  explicit EnvGuard(std::vector<std::string> names) {
    for (const auto& n : names) {
      const char* v = std::getenv(n.c_str());
      saved_[n] = v ? std::optional<std::string>(v) : std::nullopt;
    }
  }
  ~EnvGuard() {
    for (const auto& [n, v] : saved_) {
      if (v) ::setenv(n.c_str(), v->c_str(), 1);
      else ::unsetenv(n.c_str());
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace startuptest
