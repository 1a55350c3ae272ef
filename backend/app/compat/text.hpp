#pragma once
// Python-compatible text rules. Stored ids, digests and parsed statement cells were defined by the
// way Python's str treats text, so the same rules live here once: the Unicode white-space set of
// str.strip()/str.split(), the line boundaries of str.splitlines(), lengths and cuts counted in code
// points, full Unicode case mapping and folding, normalisation forms and combining classes, the
// 'replace' error handling of bytes.decode('utf-8'), and the truthiness of decoded JSON values.
// Text is UTF-8 in std::string; positions and lengths are code points unless a name says bytes.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace app::compat::text {

// --- Code points -------------------------------------------------------------------------------

// White space as str.isspace() knows it (category Zs or bidi class WS/B/S): \t \n \v \f \r,
// \x1c-\x1f, space, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_space(char32_t c) noexcept;

// Line boundaries of str.splitlines(): \n \r \v \f \x1c \x1d \x1e U+0085 U+2028 U+2029.
bool is_line_break(char32_t c) noexcept;

// Decodes valid UTF-8 into code points and back. Invalid input bytes decode as U+FFFD by the same
// rule as decode_utf8_replace().
std::u32string to_u32(std::string_view s);
std::string to_utf8(std::u32string_view s);
void append_utf8(std::string& out, char32_t c);

// --- Length and cuts ---------------------------------------------------------------------------

// len(s): the number of code points.
std::size_t length(std::string_view s) noexcept;

// s[start:stop] with Python's slice rules (negative positions count from the end, out-of-range
// positions are clipped, a missing bound means the matching end).
std::string slice(std::string_view s, std::optional<std::ptrdiff_t> start,
                  std::optional<std::ptrdiff_t> stop = std::nullopt);

// s[:n] for n >= 0, without copying: the longest prefix of at most n code points.
std::string_view prefix(std::string_view s, std::size_t n) noexcept;

// --- White space -------------------------------------------------------------------------------

// str.strip(), str.lstrip(), str.rstrip() without arguments.
std::string_view strip_view(std::string_view s) noexcept;
std::string_view lstrip_view(std::string_view s) noexcept;
std::string_view rstrip_view(std::string_view s) noexcept;
std::string strip(std::string_view s);
std::string lstrip(std::string_view s);
std::string rstrip(std::string_view s);

// str.strip(chars) and friends: removes any of the code points in `chars` from the ends.
std::string strip(std::string_view s, std::string_view chars);
std::string lstrip(std::string_view s, std::string_view chars);
std::string rstrip(std::string_view s, std::string_view chars);

// str.split() without arguments: runs of white space separate, empty pieces never appear.
// maxsplit < 0 means no limit; after maxsplit splits the rest (left-stripped) is the last piece.
std::vector<std::string> split(std::string_view s, int maxsplit = -1);

// str.split(sep): every occurrence of the non-empty `sep` separates; empty pieces stay.
// Throws std::invalid_argument("empty separator") for an empty `sep`, as Python raises ValueError.
std::vector<std::string> split(std::string_view s, std::string_view sep, int maxsplit = -1);

// str.splitlines(keepends): lines ended by any is_line_break() code point or by "\r\n"; a final
// line break starts no extra line.
std::vector<std::string> splitlines(std::string_view s, bool keepends = false);

// --- Case and normalisation (ICU, no locale) ---------------------------------------------------

std::string upper(std::string_view s);     // str.upper():    "ß" -> "SS", "ﬁ" -> "FI"
std::string lower(std::string_view s);     // str.lower():    final sigma, "İ" -> "i̇"
std::string casefold(std::string_view s);  // str.casefold(): "ß" -> "ss"

enum class Form { NFC, NFD, NFKC, NFKD };
// unicodedata.normalize(form, s).
std::string normalize(Form form, std::string_view s);
std::string nfc(std::string_view s);
std::string nfkd(std::string_view s);
// unicodedata.is_normalized(form, s).
bool is_normalized(Form form, std::string_view s);
// unicodedata.combining(c): the canonical combining class, 0 for base characters.
int combining(char32_t c) noexcept;

// --- Character classes (str.isX(): false for the empty text) -----------------------------------

bool isdigit(std::string_view s);    // numeric type Digit or Decimal ("²" counts)
bool isdecimal(std::string_view s);  // numeric type Decimal only
bool isnumeric(std::string_view s);  // any numeric type ("½" counts)
bool isalpha(std::string_view s);    // categories Lu Ll Lt Lm Lo
bool isalnum(std::string_view s);    // each code point isalpha, isdecimal, isdigit or isnumeric
bool isspace(std::string_view s);    // each code point is_space()

// --- UTF-8 decoding ----------------------------------------------------------------------------

// bytes.decode('utf-8', 'replace'): each maximal ill-formed subpart becomes one U+FFFD
// (b"\xff\xfe" gives two, a truncated "\xe2\x82" one, an encoded surrogate "\xed\xa0\x80" three).
std::string decode_utf8_replace(std::string_view bytes);
// Latin-1 bytes as UTF-8 text: every byte is one character.
std::string decode_latin1(std::string_view bytes);

// Whether bytes.decode('utf-8') would succeed (no surrogates, no overlong forms).
bool is_valid_utf8(std::string_view bytes) noexcept;

// --- JSON truthiness ---------------------------------------------------------------------------

// bool() of the decoded value: null, false, 0, 0.0, "", [] and {} are false; everything else
// (NaN included) is true.
bool truthy(const nlohmann::json& v) noexcept;
bool truthy(const nlohmann::ordered_json& v) noexcept;

}  // namespace app::compat::text
