#pragma once
// The guard state: whether Offline mode is on, which groups are blocked, which local AI hosts stay
// reachable, and whether the owner's choice could be read at all. It comes from the owner's
// settings document (offlineMode, blockedServices, ollamaUrl, lmstudioUrl) through the provider
// the per-owner store registers, is cached for 30 seconds, and is dropped at once by
// `invalidate()`, which the store calls after every settings write. Each state read from the
// settings is kept in MARKET_CACHE_DIR/netguard-state.json, and taken from there when the settings
// cannot be read; when neither can be read, every group counts as blocked.
//
// The guard acts only in the desktop build: `enforced()` is true when QV_DESKTOP is "1", "true" or
// "yes" (any letter case).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace app::netguard {

struct State {
  bool offline = true;              // Offline mode: every group counts as blocked
  std::set<std::string> ids;        // blocked catalogue ids
  std::set<std::string> local;      // local AI hosts that stay reachable
  bool known = true;                // false only for the unreadable-choice state

  bool operator==(const State&) const = default;
};

// The state that stands for an Offline-mode choice that cannot be read: offline, nothing else.
State unknown_state();

// Returns a copy of the running owner's settings document; throws when it cannot be read.
using SettingsProvider = std::function<nlohmann::ordered_json()>;

// Registers the settings provider (the per-owner store does so at start-up); returns the previous
// one. Replacing it makes the next `current()` read afresh. Without a provider the settings count
// as unreadable.
SettingsProvider set_settings_provider(SettingsProvider provider);

bool enforced();

// The guard state (cached for 30 seconds while the same provider is registered).
State current();

// (Offline mode or unknown state, blocked ids).
std::pair<bool, std::set<std::string>> state();

// Whether a group is blocked now; always false while the guard is not in force.
bool blocked(std::string_view service_id);

// Drops the cached state and the remembered addresses; the next `current()` reads the settings.
void invalidate();

// The owner's settings document from the registered provider (throws when it cannot be read, or
// when no provider is registered).
nlohmann::ordered_json read_settings_document();

// The state read from the settings (throws when they cannot be read).
State read_settings();

// The state file, or nullopt when MARKET_CACHE_DIR is unset or empty.
std::optional<std::filesystem::path> state_file();

// The state of the state file, or `unknown_state()` when it is missing or unreadable.
State from_file();

// Writes the state file when the state differs from this process's last write (desktop only);
// a failed write leaves the previous file whole and reports nothing.
void persist(const State& st);

// Raised by every `invalidate()`; what was learnt under an older generation no longer counts.
std::uint64_t generation();

// Addresses resolved from a host name the guard let through; in full Offline mode a connect to
// them passes for 10 minutes, within one generation.
void remember_addresses(const std::vector<std::string>& addresses, std::uint64_t generation);
bool resolved_allowed(const std::string& normalised_address);

// The guard's clocks, in seconds: monotonic (cache and address lifetimes) and wall (refusal times
// and the log throttle). Empty members mean the system clocks. Returns the previous clocks.
struct Clock {
  std::function<double()> monotonic;
  std::function<double()> wall;
};
Clock set_clock(Clock clock);
double monotonic_now();
double wall_now();

}  // namespace app::netguard
