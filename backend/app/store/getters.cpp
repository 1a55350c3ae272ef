#include "app/store/getters.hpp"

#include <cmath>

#include "app/compat/text.hpp"
#include "app/store/foundation.hpp"
#include "app/store/owner.hpp"
#include "app/store/settings.hpp"
#include "app/store/values.hpp"

namespace app::store {

std::string _saved_base() {
  const Json doc = load_settings();
  const Json& v = values::get(doc, "baseCurrency");
  if (!values::truthy(v) || !v.is_string()) return "USD";
  std::string code = app::compat::text::upper(v.get<std::string>());
  return is_valid_base(code) ? code : "USD";
}

std::vector<std::string> blocked_services() {
  const Json doc = load_settings();
  const Json& v = values::get(doc, "blockedServices");
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& e : v)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

bool offline_mode() { return values::truthy(values::get(load_settings(), "offlineMode")); }

bool first_run_done() {
  const Json doc = load_settings();
  const Json& v = values::get(doc, "firstRunDone");
  return v.is_boolean() && v.get<bool>();
}

bool is_mcp_demo() { return _owner_sid() == MCP_DEMO_SID; }

bool _assistant_enabled() {
  if (is_mcp_demo()) return false;
  const Json doc = load_settings();
  if (!doc.contains("assistantEnabled")) return true;
  return values::truthy(doc["assistantEnabled"]);
}

int _context_trade_months() {
  const Json doc = load_settings();
  if (!doc.contains("contextTradeMonths")) return 3;
  const Json& v = doc["contextTradeMonths"];
  double n;
  if (v.is_number_integer()) {
    n = static_cast<double>(v.get<std::int64_t>());
  } else if (v.is_number_unsigned()) {
    n = static_cast<double>(v.get<std::uint64_t>());
  } else if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isnan(d)) return 3;
    n = std::trunc(d);
  } else if (v.is_boolean()) {
    n = v.get<bool>() ? 1 : 0;
  } else if (auto i = values::int_text(v)) {
    n = static_cast<double>(*i);
  } else {
    return 3;
  }
  if (n > 24) return 24;
  if (n < 0) return 0;
  return static_cast<int>(n);
}

}  // namespace app::store
