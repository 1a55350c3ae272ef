#pragma once
// The outside services that Offline mode can switch off, in the order the owner sees them: ten
// groups, each with the texts the guard status hands to the front end and the host names that
// belong to it (an entry also stands for every host below it). Beside them, two reference tables
// of outside hosts the product names without the guard having a switch for them.
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace app::netguard {

struct Service {
  std::string id;            // stable lower-case id, as `blockedServices` and the state file name it
  std::string label;         // short name shown to the owner
  std::string detail;        // what the group serves
  std::string when_blocked;  // what the owner loses while it is blocked
  std::vector<std::string> hosts;  // lower-case host names or domains

  bool operator==(const Service&) const = default;
};

// The ten groups in catalogue order (the status order, and the tie-break between equal matches).
const std::vector<Service>& SERVICES();

// The ten ids in catalogue order: what the settings and network routes accept in blockedServices.
const std::vector<std::string>& SERVICE_IDS();

// The group of a catalogue id, or nullptr.
const Service* by_id(std::string_view id);

// Every message of the guard begins with this mark; `explain` recognises refusals by it.
inline constexpr std::string_view BLOCK_MARK = "Blocked by Offline mode";

// What no switch blocks, as the status lists it.
inline constexpr std::string_view LOCAL_LABEL =
    "This app, and the local AI model set in Settings \u2192 Assistant (Ollama / LM Studio) when it "
    "runs on this computer or your local network";

// Hosts the product only links to or cites, never fetches: host -> reason (in listing order).
const std::vector<std::pair<std::string, std::string>>& LINK_ONLY_HOSTS();

// Hosts only the hosted server uses: host -> reason (in listing order).
const std::vector<std::pair<std::string, std::string>>& HOSTED_ONLY_HOSTS();

}  // namespace app::netguard
