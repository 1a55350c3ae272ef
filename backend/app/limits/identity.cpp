#include "app/limits/identity.hpp"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "app/core/ctx.hpp"

namespace app::limits::identity {

namespace {

std::mutex mu;
Provider provider;
std::optional<bool> forced;

bool local_mode_from_env() {
  const char* v = std::getenv("LOCAL_MODE");
  if (!v) return false;
  std::string s(v);
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s == "1" || s == "true" || s == "yes";
}

std::string strip(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(b, e - b + 1);
}

}  // namespace

void install(Provider p) {
  std::lock_guard lk(mu);
  provider = std::move(p);
}

bool ephemeral() {
  {
    std::lock_guard lk(mu);
    if (forced) return *forced;
  }
  static const bool value = !local_mode_from_env();
  return value;
}

void set_ephemeral_for_tests(std::optional<bool> value) {
  std::lock_guard lk(mu);
  forced = value;
}

Caller current() {
  std::function<Caller()> fn;
  {
    std::lock_guard lk(mu);
    fn = provider.current;
  }
  return fn ? fn() : Caller{};
}

std::string client_key() {
  std::function<std::string()> fn;
  {
    std::lock_guard lk(mu);
    fn = provider.client_key;
  }
  if (fn) return fn();
  return ip_bucket(ctx::current().client_ip);
}

std::string ip_bucket(const std::string& address) {
  std::string s = strip(address);
  if (s.empty()) return "unknown";
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) {
    char out[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, buf, out, sizeof out);
    return out;
  }
  std::string v6 = s;
  if (auto pct = v6.find('%'); pct != std::string::npos) v6 = v6.substr(0, pct);
  if (inet_pton(AF_INET6, v6.c_str(), buf) == 1) {
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    char out[INET6_ADDRSTRLEN];
    if (std::memcmp(buf, mapped, 12) == 0) {
      inet_ntop(AF_INET, buf + 12, out, sizeof out);
      return out;
    }
    std::memset(buf + 8, 0, 8);
    inet_ntop(AF_INET6, buf, out, sizeof out);
    return std::string(out) + "/64";
  }
  return s;
}

}  // namespace app::limits::identity
