#pragma once
// How the store reads the loosely typed values of stored JSON documents: truth values, the text
// form of a value, and numbers read from numbers, booleans or number texts. Shared by every
// settings view so that each one cleans stored values by the same rules.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/store/foundation.hpp"

namespace app::store::values {

// False for null, false, numeric zero, "", [] and {}; true for everything else.
bool truthy(const Json& v);

// The member `key` of `obj`, or null when `obj` is no object or lacks it.
const Json& get(const Json& obj, std::string_view key);

// `obj[key]` when truthy, else an empty object.
Json object_or_empty(const Json& obj, std::string_view key);

// Text form: a text as it is, an integer in decimal, a float as its shortest repr, true/false as
// "True"/"False", null as "None", lists and objects as their JSON text.
std::string text_form(const Json& v);

// A number as a double: numbers as they are, true/false as 1/0, text as a decimal float literal
// with white space around it (the words inf, infinity and nan included). nullopt otherwise.
std::optional<double> as_double(const Json& v);

// A whole decimal number from text (optional sign, white space around it), nullopt otherwise.
std::optional<std::int64_t> int_text(const Json& v);

// Correct rounding to 2 decimals, exact halves to the even neighbour.
double round2(double x);

// max(lo, min(hi, v)) with ordinary comparisons: NaN and +inf end at hi, -inf at lo.
double clamp(double v, double lo, double hi);

// Truncates toward zero and clamps into the 64-bit range.
std::int64_t trunc_int(double v);

// The first 8 lower-case hex digits of a random version-4 UUID.
std::string new_short_id();

}  // namespace app::store::values
