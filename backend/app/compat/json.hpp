#pragma once
// JSON text in the exact forms the system stores, hashes and compares: a writer with the
// separators, escapes and number texts of Python's json.dumps (", " and ": ", \uXXXX escapes in
// lower case with surrogate pairs, floats by shortest round trip, NaN/Infinity/-Infinity words,
// optional sorted keys, compact separators and indentation), and a reader that accepts those
// words and keeps member order and integers apart from floats. nlohmann's own dump() differs
// in all of these and must not be used for such texts.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace app::compat::json {

// A text that is no JSON (what(): "Expecting value: line 1 column 1 (char 0)" and the like,
// positions counted in characters), or a value the writer may not write.
class JsonError : public std::runtime_error {
 public:
  JsonError(const std::string& msg, std::size_t pos = 0, std::string reason = {})
      : std::runtime_error(msg), pos_(pos), reason_(std::move(reason)) {}
  std::size_t pos() const { return pos_; }  // character offset of a reading error
  // The message without its position ("Expecting value"); what() for a writing error.
  std::string reason() const { return reason_.empty() ? what() : reason_; }

 private:
  std::size_t pos_;
  std::string reason_;
};

struct DumpOptions {
  bool sort_keys = false;     // members ordered by key, by code point, at every level
  bool ensure_ascii = true;   // every character outside ASCII as \uXXXX
  bool allow_nan = true;      // false: NaN and the infinities raise JsonError
  bool compact = false;       // separators "," and ":" instead of ", " and ": "
  std::optional<int> indent;  // one line per item, this many blanks per level; item separator ","
};

// The canonical form used for digests and signatures: keys sorted, compact separators, ASCII
// escapes, non-finite numbers refused.
inline DumpOptions canonical() {
  DumpOptions o;
  o.sort_keys = true;
  o.compact = true;
  o.allow_nan = false;
  return o;
}

// json.dumps(value) with the given options. Text that is not valid UTF-8 is written with
// U+FFFD in place of each bad byte. Throws JsonError for binary or discarded values, and for
// NaN and infinities when allow_nan is false.
std::string dumps(const nlohmann::ordered_json& value, const DumpOptions& options = {});

// Appends the text of dumps() to `out`.
void dump_to(std::string& out, const nlohmann::ordered_json& value, const DumpOptions& options = {});

// json.loads(text): members keep their order (a repeated key keeps its first place and takes
// the last value), integers stay integers (beyond the 64-bit ranges they become floats), a
// number with a fraction or exponent is a float, and NaN, Infinity and -Infinity are read.
// Strings must be valid UTF-8; a lone surrogate escape becomes U+FFFD. Nesting deeper than
// 1000 levels is refused. Throws JsonError.
nlohmann::ordered_json loads(std::string_view text);

}  // namespace app::compat::json
