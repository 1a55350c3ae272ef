#pragma once
// Instrument key to market symbol resolution cache, shared by all owners.
// Row records of the main database: one member per column in declaration order. `fields` visits
// (column name, member, insert default) so that app/models/record.hpp can read and write any record.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/models/conventions.hpp"
#include "app/models/record.hpp"

namespace app::models {

// Table `instruments`.
struct Instrument {
  static constexpr std::string_view TABLE = "instruments";
  std::string key;
  std::optional<std::string> symbol;
  Timestamp resolved_at{};

  template <class R, class F>
  static void fields(R& r, F&& f) {
    f("key", r.key, Default::None);
    f("symbol", r.symbol, Default::None);
    f("resolved_at", r.resolved_at, Default::None);
  }
};

}  // namespace app::models
