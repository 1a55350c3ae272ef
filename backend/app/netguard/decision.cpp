#include "app/netguard/decision.hpp"

#include <mutex>

#include "app/core/logging.hpp"
#include "app/netguard/catalogue.hpp"
#include "app/netguard/hosts.hpp"
#include "app/netguard/state.hpp"

namespace app::netguard {
namespace {

constexpr double LOG_QUIET_S = 60.0;

// The refusal ledger: counts only grow while the process lives.
std::mutex ledger_lock;
Ledger ledger_;
std::map<std::string, double> logged_at;

void note_refusal(const std::string& service_id, const std::string& host) {
  double now = wall_now();
  bool quiet;
  {
    std::lock_guard lock(ledger_lock);
    ++ledger_.refused[service_id];
    ledger_.last_refused[service_id] = now;
    if (service_id == "unknown") ledger_.last_unknown_host = host;
    auto it = logged_at.find(service_id);
    quiet = it != logged_at.end() && now - it->second < LOG_QUIET_S;
    if (!quiet) logged_at[service_id] = now;
  }
  if (!quiet) {
    static const auto logger = app::logging::get("app.netguard");
    logger->info("[netguard] refused {} ({}) \u2014 blocked by Offline mode", host, service_id);
  }
}

}  // namespace

Decision decide(std::string_view host) {
  std::string h = norm(host);
  if (is_loopback(h)) return {false, std::nullopt};
  State st = current();
  bool offline = st.offline || !st.known;
  if (!offline && st.ids.empty()) {
    const Service* s = service_for_host(h);
    return {false, s ? s->id : std::string("unknown")};
  }
  if (st.local.count(h)) return {false, std::nullopt};
  if (parse_ip(h)) {
    if (offline) return {!resolved_allowed(h), "unknown"};
    return {false, "unknown"};
  }
  const Service* s = service_for_host(h);
  if (!s) return {offline, "unknown"};
  return {offline || st.ids.count(s->id) > 0, s->id};
}

void check_host(std::string_view host) {
  if (!enforced()) return;
  Decision d = decide(host);
  if (!d.refuse) return;
  std::string h = norm(host);
  std::string id = d.service.value_or("unknown");
  note_refusal(id, h);
  throw NetworkBlocked(message_for(id, h));
}

void check_url(std::string_view url) {
  auto host = url_host(url);
  if (!host || host->empty()) return;
  check_host(*host);
}

bool refused(std::string_view service_id) {
  if (!blocked(service_id)) return false;
  std::string id(service_id);
  note_refusal(id, id);
  return true;
}

std::string refusal(std::string_view service_id) {
  const Service* s = by_id(service_id);
  return std::string(BLOCK_MARK) + ": " + (s ? s->label : std::string(service_id)) +
         " is blocked on this computer \u2014 turn it back on from the Online/Offline switch in the "
         "top bar.";
}

nlohmann::ordered_json blocked_detail(std::string_view service_id) {
  nlohmann::ordered_json detail;
  detail["error"] = "online_required";
  detail["blocked"] = true;
  detail["service"] = std::string(service_id);
  detail["message"] = refusal(service_id);
  return detail;
}

app::web::HttpError blocked_error(std::string_view service_id) {
  return app::web::HttpError(BLOCKED_STATUS, blocked_detail(service_id));
}

std::optional<std::string> explain(std::string_view message) {
  if (message.find(BLOCK_MARK) == std::string_view::npos) return std::nullopt;
  for (const auto& s : SERVICES()) {
    std::string prefix = std::string(BLOCK_MARK) + ": " + s.label;
    if (message.find(prefix) != std::string_view::npos) return refusal(s.id);
  }
  return std::string(BLOCK_MARK) +
         ": this connection leaves your computer, and Offline mode is on \u2014 turn it off from "
         "the switch in the top bar.";
}

std::string message_for(std::string_view service_id, std::string_view host) {
  if (const Service* s = by_id(service_id)) {
    return std::string(BLOCK_MARK) + ": " + s->label + " (" + std::string(host) + ")";
  }
  return std::string(BLOCK_MARK) + ": " + std::string(host) + " is not a listed service";
}

Ledger ledger() {
  std::lock_guard lock(ledger_lock);
  return ledger_;
}

namespace detail {
void reset_ledger() {
  std::lock_guard lock(ledger_lock);
  ledger_ = Ledger{};
  logged_at.clear();
}
}  // namespace detail

}  // namespace app::netguard
