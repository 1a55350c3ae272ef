#pragma once
// Number texts in the exact forms the rest of the system hashes, stores and compares: the
// shortest round-trip float text with Python's layout rules, decimal rounding on the exact
// binary value (ties to even), printf-style "%g"/"%.Nf" texts, and readers for number texts
// that come from statements, requests and settings.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace app::compat::numbers {

// Shortest digits that read back as the same double, laid out as Python's repr(float):
// positional for 1e-4 <= |x| < 1e16 (and zero) with at least one digit after the point
// ("1.0", "0.0001", "-0.0"), otherwise exponent form with a signed exponent of at least two
// digits ("1e-05", "1e+16", "1.5e+16"); "inf", "-inf" and "nan" for the non-finite values.
std::string repr(double x);

// Python's round(x, ndigits) for a float: the nearest multiple of 10**-ndigits to the exact
// binary value of x, ties to even (round(2.675, 2) == 2.67, round(0.5) == 0.0). ndigits may be
// negative. Zero results keep the sign of x; non-finite x comes back unchanged.
// Throws std::overflow_error when the rounded value is too large for a double.
double round(double x, int ndigits = 0);

// round(x) as an integer (ties to even). Throws std::domain_error for NaN and infinities and
// std::overflow_error when the result does not fit in 64 bits.
std::int64_t round_to_int(double x);

// Python's '%.<precision>g' % x (precision 0 counts as 1): "1e-05", "123457", "1.5", "-0".
std::string format_g(double x, int precision = 6);

// Python's '%.<decimals>f' % x: the exact value rounded half-even ("2.67" for 2.675, "-0.00").
std::string format_fixed(double x, int decimals);

// Statement and request numbers: blanks trimmed at both ends, an optional sign, digits with at
// most one "." (".5" and "5." allowed), an optional exponent. Refuses words such as "nan" or
// "inf", underscores and any text whose value is not finite ("1e400"), so a non-number never
// becomes a quantity. nullopt when the text is refused.
std::optional<double> parse_decimal(std::string_view text);

// Python's float(text): as parse_decimal, plus underscores between digits, the words "nan",
// "inf" and "infinity" in any letter case with an optional sign, and overflow to infinity.
// nullopt where Python raises ValueError.
std::optional<double> parse_float(std::string_view text);

// Python's int(text) in base 10: blanks trimmed, an optional sign, digits with single
// underscores between them; "1.0", "1e3" and "" are refused. nullopt when refused or when the
// value does not fit in 64 bits.
std::optional<std::int64_t> parse_int(std::string_view text);

// True for the characters Python's str.strip() removes (Unicode white space), given as a code
// point.
bool is_space(char32_t c);

// `text` (UTF-8) without the white space at both ends, as Python's str.strip() would trim it.
std::string_view strip_spaces(std::string_view text);

}  // namespace app::compat::numbers
