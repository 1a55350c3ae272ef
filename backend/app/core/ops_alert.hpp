#pragma once
// Operator alerts: the one door through which the service tells its operator that something needs
// attention (error tracker and administrator mail). Until the delivery channels are built, a notice
// goes to whatever sender was installed with `set_sender`; with none installed it is only logged.
// `notify` never raises: delivery failures are the sender's to log.
#include <functional>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace app::ops_alert {

struct Notice {
  std::string key;       // identifies the alert for the per-key limits
  std::string subject;
  std::string body;
  std::map<std::string, std::string> tags;
  std::string level = "warning";  // "info", "warning" or "error"
  nlohmann::ordered_json extra = nlohmann::ordered_json::object();
};

// Returns whether the notice went out.
using Sender = std::function<bool(const Notice&)>;

// Hands one notice to the installed sender; false when none is installed or it failed.
bool notify(const Notice& notice);

// Installs `sender` (an empty function removes it) and returns the previous one.
Sender set_sender(Sender sender);

}  // namespace app::ops_alert
