#pragma once
// The guard's report: `status()` is the JSON document the network routes answer with (which
// groups are blocked and why, refusals per group since start and the latest one, the last host of
// no group that was refused, what always stays reachable); `summary()` is the one line the
// assistant's context carries while the guard is in force.
#include <string>

#include <nlohmann/json.hpp>

namespace app::netguard {

nlohmann::ordered_json status();

// "offline — every outside service is blocked", "online — no outside service is blocked" or
// "partly offline — blocked: <labels in catalogue order>".
std::string summary();

}  // namespace app::netguard
