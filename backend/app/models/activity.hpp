#pragma once
// Operator daily activity counters.
// Row records of the main database: one member per column in declaration order. `fields` visits
// (column name, member, insert default) so that app/models/record.hpp can read and write any record.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/models/conventions.hpp"
#include "app/models/record.hpp"

namespace app::models {

// Table `guest_days`.
struct GuestDay {
  static constexpr std::string_view TABLE = "guest_days";
  std::string day;
  std::string kind;
  std::int64_t count = 0;

  template <class R, class F>
  static void fields(R& r, F&& f) {
    f("day", r.day, Default::None);
    f("kind", r.kind, Default::None);
    f("count", r.count, Default::None);
  }
};

// Table `import_days`.
struct ImportDay {
  static constexpr std::string_view TABLE = "import_days";
  std::string day;
  std::string owner_type;
  std::string route;
  std::string platform;
  std::int64_t count = 0;

  template <class R, class F>
  static void fields(R& r, F&& f) {
    f("day", r.day, Default::None);
    f("owner_type", r.owner_type, Default::None);
    f("route", r.route, Default::None);
    f("platform", r.platform, Default::None);
    f("count", r.count, Default::None);
  }
};

// Table `error_days`.
struct ErrorDay {
  static constexpr std::string_view TABLE = "error_days";
  std::string day;
  std::string owner;
  std::string owner_type;
  std::int64_t count = 0;

  template <class R, class F>
  static void fields(R& r, F&& f) {
    f("day", r.day, Default::None);
    f("owner", r.owner, Default::None);
    f("owner_type", r.owner_type, Default::None);
    f("count", r.count, Default::None);
  }
};

// Table `account_days`.
struct AccountDay {
  static constexpr std::string_view TABLE = "account_days";
  std::string day;
  std::string owner;
  std::string client;
  std::int64_t logins = 0;
  bool interacted = false;

  template <class R, class F>
  static void fields(R& r, F&& f) {
    f("day", r.day, Default::None);
    f("owner", r.owner, Default::None);
    f("client", r.client, Default::None);
    f("logins", r.logins, Default::None);
    f("interacted", r.interacted, Default::None);
  }
};

// Table `mcp_connection_days`.
struct McpConnectionDay {
  static constexpr std::string_view TABLE = "mcp_connection_days";
  std::string day;
  std::string endpoint;
  std::string source;
  std::string client;
  std::string kind;
  std::int64_t count = 0;

  template <class R, class F>
  static void fields(R& r, F&& f) {
    f("day", r.day, Default::None);
    f("endpoint", r.endpoint, Default::None);
    f("source", r.source, Default::None);
    f("client", r.client, Default::None);
    f("kind", r.kind, Default::None);
    f("count", r.count, Default::None);
  }
};

// Table `install_days`.
struct InstallDay {
  static constexpr std::string_view TABLE = "install_days";
  std::string day;
  std::string install;
  std::string version;
  std::string os;
  std::string kind;
  bool new_ = false;

  template <class R, class F>
  static void fields(R& r, F&& f) {
    f("day", r.day, Default::None);
    f("install", r.install, Default::None);
    f("version", r.version, Default::None);
    f("os", r.os, Default::None);
    f("kind", r.kind, Default::None);
    f("new", r.new_, Default::None);
  }
};

}  // namespace app::models
