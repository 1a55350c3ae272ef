#include "app/parsers/row_flags.hpp"

#include <algorithm>

#include "app/compat/json.hpp"
#include "app/compat/text.hpp"

namespace app::parsers {

namespace {

const nlohmann::ordered_json* entry(const Transaction& t, std::string_view key) {
  if (!t.raw.is_object()) return nullptr;
  const auto it = t.raw.find(key);
  return it == t.raw.end() ? nullptr : &*it;
}

// The text form of an activity type as the aggregator stored it ("" when not set).
std::string st_type_text(const Transaction& t) {
  const auto* v = entry(t, "stType");
  if (v == nullptr || !compat::text::truthy(*v)) return {};
  if (v->is_string()) return v->get<std::string>();
  return compat::json::dumps(*v);
}

}  // namespace

bool flag_set(const Transaction& t, std::string_view key) {
  const auto* v = entry(t, key);
  return v != nullptr && compat::text::truthy(*v);
}

bool is_correction(const Transaction& t) {
  return flag_set(t, "synthetic") || flag_set(t, "opening") || flag_set(t, "closing");
}
bool is_in_kind_cost(const Transaction& t) { return flag_set(t, "fee"); }
bool is_income(const Transaction& t) { return flag_set(t, "reward"); }
bool is_internal_transfer(const Transaction& t) { return flag_set(t, "internalTransfer"); }
bool is_corporate_action(const Transaction& t) { return flag_set(t, "corporateAction"); }

std::string_view cash_flow_kind(const Transaction& t) {
  if (flag_set(t, "fee") || flag_set(t, "reward")) return "";
  if (is_correction(t)) return "correction";
  const bool moves = flag_set(t, "transfer") ||
                     std::ranges::find(ST_CASH_MOVES, std::string_view(st_type_text(t))) != ST_CASH_MOVES.end();
  if (moves) return is_internal_transfer(t) ? "internal" : "transfer";
  return "";
}

}  // namespace app::parsers
