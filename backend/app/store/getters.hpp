#pragma once
// The simple owner settings: single values of the running owner's settings document that many
// subsystems consult, each with its default and its rule for stored values that are missing or
// unusable. They only read; each call reads the document once through load_settings.
#include <string>
#include <vector>

namespace app::store {

std::string _saved_base();                    // "baseCurrency": one of VALID_BASES, default "USD"
std::vector<std::string> blocked_services();  // "blockedServices": its text elements
bool offline_mode();                          // "offlineMode": truth value, default false
bool first_run_done();                        // "firstRunDone": only the boolean true
bool _assistant_enabled();                    // "assistantEnabled": default true; never for "mcp-demo"
int _context_trade_months();                  // "contextTradeMonths": 0 to 24, default 3

// Owner id of the public demo endpoint.
inline constexpr const char* MCP_DEMO_SID = "mcp-demo";
bool is_mcp_demo();

}  // namespace app::store
