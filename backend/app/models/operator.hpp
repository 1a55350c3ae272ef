#pragma once
// Visit counts and the operator lists (tester e-mails, operator addresses).
// Row records of the main database: one member per column in declaration order. `fields` visits
// (column name, member, insert default) so that app/models/record.hpp can read and write any record.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/models/conventions.hpp"
#include "app/models/record.hpp"

namespace app::models {

// Table `visit_days`.
struct VisitDay {
  static constexpr std::string_view TABLE = "visit_days";
  std::string day;
  std::string surface;
  std::string device;
  std::int64_t count = 0;

  template <class R, class F>
  static void fields(R& r, F&& f) {
    f("day", r.day, Default::None);
    f("surface", r.surface, Default::None);
    f("device", r.device, Default::None);
    f("count", r.count, Default::None);
  }
};

// Table `tester_emails`.
struct TesterEmail {
  static constexpr std::string_view TABLE = "tester_emails";
  std::string email;
  std::optional<Timestamp> created_at;  // utcnow at insert when empty

  template <class R, class F>
  static void fields(R& r, F&& f) {
    f("email", r.email, Default::None);
    f("created_at", r.created_at, Default::Utcnow);
  }
};

// Table `operator_ips`.
struct OperatorIp {
  static constexpr std::string_view TABLE = "operator_ips";
  std::string ip;
  std::optional<Timestamp> created_at;  // utcnow at insert when empty

  template <class R, class F>
  static void fields(R& r, F&& f) {
    f("ip", r.ip, Default::None);
    f("created_at", r.created_at, Default::Utcnow);
  }
};

}  // namespace app::models
