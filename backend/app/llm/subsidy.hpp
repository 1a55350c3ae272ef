#pragma once
// The operator-funded key service, as far as this build has it: the hosted service's OpenAI
// deployment key (OPENAI_API_KEY_SUBSIDY, never in local mode), whether it is enabled, the budget
// key of the running owner, and the budget check before a call on that key. The budget ledger is
// not built yet, so `precheck` refuses every such call as paused; the desktop never reaches it
// (no deployment key in local mode).
#include <optional>
#include <string>

namespace app::subsidy {

// The deployment key; nullopt in local mode and when none is configured.
std::optional<std::string> subsidy_key();
bool enabled();
// "acct:" + account id for a signed-in account, "sid:" + the owner id otherwise.
std::string owner_key();
// Throws web::HttpError 402 "free-budget-paused" until the budget ledger exists.
void precheck();

}  // namespace app::subsidy
