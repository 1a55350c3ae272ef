#pragma once
// Number cells written in any of the common locales: "1,234.56", "1.234,56", "1 234,56",
// "1'234.56", a hyphen or a Unicode minus, the whole cell sometimes in double quotes. The file's
// locale is never told, so a text with two plausible readings ("1,234": a thousand and more, or a
// little over one) is never guessed: mixed_float reports it as ambiguous and resolve_ambiguous
// settles it against a value the caller computes from other cells of the row.
//
// Every routine is a pure function. Unreadable text gives no number; so does any text whose
// value is not finite (NaN, infinities, digits beyond the double range), so such a value never
// reaches an import record.
#include <optional>
#include <string_view>
#include <utility>

namespace app::parsers {

// The three-way answer of mixed_float: a number, nothing readable, or two plausible readings.
class MixedFloat {
 public:
  enum class Kind : unsigned char { none, number, ambiguous };

  static MixedFloat none() noexcept { return MixedFloat(Kind::none, 0.0); }
  static MixedFloat number(double v) noexcept { return MixedFloat(Kind::number, v); }
  static MixedFloat ambiguous() noexcept { return MixedFloat(Kind::ambiguous, 0.0); }

  Kind kind() const noexcept { return kind_; }
  bool is_number() const noexcept { return kind_ == Kind::number; }
  bool is_ambiguous() const noexcept { return kind_ == Kind::ambiguous; }
  bool is_none() const noexcept { return kind_ == Kind::none; }
  // The number; 0.0 unless is_number(). An ambiguous answer carries no value (nor sign): the
  // caller settles it from the text with resolve_ambiguous.
  double value() const noexcept { return value_; }
  // The number, or nullopt for none and ambiguous.
  std::optional<double> as_optional() const noexcept {
    return is_number() ? std::optional<double>(value_) : std::nullopt;
  }

  friend bool operator==(const MixedFloat&, const MixedFloat&) = default;

 private:
  MixedFloat(Kind k, double v) noexcept : kind_(k), value_(v) {}
  Kind kind_;
  double value_;
};

// A number cell in any locale. White space, apostrophes and right single quotes are grouping
// and are dropped wherever they stand; a leading run of "+", "-" and U+2212 gives the sign (minus
// when it starts with a minus). Where both "." and "," occur, the rightmost kind is the decimal
// separator. Where one kind occurs more than once it groups thousands and every later group must
// hold three digits. A single separator followed by exactly three digits after a non-empty first
// group not starting with "0" is ambiguous. Anything but digits and separators after the sign
// gives none.
MixedFloat mixed_float(std::optional<std::string_view> value);

// The two readings of a text mixed_float found ambiguous: (separator groups thousands,
// separator is the decimal point), both signed. nullopt when either cannot be read.
std::optional<std::pair<double, double>> both_readings(std::optional<std::string_view> value);

// The reading of an ambiguous text whose magnitude lies within max(tol, |expected| * tol) of
// |expected| (bound inclusive), the thousands reading tried first; nullopt when `expected` is
// absent or zero or when neither reading lies in the band.
std::optional<double> resolve_ambiguous(std::optional<std::string_view> value, std::optional<double> expected,
                                        double tol = 0.02);

// A cell of the formats that always write a decimal comma: when the text holds a ",", every "."
// is dropped and every "," becomes "."; then it must read as a plain decimal number (optional
// sign and exponent). No grouping characters and no U+2212 minus.
std::optional<double> cz_float(std::optional<std::string_view> value);

// A cell of the formats that write either mark as the decimal point: where both "," and "."
// occur, the one standing last is the decimal mark and the other groups thousands ("1,234.56"
// and "1.234,56" both read 1234.56); otherwise the cz_float rule. Kept apart from cz_float, whose
// callers read "1,234.56" as 1.23456 by design.
std::optional<double> last_mark_float(std::optional<std::string_view> value);

}  // namespace app::parsers
