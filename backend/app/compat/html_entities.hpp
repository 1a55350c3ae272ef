#pragma once
// Character references of HTML text, decoded by the HTML standard's rules: named references
// (including those the standard accepts without the closing semicolon, matched longest first),
// decimal and hexadecimal numeric references with the standard's replacements for forbidden
// numbers. One linear pass; bytes that are not part of a reference are copied unchanged.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace app::compat::html {

// The text with every character reference replaced.
std::string unescape(std::string_view text);

// Table lookups behind `unescape`: the value of a named reference written exactly `name` (with
// its ";" when the table lists it so), the replacement of a forbidden numeric reference, and
// whether a numeric reference of that code point is dropped.
std::optional<std::string_view> named_reference(std::string_view name);
std::optional<std::string_view> invalid_numeric(std::uint32_t code);
bool dropped_code_point(std::uint32_t code);
// The longest named reference that `text` begins with: its length and value ({0, ""} for none).
std::pair<std::size_t, std::string_view> longest_named_prefix(std::string_view text);

}  // namespace app::compat::html
