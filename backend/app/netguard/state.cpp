#include "app/netguard/state.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <unordered_map>

#include "app/netguard/catalogue.hpp"
#include "app/netguard/hosts.hpp"

namespace app::netguard {
namespace {

constexpr double CACHE_TTL_S = 30.0;
constexpr double RESOLVED_TTL_S = 600.0;
constexpr std::size_t RESOLVED_MAX = 4096;

// The registered provider and its version: the version is the cache key, so a new provider is
// read afresh at once.
std::mutex provider_lock;
std::shared_ptr<const SettingsProvider> provider;
std::uint64_t provider_version = 0;

std::pair<std::shared_ptr<const SettingsProvider>, std::uint64_t> provider_snapshot() {
  std::lock_guard lock(provider_lock);
  return {provider, provider_version};
}

// Guards the cache, the generation and the remembered addresses.
std::mutex state_lock;
std::optional<State> cache;
double cached_at = 0.0;
std::optional<std::uint64_t> cache_key;
std::uint64_t generation_ = 0;
std::unordered_map<std::string, double> resolved_ok;

// Serialises state-file writes.
std::mutex persist_lock;
std::uint64_t persist_seq = 0;
std::optional<std::pair<bool, std::vector<std::string>>> persisted;

std::mutex clock_lock;
std::shared_ptr<const Clock> clock_ = std::make_shared<Clock>();

std::shared_ptr<const Clock> clock_snapshot() {
  std::lock_guard lock(clock_lock);
  return clock_;
}

// The truth of a JSON value as the settings and the state file mean it: false, null, zero, the
// empty text, an empty array or object are false.
bool truthy(const nlohmann::ordered_json& v) {
  switch (v.type()) {
    case nlohmann::ordered_json::value_t::null: return false;
    case nlohmann::ordered_json::value_t::boolean: return v.get<bool>();
    case nlohmann::ordered_json::value_t::number_integer: return v.get<std::int64_t>() != 0;
    case nlohmann::ordered_json::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
    case nlohmann::ordered_json::value_t::number_float: return v.get<double>() != 0.0;
    case nlohmann::ordered_json::value_t::string: return !v.get_ref<const std::string&>().empty();
    case nlohmann::ordered_json::value_t::array:
    case nlohmann::ordered_json::value_t::object: return !v.empty();
    default: return true;
  }
}

State read_with(const std::shared_ptr<const SettingsProvider>& p) {
  if (!p || !*p) throw std::runtime_error("no settings provider is registered");
  nlohmann::ordered_json doc = (*p)();
  State st;
  st.offline = false;
  if (doc.is_object()) {
    if (auto it = doc.find("offlineMode"); it != doc.end()) st.offline = truthy(*it);
    if (auto it = doc.find("blockedServices"); it != doc.end() && it->is_array()) {
      for (const auto& entry : *it) {
        if (entry.is_string() && by_id(entry.get_ref<const std::string&>())) {
          st.ids.insert(entry.get<std::string>());
        }
      }
    }
  }
  st.local = local_ai_hosts_from(&doc);
  st.known = true;
  return st;
}

bool write_all(int fd, const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

std::string state_line(bool offline, const std::vector<std::string>& ids) {
  std::string out = std::string("{\"offline\": ") + (offline ? "true" : "false") + ", \"blocked\": [";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ", ";
    // Catalogue ids are plain lower-case ASCII: nothing to escape.
    out += "\"" + ids[i] + "\"";
  }
  return out + "]}";
}

}  // namespace

State unknown_state() { return State{true, {}, {}, false}; }

SettingsProvider set_settings_provider(SettingsProvider next) {
  std::lock_guard lock(provider_lock);
  SettingsProvider previous = provider ? *provider : SettingsProvider();
  provider = next ? std::make_shared<const SettingsProvider>(std::move(next)) : nullptr;
  ++provider_version;
  return previous;
}

bool enforced() {
  const char* v = std::getenv("QV_DESKTOP");
  if (!v) return false;
  std::string s(v);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s == "1" || s == "true" || s == "yes";
}

nlohmann::ordered_json read_settings_document() {
  auto [p, version] = provider_snapshot();
  if (!p || !*p) throw std::runtime_error("no settings provider is registered");
  return (*p)();
}

State read_settings() { return read_with(provider_snapshot().first); }

State current() {
  auto [p, key] = provider_snapshot();
  if (!enforced()) {
    try {
      return read_with(p);
    } catch (...) {
      return State{false, {}, {}, true};
    }
  }
  double now = monotonic_now();
  std::uint64_t gen;
  {
    std::lock_guard lock(state_lock);
    if (cache && cache_key == key && now - cached_at < CACHE_TTL_S) return *cache;
    gen = generation_;
  }
  State st;
  try {
    st = read_with(p);
  } catch (...) {
    // Neither cached nor written: the next call tries the settings again.
    return from_file();
  }
  double stored_at = monotonic_now();
  bool stale;
  {
    std::lock_guard lock(state_lock);
    stale = gen != generation_;
    if (!stale) {
      cache = st;
      cached_at = stored_at;
      cache_key = key;
    }
  }
  if (!stale) persist(st);
  return st;
}

std::pair<bool, std::set<std::string>> state() {
  State st = current();
  return {st.offline || !st.known, st.ids};
}

bool blocked(std::string_view service_id) {
  if (!enforced()) return false;
  auto [offline, ids] = state();
  return offline || ids.count(std::string(service_id)) > 0;
}

void invalidate() {
  std::lock_guard lock(state_lock);
  cache.reset();
  ++generation_;
  resolved_ok.clear();
}

std::optional<std::filesystem::path> state_file() {
  const char* dir = std::getenv("MARKET_CACHE_DIR");
  if (!dir || !*dir) return std::nullopt;
  return std::filesystem::path(dir) / "netguard-state.json";
}

State from_file() {
  auto path = state_file();
  if (!path) return unknown_state();
  std::ifstream in(*path, std::ios::binary);
  if (!in) return unknown_state();
  std::stringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return unknown_state();
  nlohmann::ordered_json doc;
  try {
    doc = nlohmann::ordered_json::parse(buf.str());
  } catch (const std::exception&) {
    return unknown_state();
  }
  if (!doc.is_object()) return unknown_state();
  State st;
  st.known = true;
  auto off = doc.find("offline");
  st.offline = off == doc.end() ? true : truthy(*off);
  if (auto it = doc.find("blocked"); it != doc.end()) {
    if (it->is_array()) {
      for (const auto& entry : *it) {
        if (entry.is_array() || entry.is_object()) return unknown_state();
        if (entry.is_string() && by_id(entry.get_ref<const std::string&>())) {
          st.ids.insert(entry.get<std::string>());
        }
      }
    } else if (it->is_object()) {
      for (const auto& [k, v] : it->items()) {
        if (by_id(k)) st.ids.insert(k);
      }
    } else if (!it->is_string()) {
      return unknown_state();
    }
  }
  return st;
}

void persist(const State& st) {
  std::pair<bool, std::vector<std::string>> key{st.offline, {st.ids.begin(), st.ids.end()}};
  auto path = state_file();
  if (!path || !enforced()) return;
  std::lock_guard lock(persist_lock);
  if (persisted == key) return;
  std::string tmp = path->string() + "." + std::to_string(::getpid()) + "." +
                    std::to_string(++persist_seq) + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  bool ok = write_all(fd, state_line(key.first, key.second));
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = ::rename(tmp.c_str(), path->c_str()) == 0;
  if (!ok) {
    ::unlink(tmp.c_str());
    return;
  }
  persisted = std::move(key);
}

std::uint64_t generation() {
  std::lock_guard lock(state_lock);
  return generation_;
}

void remember_addresses(const std::vector<std::string>& addresses, std::uint64_t gen) {
  double expiry = monotonic_now() + RESOLVED_TTL_S;
  std::vector<std::string> normalised;
  for (const auto& a : addresses) normalised.push_back(norm(a));
  std::lock_guard lock(state_lock);
  if (gen != generation_) return;
  if (resolved_ok.size() > RESOLVED_MAX) resolved_ok.clear();
  for (auto& a : normalised) resolved_ok[std::move(a)] = expiry;
}

bool resolved_allowed(const std::string& address) {
  std::optional<double> expiry;
  {
    std::lock_guard lock(state_lock);
    if (auto it = resolved_ok.find(address); it != resolved_ok.end()) expiry = it->second;
  }
  return expiry && *expiry > monotonic_now();
}

Clock set_clock(Clock next) {
  std::lock_guard lock(clock_lock);
  Clock previous = *clock_;
  clock_ = std::make_shared<const Clock>(std::move(next));
  return previous;
}

double monotonic_now() {
  auto c = clock_snapshot();
  if (c->monotonic) return c->monotonic();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double wall_now() {
  auto c = clock_snapshot();
  if (c->wall) return c->wall();
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

namespace detail {
void reset_state() {
  {
    std::lock_guard lock(state_lock);
    cache.reset();
    cached_at = 0.0;
    cache_key.reset();
    ++generation_;
    resolved_ok.clear();
  }
  std::lock_guard lock(persist_lock);
  persisted.reset();
}
std::size_t resolved_count() {
  std::lock_guard lock(state_lock);
  return resolved_ok.size();
}
}  // namespace detail

}  // namespace app::netguard
