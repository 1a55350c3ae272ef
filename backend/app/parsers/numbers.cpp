#include "app/parsers/numbers.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "app/compat/numbers.hpp"
#include "app/compat/text.hpp"

namespace app::parsers {

namespace {

constexpr std::string_view MINUS_SIGN = "\xE2\x88\x92";  // U+2212

std::string_view strip_quotes(std::string_view s) noexcept {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

// Length of the UTF-8 sequence starting at s[i] and its code point; an invalid byte counts as a
// one-byte sequence that is no grouping character.
std::pair<std::size_t, char32_t> code_point(std::string_view s, std::size_t i) noexcept {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  if (b < 0x80 || i + n > s.size()) return {1, b < 0x80 ? char32_t(b) : char32_t(0xFFFD)};
  char32_t cp = b & (0x3F >> (n - 1));
  for (std::size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return {1, 0xFFFD};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {n, cp};
}

bool is_grouping(char32_t c) noexcept { return c == U'\'' || c == U'\u2019' || compat::text::is_space(c); }

// Trimmed, unquoted, with every grouping character deleted wherever it stands.
std::string clean(std::optional<std::string_view> value) {
  const auto s = strip_quotes(compat::text::strip_view(value.value_or(std::string_view{})));
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto [n, cp] = code_point(s, i);
    if (!is_grouping(cp)) out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

// Minus when the text starts with "-" or U+2212; the whole leading run of signs is removed.
bool take_signs(std::string_view& s) noexcept {
  const bool neg = s.starts_with('-') || s.starts_with(MINUS_SIGN);
  for (;;) {
    if (s.starts_with('-') || s.starts_with('+')) {
      s.remove_prefix(1);
    } else if (s.starts_with(MINUS_SIGN)) {
      s.remove_prefix(MINUS_SIGN.size());
    } else {
      return neg;
    }
  }
}

// Digits with at most one ".", which may stand first or last; the value must be finite.
std::optional<double> read_plain(std::string_view digits) {
  bool any_digit = false;
  int dots = 0;
  for (char c : digits) {
    if (c == '.') {
      ++dots;
    } else if (c >= '0' && c <= '9') {
      any_digit = true;
    } else {
      return std::nullopt;
    }
  }
  if (!any_digit || dots > 1) return std::nullopt;
  return compat::numbers::parse_decimal(digits);
}

void erase_all(std::string& s, char c) { std::erase(s, c); }

void replace_all(std::string& s, char from, char to) {
  for (auto& c : s)
    if (c == from) c = to;
}

}  // namespace

MixedFloat mixed_float(std::optional<std::string_view> value) {
  const std::string cleaned = clean(value);
  std::string_view rest = cleaned;
  if (rest.empty()) return MixedFloat::none();
  const double sign = take_signs(rest) ? -1.0 : 1.0;
  if (rest.empty()) return MixedFloat::none();
  for (char c : rest)
    if (!(c >= '0' && c <= '9') && c != '.' && c != ',') return MixedFloat::none();
  std::string s(rest);
  const auto last_dot = s.rfind('.');
  const auto last_comma = s.rfind(',');
  if (last_dot != std::string::npos && last_comma != std::string::npos) {
    const char dec = last_dot > last_comma ? '.' : ',';
    erase_all(s, dec == '.' ? ',' : '.');
    if (std::count(s.begin(), s.end(), dec) > 1) return MixedFloat::none();
    replace_all(s, dec, '.');
  } else if (last_dot != std::string::npos || last_comma != std::string::npos) {
    const char sep = last_dot != std::string::npos ? '.' : ',';
    const auto first = s.find(sep);
    if (first != s.rfind(sep)) {
      // Two or more separators group thousands: every group after the first holds three digits.
      if (first == 0) return MixedFloat::none();
      std::size_t start = first + 1;
      for (;;) {
        const auto next = s.find(sep, start);
        const auto len = (next == std::string::npos ? s.size() : next) - start;
        if (len != 3) return MixedFloat::none();
        if (next == std::string::npos) break;
        start = next + 1;
      }
      erase_all(s, sep);
    } else if (s.size() - first - 1 == 3 && first > 0 && s[0] != '0') {
      return MixedFloat::ambiguous();
    } else {
      s[first] = '.';
    }
  }
  const auto v = read_plain(s);
  if (!v) return MixedFloat::none();
  return MixedFloat::number(*v * sign);
}

std::optional<std::pair<double, double>> both_readings(std::optional<std::string_view> value) {
  const std::string cleaned = clean(value);
  std::string_view rest = cleaned;
  const double sign = take_signs(rest) ? -1.0 : 1.0;
  const char sep = rest.find('.') != std::string_view::npos ? '.' : ',';
  std::string grouped(rest);
  erase_all(grouped, sep);
  std::string decimal(rest);
  replace_all(decimal, sep, '.');
  const auto g = compat::numbers::parse_decimal(grouped);
  const auto d = compat::numbers::parse_decimal(decimal);
  if (!g || !d) return std::nullopt;
  return std::pair{*g * sign, *d * sign};
}

std::optional<double> resolve_ambiguous(std::optional<std::string_view> value, std::optional<double> expected,
                                        double tol) {
  if (!expected || *expected == 0.0 || !std::isfinite(*expected)) return std::nullopt;
  const auto readings = both_readings(value);
  if (!readings) return std::nullopt;
  const double want = std::fabs(*expected);
  const double band = std::max(tol, want * tol);
  for (double r : {readings->first, readings->second})
    if (std::fabs(std::fabs(r) - want) <= band) return r;
  return std::nullopt;
}

std::optional<double> cz_float(std::optional<std::string_view> value) {
  const auto s = strip_quotes(compat::text::strip_view(value.value_or(std::string_view{})));
  if (s.empty()) return std::nullopt;
  std::string text(s);
  if (text.find(',') != std::string::npos) {
    erase_all(text, '.');
    replace_all(text, ',', '.');
  }
  return compat::numbers::parse_decimal(text);
}

std::optional<double> last_mark_float(std::optional<std::string_view> value) {
  const std::string_view s = value.value_or(std::string_view{});
  const auto comma = s.rfind(',');
  const auto point = s.rfind('.');
  if (comma == std::string_view::npos || point == std::string_view::npos || point < comma) return cz_float(s);
  std::string text(s);
  erase_all(text, ',');
  return cz_float(text);
}

}  // namespace app::parsers
