#pragma once
// Guest sessions of the hosted server.
// Row records of the main database: one member per column in declaration order. `fields` visits
// (column name, member, insert default) so that app/models/record.hpp can read and write any record.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/models/conventions.hpp"
#include "app/models/record.hpp"

namespace app::models {

// Table `guest_sessions`.
struct GuestSession {
  static constexpr std::string_view TABLE = "guest_sessions";
  std::string sid;
  Timestamp last_seen{};
  std::optional<std::string> kind;
  std::optional<std::string> utm_source;
  std::optional<std::string> utm_medium;
  std::optional<std::string> utm_campaign;
  std::optional<std::string> utm_content;
  std::optional<std::string> utm_term;
  std::optional<Timestamp> utm_at;
  std::optional<std::string> gclid;
  std::optional<Timestamp> gclid_at;
  std::optional<bool> ads_consent;
  std::optional<Timestamp> ads_consent_at;

  template <class R, class F>
  static void fields(R& r, F&& f) {
    f("sid", r.sid, Default::None);
    f("last_seen", r.last_seen, Default::None);
    f("kind", r.kind, Default::None);
    f("utm_source", r.utm_source, Default::None);
    f("utm_medium", r.utm_medium, Default::None);
    f("utm_campaign", r.utm_campaign, Default::None);
    f("utm_content", r.utm_content, Default::None);
    f("utm_term", r.utm_term, Default::None);
    f("utm_at", r.utm_at, Default::None);
    f("gclid", r.gclid, Default::None);
    f("gclid_at", r.gclid_at, Default::None);
    f("ads_consent", r.ads_consent, Default::None);
    f("ads_consent_at", r.ads_consent_at, Default::None);
  }
};

}  // namespace app::models
