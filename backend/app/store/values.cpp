#include "app/store/values.hpp"

#include <cmath>
#include <limits>
#include <random>

#include "app/compat/json.hpp"
#include "app/compat/numbers.hpp"
#include "app/compat/text.hpp"

namespace app::store::values {

namespace numbers = app::compat::numbers;

bool truthy(const Json& v) { return app::compat::text::truthy(v); }

const Json& get(const Json& obj, std::string_view key) {
  static const Json null_value;
  if (!obj.is_object()) return null_value;
  auto it = obj.find(std::string(key));
  return it == obj.end() ? null_value : *it;
}

Json object_or_empty(const Json& obj, std::string_view key) {
  const Json& v = get(obj, key);
  return truthy(v) ? v : Json::object();
}

std::string text_form(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return v.get<std::string>();
    case Json::value_t::number_integer:
      return std::to_string(v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(v.get<std::uint64_t>());
    case Json::value_t::number_float:
      return numbers::repr(v.get<double>());
    case Json::value_t::boolean:
      return v.get<bool>() ? "True" : "False";
    case Json::value_t::null:
      return "None";
    default:
      return app::compat::json::dumps(v);
  }
}

std::optional<double> as_double(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_integer:
      return static_cast<double>(v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return static_cast<double>(v.get<std::uint64_t>());
    case Json::value_t::number_float:
      return v.get<double>();
    case Json::value_t::boolean:
      return v.get<bool>() ? 1.0 : 0.0;
    case Json::value_t::string: {
      return numbers::parse_float(v.get_ref<const std::string&>());
    }
    default:
      return std::nullopt;
  }
}

std::optional<std::int64_t> int_text(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  return numbers::parse_int(v.get_ref<const std::string&>());
}

double round2(double x) {
  if (!std::isfinite(x)) return x;
  return numbers::round(x, 2);
}

double clamp(double v, double lo, double hi) {
  double m = (v < hi) ? v : hi;  // min keeps hi unless v is strictly smaller
  return (m > lo) ? m : lo;      // max keeps lo unless the result is strictly greater
}

std::int64_t trunc_int(double v) {
  if (std::isnan(v)) return 0;
  double t = std::trunc(v);
  if (t >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (t <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(t);
}

std::string new_short_id() {
  thread_local std::mt19937 rng{std::random_device{}()};
  static const char* hex = "0123456789abcdef";
  std::uint32_t r = rng();
  std::string out(8, '0');
  for (int i = 7; i >= 0; --i) {
    out[i] = hex[r & 0xF];
    r >>= 4;
  }
  return out;
}

}  // namespace app::store::values
