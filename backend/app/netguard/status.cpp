#include "app/netguard/status.hpp"

#include "app/netguard/catalogue.hpp"
#include "app/netguard/decision.hpp"
#include "app/netguard/hosts.hpp"
#include "app/netguard/install.hpp"
#include "app/netguard/state.hpp"

namespace app::netguard {

nlohmann::ordered_json status() {
  bool in_force = enforced();
  State st = current();
  auto [offline, ids] = state();
  Ledger copy = ledger();

  nlohmann::ordered_json services = nlohmann::ordered_json::array();
  long total = 0;
  for (const auto& [id, n] : copy.refused) total += n;
  for (const auto& s : SERVICES()) {
    nlohmann::ordered_json entry;
    entry["id"] = s.id;
    entry["label"] = s.label;
    entry["detail"] = s.detail;
    entry["whenBlocked"] = s.when_blocked;
    entry["hosts"] = hosts_of(s);
    entry["blocked"] = offline || ids.count(s.id) > 0;
    entry["blockedByOfflineMode"] = offline;
    auto n = copy.refused.find(s.id);
    entry["refused"] = n == copy.refused.end() ? 0L : n->second;
    auto t = copy.last_refused.find(s.id);
    entry["lastRefused"] = t == copy.last_refused.end() ? nlohmann::ordered_json(nullptr)
                                                        : nlohmann::ordered_json(t->second);
    services.push_back(std::move(entry));
  }

  nlohmann::ordered_json unknown;
  unknown["blocked"] = offline;
  auto n = copy.refused.find("unknown");
  unknown["refused"] = n == copy.refused.end() ? 0L : n->second;
  unknown["lastHost"] = copy.last_unknown_host ? nlohmann::ordered_json(*copy.last_unknown_host)
                                               : nlohmann::ordered_json(nullptr);

  nlohmann::ordered_json local;
  local["label"] = std::string(LOCAL_LABEL);
  nlohmann::ordered_json hosts = {"127.0.0.1", "::1", "localhost"};
  for (const auto& h : st.local) {
    if (h != "127.0.0.1" && h != "::1" && h != "localhost") hosts.push_back(h);
  }
  local["hosts"] = std::move(hosts);

  nlohmann::ordered_json doc;
  doc["enforced"] = in_force;
  doc["installed"] = installed();
  doc["known"] = st.known;
  doc["offline"] = offline;
  doc["blockedServices"] = ids;  // a std::set: ascending
  doc["services"] = std::move(services);
  doc["unknown"] = std::move(unknown);
  doc["local"] = std::move(local);
  doc["refusedTotal"] = total;
  return doc;
}

std::string summary() {
  auto [offline, ids] = state();
  if (offline) return "offline \u2014 every outside service is blocked";
  if (ids.empty()) return "online \u2014 no outside service is blocked";
  std::string out = "partly offline \u2014 blocked: ";
  bool first = true;
  for (const auto& id : SERVICE_IDS()) {
    if (!ids.count(id)) continue;
    if (!first) out += ", ";
    out += by_id(id)->label;
    first = false;
  }
  return out;
}

}  // namespace app::netguard
