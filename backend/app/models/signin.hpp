#pragma once
// Second-factor challenges and signed-in browser sessions of accounts.
// Row records of the main database: one member per column in declaration order. `fields` visits
// (column name, member, insert default) so that app/models/record.hpp can read and write any record.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/models/conventions.hpp"
#include "app/models/record.hpp"

namespace app::models {

// Table `twofa_challenges`.
struct TwoFactorChallenge {
  static constexpr std::string_view TABLE = "twofa_challenges";
  std::string challenge_hash;
  std::int64_t user_id = 0;
  std::string method;
  std::optional<std::string> code_hash;
  std::int64_t attempts = 0;
  Timestamp created_at{};
  Timestamp expires_at{};
  std::optional<std::string> guest_sid;
  std::optional<std::string> user_agent;

  template <class R, class F>
  static void fields(R& r, F&& f) {
    f("challenge_hash", r.challenge_hash, Default::None);
    f("user_id", r.user_id, Default::None);
    f("method", r.method, Default::None);
    f("code_hash", r.code_hash, Default::None);
    f("attempts", r.attempts, Default::None);
    f("created_at", r.created_at, Default::None);
    f("expires_at", r.expires_at, Default::None);
    f("guest_sid", r.guest_sid, Default::None);
    f("user_agent", r.user_agent, Default::None);
  }
};

// Table `auth_sessions`.
struct AuthSession {
  static constexpr std::string_view TABLE = "auth_sessions";
  std::string token_hash;
  std::int64_t user_id = 0;
  Timestamp created_at{};
  Timestamp expires_at{};
  std::optional<std::string> user_agent;

  template <class R, class F>
  static void fields(R& r, F&& f) {
    f("token_hash", r.token_hash, Default::None);
    f("user_id", r.user_id, Default::None);
    f("created_at", r.created_at, Default::None);
    f("expires_at", r.expires_at, Default::None);
    f("user_agent", r.user_agent, Default::None);
  }
};

}  // namespace app::models
