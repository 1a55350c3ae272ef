#pragma once
// Each owner's settings document and stored, encrypted credentials.
// Row records of the main database: one member per column in declaration order. `fields` visits
// (column name, member, insert default) so that app/models/record.hpp can read and write any record.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/models/conventions.hpp"
#include "app/models/record.hpp"

namespace app::models {

// Table `settings`.
struct Setting {
  static constexpr std::string_view TABLE = "settings";
  std::string owner_sid;
  std::string data;

  template <class R, class F>
  static void fields(R& r, F&& f) {
    f("owner_sid", r.owner_sid, Default::None);
    f("data", r.data, Default::None);
  }
};

// Table `api_keys`.
struct ApiKey {
  static constexpr std::string_view TABLE = "api_keys";
  std::string owner_sid;
  std::string provider;
  std::string key_ciphertext;
  Timestamp created_at{};
  std::optional<std::string> snaptrade_key;

  template <class R, class F>
  static void fields(R& r, F&& f) {
    f("owner_sid", r.owner_sid, Default::None);
    f("provider", r.provider, Default::None);
    f("key_ciphertext", r.key_ciphertext, Default::None);
    f("created_at", r.created_at, Default::None);
    f("snaptrade_key", r.snaptrade_key, Default::None);
  }
};

}  // namespace app::models
