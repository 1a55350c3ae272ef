#include "app/compat/numbers.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace app::compat::numbers {
namespace {

// Python's round() leaves x unchanged beyond this many decimals and gives a zero below the
// negative bound: no double has digits that far out.
constexpr int NDIGITS_MAX = 323;
constexpr int NDIGITS_MIN = -308;

// The shortest digits of |x| and its decimal exponent E, value = d1.d2d3... x 10**E.
struct Shortest {
  std::string digits;
  int exponent = 0;
};

Shortest shortest(double x) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
  Shortest out;
  const char* p = buf;
  for (; p < res.ptr && *p != 'e'; ++p) {
    if (*p != '.') out.digits.push_back(*p);
  }
  if (p < res.ptr) std::from_chars(p + 1 + (p[1] == '+'), res.ptr, out.exponent);
  // The shortest form never ends in a zero except for zero itself.
  while (out.digits.size() > 1 && out.digits.back() == '0') out.digits.pop_back();
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decodes the UTF-8 character at the start of `s`; length 0 when the bytes are no character.
std::pair<char32_t, std::size_t> decode_front(std::string_view s) {
  auto b = static_cast<unsigned char>(s[0]);
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (n == 0 || n > s.size()) return {0, 0};
  char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t i = 1; i < n; ++i) {
    auto cb = static_cast<unsigned char>(s[i]);
    if ((cb & 0xC0) != 0x80) return {0, 0};
    c = (c << 6) | (cb & 0x3F);
  }
  return {c, n};
}

// Reads a validated unsigned decimal body ("12.5e-3", no sign) into a double. Values beyond the
// double range become infinity, values too small to hold become zero.
double read_body(std::string_view body) {
  double v = 0;
  auto res = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  if (res.ec != std::errc::result_out_of_range) return v;
  // Tell overflow from underflow by the position of the first significant digit.
  std::size_t e = body.find_first_of("eE");
  std::string_view mant = body.substr(0, e);
  long long exp10 = 0;
  if (e != std::string_view::npos) {
    std::string_view ex = body.substr(e + 1);
    bool neg = !ex.empty() && ex[0] == '-';
    if (!ex.empty() && (ex[0] == '-' || ex[0] == '+')) ex.remove_prefix(1);
    for (char c : ex) {
      exp10 = exp10 * 10 + (c - '0');
      if (exp10 > 100000) break;
    }
    if (neg) exp10 = -exp10;
  }
  std::size_t dot = mant.find('.');
  std::string_view ip = mant.substr(0, dot);
  std::string_view fp = dot == std::string_view::npos ? std::string_view{} : mant.substr(dot + 1);
  std::size_t lead = ip.find_first_not_of('0');
  long long mag;
  if (lead != std::string_view::npos) {
    mag = static_cast<long long>(ip.size() - lead) + exp10;
  } else {
    std::size_t fl = fp.find_first_not_of('0');
    if (fl == std::string_view::npos) return 0.0;
    mag = -static_cast<long long>(fl) + exp10;
  }
  return mag > 0 ? std::numeric_limits<double>::infinity() : 0.0;
}

// Checks "digits[.digits][e[sign]digits]" with at least one mantissa digit.
bool valid_body(std::string_view s) {
  std::size_t i = 0, n = s.size(), mant_digits = 0;
  while (i < n && is_digit(s[i])) ++i, ++mant_digits;
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && is_digit(s[i])) ++i, ++mant_digits;
  }
  if (mant_digits == 0) return false;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t start = i;
    while (i < n && is_digit(s[i])) ++i;
    if (i == start) return false;
  }
  return i == n;
}

// Splits off one leading sign; true when it was "-".
bool take_sign(std::string_view& s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    bool neg = s[0] == '-';
    s.remove_prefix(1);
    return neg;
  }
  return false;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// Removes underscores that stand between two digits; false for any other underscore.
bool drop_underscores(std::string_view s, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      if (i == 0 || i + 1 == s.size() || !is_digit(s[i - 1]) || !is_digit(s[i + 1])) return false;
      continue;
    }
    out.push_back(s[i]);
  }
  return true;
}

double checked_read(std::string_view text, double sign) {
  double v = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::fixed);
  if (res.ec == std::errc::result_out_of_range) throw std::overflow_error("rounded value too large to represent");
  return sign * v;
}

}  // namespace

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view strip_spaces(std::string_view text) {
  while (!text.empty()) {
    auto [c, n] = decode_front(text);
    if (n == 0 || !is_space(c)) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && text.size() - start < 4) --start;
    auto [c, n] = decode_front(text.substr(start));
    if (n == 0 || start + n != text.size() || !is_space(c)) break;
    text.remove_suffix(n);
  }
  return text;
}

std::string repr(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  Shortest s = shortest(x);
  std::string out;
  if (std::signbit(x)) out.push_back('-');
  const int n = static_cast<int>(s.digits.size());
  const int e = s.exponent;
  if (e >= -4 && e < 16) {
    if (e >= 0) {
      if (n <= e + 1) {
        out += s.digits;
        out.append(static_cast<std::size_t>(e + 1 - n), '0');
        out += ".0";
      } else {
        out.append(s.digits, 0, static_cast<std::size_t>(e + 1));
        out.push_back('.');
        out.append(s.digits, static_cast<std::size_t>(e + 1));
      }
    } else {
      out += "0.";
      out.append(static_cast<std::size_t>(-e - 1), '0');
      out += s.digits;
    }
  } else {
    out.push_back(s.digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(s.digits, 1);
    }
    out.push_back('e');
    out.push_back(e < 0 ? '-' : '+');
    int ae = e < 0 ? -e : e;
    if (ae < 10) out.push_back('0');
    out += std::to_string(ae);
  }
  return out;
}

double round(double x, int ndigits) {
  if (!std::isfinite(x) || x == 0.0 || ndigits > NDIGITS_MAX) return x;
  if (ndigits < NDIGITS_MIN) return 0.0 * x;
  const double sign = std::signbit(x) ? -1.0 : 1.0;
  const double ax = std::fabs(x);
  if (ndigits >= 0) {
    // to_chars rounds the exact binary value, ties to even.
    std::string buf(static_cast<std::size_t>(ndigits) + 330, '\0');
    auto res = std::to_chars(buf.data(), buf.data() + buf.size(), ax, std::chars_format::fixed, ndigits);
    return checked_read(std::string_view(buf.data(), static_cast<std::size_t>(res.ptr - buf.data())), sign);
  }
  // Rounding to tens, hundreds, ...: |x| below 1 always gives zero; above it the exact integer
  // digits plus "is there a fraction" decide the tie.
  if (ax < 1.0) return 0.0 * x;
  const double ip = std::trunc(ax);
  const bool has_fraction = ip != ax;
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, ip, std::chars_format::fixed, 0);
  const std::size_t k = static_cast<std::size_t>(-ndigits);
  const std::size_t len = static_cast<std::size_t>(res.ptr - buf);
  std::string digits(len < k ? k - len : 0, '0');  // zeros in front keep k digits to round at
  digits.append(buf, len);
  std::string kept = digits.substr(0, digits.size() - k);
  std::string rest = digits.substr(digits.size() - k);
  int cmp;  // rest (plus fraction) against one half of the unit
  if (rest[0] != '5') {
    cmp = rest[0] < '5' ? -1 : 1;
  } else {
    bool more = has_fraction || rest.find_first_not_of('0', 1) != std::string::npos;
    cmp = more ? 1 : 0;
  }
  bool up = cmp > 0 || (cmp == 0 && !kept.empty() && (kept.back() - '0') % 2 == 1);
  if (kept.empty()) kept = "0";
  if (up) {
    int i = static_cast<int>(kept.size()) - 1;
    while (i >= 0 && kept[static_cast<std::size_t>(i)] == '9') kept[static_cast<std::size_t>(i--)] = '0';
    if (i < 0) kept.insert(kept.begin(), '1');
    else ++kept[static_cast<std::size_t>(i)];
  }
  kept.append(k, '0');
  return checked_read(kept, sign);
}

std::int64_t round_to_int(double x) {
  if (std::isnan(x)) throw std::domain_error("cannot convert float NaN to integer");
  if (std::isinf(x)) throw std::overflow_error("cannot convert float infinity to integer");
  const double r = std::nearbyint(x);  // the default rounding mode: nearest, ties to even
  if (r >= 9223372036854775808.0 || r < -9223372036854775808.0) throw std::overflow_error("integer out of range");
  return static_cast<std::int64_t>(r);
}

std::string format_g(double x, int precision) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  if (precision <= 0) precision = precision < 0 ? 6 : 1;
  std::string buf(static_cast<std::size_t>(precision) + 40, '\0');
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::general, precision);
  buf.resize(static_cast<std::size_t>(res.ptr - buf.data()));
  return buf;
}

std::string format_fixed(double x, int decimals) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  if (decimals < 0) decimals = 0;
  std::string buf(static_cast<std::size_t>(decimals) + 330, '\0');
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::fixed, decimals);
  buf.resize(static_cast<std::size_t>(res.ptr - buf.data()));
  return buf;
}

std::optional<double> parse_decimal(std::string_view text) {
  std::string_view s = strip_spaces(text);
  bool neg = take_sign(s);
  if (!valid_body(s)) return std::nullopt;
  double v = read_body(s);
  if (!std::isfinite(v)) return std::nullopt;
  return neg ? -v : v;
}

std::optional<double> parse_float(std::string_view text) {
  std::string_view s = strip_spaces(text);
  bool neg = take_sign(s);
  double v;
  if (iequals(s, "nan")) {
    v = std::numeric_limits<double>::quiet_NaN();
  } else if (iequals(s, "inf") || iequals(s, "infinity")) {
    v = std::numeric_limits<double>::infinity();
  } else {
    std::string body;
    if (!drop_underscores(s, body) || !valid_body(body)) return std::nullopt;
    v = read_body(body);
  }
  return neg ? -v : v;
}

std::optional<std::int64_t> parse_int(std::string_view text) {
  std::string_view s = strip_spaces(text);
  bool neg = take_sign(s);
  if (s.empty() || !is_digit(s.front()) || !is_digit(s.back())) return std::nullopt;
  // Accumulate as a negative number so that the most negative value fits.
  std::int64_t acc = 0;
  constexpr std::int64_t lo = std::numeric_limits<std::int64_t>::min();
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      if (!is_digit(s[i + 1]) || !is_digit(s[i - 1])) return std::nullopt;
      continue;
    }
    if (!is_digit(c)) return std::nullopt;
    int d = c - '0';
    if (acc < (lo + d) / 10) return std::nullopt;
    acc = acc * 10 - d;
  }
  if (!neg) {
    if (acc == lo) return std::nullopt;
    return -acc;
  }
  return acc;
}

}  // namespace app::compat::numbers
