#include "app/llm/subsidy.hpp"

#include <cstdlib>

#include "app/limits/identity.hpp"
#include "app/session/record.hpp"
#include "app/web/http.hpp"

namespace app::subsidy {

std::optional<std::string> subsidy_key() {
  if (!app::limits::identity::ephemeral()) return std::nullopt;
  const char* v = std::getenv("OPENAI_API_KEY_SUBSIDY");
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

bool enabled() { return subsidy_key().has_value(); }

std::string owner_key() {
  const auto& s = app::session::current();
  if (s.is_auth && s.user_id) return "acct:" + std::to_string(*s.user_id);
  return "sid:" + s.id;
}

void precheck() { throw app::web::HttpError(402, "free-budget-paused"); }

}  // namespace app::subsidy
