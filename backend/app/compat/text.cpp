#include "app/compat/text.hpp"

#include <algorithm>
#include <stdexcept>

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

namespace app::compat::text {
namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

inline bool is_cont(unsigned char b) noexcept { return (b & 0xC0) == 0x80; }

// Decodes one code point at s[i], advancing i. Ill-formed input yields U+FFFD and skips the maximal
// ill-formed subpart: the longest prefix of a well-formed sequence (at least one byte), which is the
// rule Python's 'replace' handler and the Unicode standard's recommended practice share.
char32_t next_cp(std::string_view s, std::size_t& i, bool* bad = nullptr) noexcept {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int need;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++i;
    if (bad) *bad = true;
    return REPLACEMENT;
  }
  std::size_t j = i + 1;
  for (int k = 0; k < need; ++k, ++j) {
    if (j >= s.size()) {
      i = j;
      if (bad) *bad = true;
      return REPLACEMENT;
    }
    const auto b = static_cast<unsigned char>(s[j]);
    const unsigned char l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
    if (b < l || b > h) {
      i = j;
      if (bad) *bad = true;
      return REPLACEMENT;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  i = j;
  return cp;
}

// Decodes the code point that ends just before byte `end` (valid UTF-8 assumed; a stray
// continuation byte counts as one code point).
std::size_t prev_start(std::string_view s, std::size_t end) noexcept {
  std::size_t i = end - 1;
  std::size_t stop = end >= 4 ? end - 4 : 0;
  while (i > stop && is_cont(static_cast<unsigned char>(s[i]))) --i;
  return i;
}

char32_t cp_at(std::string_view s, std::size_t i) noexcept { return next_cp(s, i); }

icu::UnicodeString to_icu(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string from_icu(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

const icu::Normalizer2& normalizer(Form form) {
  UErrorCode err = U_ZERO_ERROR;
  const icu::Normalizer2* n = nullptr;
  switch (form) {
    case Form::NFC: n = icu::Normalizer2::getNFCInstance(err); break;
    case Form::NFD: n = icu::Normalizer2::getNFDInstance(err); break;
    case Form::NFKC: n = icu::Normalizer2::getNFKCInstance(err); break;
    case Form::NFKD: n = icu::Normalizer2::getNFKDInstance(err); break;
  }
  if (U_FAILURE(err) || n == nullptr) throw std::runtime_error("Unicode normaliser unavailable");
  return *n;
}

template <class Pred>
bool all_of_cps(std::string_view s, Pred pred) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size();) {
    if (!pred(next_cp(s, i))) return false;
  }
  return true;
}

bool cp_isdecimal(char32_t c) { return u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) == U_NT_DECIMAL; }
bool cp_isdigit(char32_t c) {
  const auto t = u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE);
  return t == U_NT_DECIMAL || t == U_NT_DIGIT;
}
bool cp_isnumeric(char32_t c) { return u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE; }
bool cp_isalpha(char32_t c) {
  switch (u_charType(c)) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER: return true;
    default: return false;
  }
}

template <class J>
bool truthy_impl(const J& v) noexcept {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return false;
    case nlohmann::json::value_t::boolean: return v.template get<bool>();
    case nlohmann::json::value_t::number_integer: return v.template get<std::int64_t>() != 0;
    case nlohmann::json::value_t::number_unsigned: return v.template get<std::uint64_t>() != 0;
    case nlohmann::json::value_t::number_float: return v.template get<double>() != 0.0;
    case nlohmann::json::value_t::string: return !v.template get_ref<const typename J::string_t&>().empty();
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object: return !v.empty();
    case nlohmann::json::value_t::binary: return !v.get_binary().empty();
    default: return true;
  }
}

// Code points from `chars`, for strip(chars).
std::u32string cp_set(std::string_view chars) { return to_u32(chars); }

}  // namespace

// --- Code points -------------------------------------------------------------------------------

bool is_space(char32_t c) noexcept {
  if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_line_break(char32_t c) noexcept {
  switch (c) {
    case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x1C: case 0x1D: case 0x1E: case 0x85:
    case 0x2028: case 0x2029: return true;
    default: return false;
  }
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::u32string to_u32(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) out.push_back(next_cp(s, i));
  return out;
}

std::string to_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

// --- Length and cuts ---------------------------------------------------------------------------

std::size_t length(std::string_view s) noexcept {
  std::size_t n = 0;
  for (unsigned char b : s) n += !is_cont(b);
  return n;
}

std::string_view prefix(std::string_view s, std::size_t n) noexcept {
  std::size_t i = 0;
  for (std::size_t seen = 0; i < s.size(); ++i) {
    if (!is_cont(static_cast<unsigned char>(s[i]))) {
      if (seen == n) break;
      ++seen;
    }
  }
  return s.substr(0, i);
}

std::string slice(std::string_view s, std::optional<std::ptrdiff_t> start,
                  std::optional<std::ptrdiff_t> stop) {
  const auto len = static_cast<std::ptrdiff_t>(length(s));
  auto clip = [len](std::optional<std::ptrdiff_t> v, std::ptrdiff_t dflt) {
    if (!v) return dflt;
    std::ptrdiff_t x = *v < 0 ? *v + len : *v;
    return std::clamp<std::ptrdiff_t>(x, 0, len);
  };
  const auto a = clip(start, 0), b = clip(stop, len);
  if (a >= b) return {};
  const auto head = prefix(s, static_cast<std::size_t>(a)).size();
  return std::string(prefix(s.substr(head), static_cast<std::size_t>(b - a)));
}

// --- White space -------------------------------------------------------------------------------

std::string_view lstrip_view(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = i;
    if (!is_space(next_cp(s, j))) break;
    i = j;
  }
  return s.substr(i);
}

std::string_view rstrip_view(std::string_view s) noexcept {
  std::size_t end = s.size();
  while (end > 0) {
    const std::size_t st = prev_start(s, end);
    if (!is_space(cp_at(s, st))) break;
    end = st;
  }
  return s.substr(0, end);
}

std::string_view strip_view(std::string_view s) noexcept { return rstrip_view(lstrip_view(s)); }
std::string strip(std::string_view s) { return std::string(strip_view(s)); }
std::string lstrip(std::string_view s) { return std::string(lstrip_view(s)); }
std::string rstrip(std::string_view s) { return std::string(rstrip_view(s)); }

std::string lstrip(std::string_view s, std::string_view chars) {
  const auto set = cp_set(chars);
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = i;
    if (set.find(next_cp(s, j)) == std::u32string::npos) break;
    i = j;
  }
  return std::string(s.substr(i));
}

std::string rstrip(std::string_view s, std::string_view chars) {
  const auto set = cp_set(chars);
  std::size_t end = s.size();
  while (end > 0) {
    const std::size_t st = prev_start(s, end);
    if (set.find(cp_at(s, st)) == std::u32string::npos) break;
    end = st;
  }
  return std::string(s.substr(0, end));
}

std::string strip(std::string_view s, std::string_view chars) { return rstrip(lstrip(s, chars), chars); }

std::vector<std::string> split(std::string_view s, int maxsplit) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (true) {
    // Skip the white space before the next piece.
    while (i < s.size()) {
      std::size_t j = i;
      if (!is_space(next_cp(s, j))) break;
      i = j;
    }
    if (i >= s.size()) break;
    if (maxsplit >= 0 && static_cast<int>(out.size()) == maxsplit) {
      out.emplace_back(rstrip_view(s.substr(i)));
      break;
    }
    std::size_t start = i;
    while (i < s.size()) {
      std::size_t j = i;
      if (is_space(next_cp(s, j))) break;
      i = j;
    }
    out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

std::vector<std::string> split(std::string_view s, std::string_view sep, int maxsplit) {
  if (sep.empty()) throw std::invalid_argument("empty separator");
  std::vector<std::string> out;
  std::size_t start = 0;
  while (maxsplit < 0 || static_cast<int>(out.size()) < maxsplit) {
    const auto at = s.find(sep, start);
    if (at == std::string_view::npos) break;
    out.emplace_back(s.substr(start, at - start));
    start = at + sep.size();
  }
  out.emplace_back(s.substr(start));
  return out;
}

std::vector<std::string> splitlines(std::string_view s, bool keepends) {
  std::vector<std::string> out;
  std::size_t start = 0, i = 0;
  while (i < s.size()) {
    const std::size_t at = i;
    const char32_t c = next_cp(s, i);
    if (!is_line_break(c)) continue;
    if (c == '\r' && i < s.size() && s[i] == '\n') ++i;
    out.emplace_back(s.substr(start, (keepends ? i : at) - start));
    start = i;
  }
  if (start < s.size()) out.emplace_back(s.substr(start));
  return out;
}

// --- Case and normalisation --------------------------------------------------------------------

std::string upper(std::string_view s) {
  auto u = to_icu(s);
  u.toUpper(icu::Locale::getRoot());
  return from_icu(u);
}

std::string lower(std::string_view s) {
  auto u = to_icu(s);
  u.toLower(icu::Locale::getRoot());
  return from_icu(u);
}

std::string casefold(std::string_view s) {
  auto u = to_icu(s);
  u.foldCase(U_FOLD_CASE_DEFAULT);
  return from_icu(u);
}

std::string normalize(Form form, std::string_view s) {
  UErrorCode err = U_ZERO_ERROR;
  auto out = normalizer(form).normalize(to_icu(s), err);
  if (U_FAILURE(err)) throw std::runtime_error(std::string("Unicode normalisation failed: ") + u_errorName(err));
  return from_icu(out);
}

std::string nfc(std::string_view s) { return normalize(Form::NFC, s); }
std::string nfkd(std::string_view s) { return normalize(Form::NFKD, s); }

bool is_normalized(Form form, std::string_view s) {
  UErrorCode err = U_ZERO_ERROR;
  const bool ok = normalizer(form).isNormalized(to_icu(s), err);
  if (U_FAILURE(err)) throw std::runtime_error(std::string("Unicode normalisation failed: ") + u_errorName(err));
  return ok;
}

int combining(char32_t c) noexcept { return u_getCombiningClass(static_cast<UChar32>(c)); }

// --- Character classes -------------------------------------------------------------------------

bool isdigit(std::string_view s) { return all_of_cps(s, cp_isdigit); }
bool isdecimal(std::string_view s) { return all_of_cps(s, cp_isdecimal); }
bool isnumeric(std::string_view s) { return all_of_cps(s, cp_isnumeric); }
bool isalpha(std::string_view s) { return all_of_cps(s, cp_isalpha); }
bool isalnum(std::string_view s) {
  return all_of_cps(s, [](char32_t c) { return cp_isalpha(c) || cp_isnumeric(c); });
}
bool isspace(std::string_view s) { return all_of_cps(s, is_space); }

// --- UTF-8 decoding ----------------------------------------------------------------------------

std::string decode_latin1(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 8);
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string decode_utf8_replace(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Copy the well-formed run in one go; only ill-formed bytes go through the decoder.
    const std::size_t start = i;
    bool bad = false;
    std::size_t j = i;
    while (j < bytes.size()) {
      const std::size_t at = j;
      next_cp(bytes, j, &bad);
      if (bad) {
        j = at;
        break;
      }
    }
    out.append(bytes.substr(start, j - start));
    i = j;
    if (bad) {
      next_cp(bytes, i);
      append_utf8(out, REPLACEMENT);
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) noexcept {
  bool bad = false;
  for (std::size_t i = 0; i < bytes.size() && !bad;) next_cp(bytes, i, &bad);
  return !bad;
}

// --- JSON truthiness ---------------------------------------------------------------------------

bool truthy(const nlohmann::json& v) noexcept { return truthy_impl(v); }
bool truthy(const nlohmann::ordered_json& v) noexcept { return truthy_impl(v); }

}  // namespace app::compat::text
