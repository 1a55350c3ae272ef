#include "app/compat/dates.hpp"

#include <array>
#include <cstdio>
#include <stdexcept>
#include <vector>

namespace app::compat::dates {
namespace {

using namespace std::chrono;

bool digit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly n digits at s[pos]; -1 when they are not all digits.
int fixed_digits(std::string_view s, std::size_t pos, std::size_t n) {
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (std::size_t k = pos; k < pos + n; ++k) {
    if (!digit(s[k])) return -1;
    v = v * 10 + (s[k] - '0');
  }
  return v;
}

std::optional<Date> make_date(int y, int m, int d) {
  if (y < 1 || y > 9999) return std::nullopt;
  Date ymd{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

void append2(std::string& out, long v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

void append_time(std::string& out, Micros t, Timespec spec, bool auto_fraction) {
  auto h = duration_cast<hours>(t);
  auto m = duration_cast<minutes>(t - h);
  auto s = duration_cast<seconds>(t - h - m);
  long us = static_cast<long>((t - h - m - s).count());
  append2(out, h.count());
  if (spec == Timespec::Hours) return;
  out.push_back(':');
  append2(out, m.count());
  if (spec == Timespec::Minutes) return;
  out.push_back(':');
  append2(out, s.count());
  if (spec == Timespec::Auto && (us == 0 || !auto_fraction)) return;
  char buf[24];
  if (spec == Timespec::Milliseconds) {
    std::snprintf(buf, sizeof buf, ".%03ld", us / 1000);
  } else if (spec == Timespec::Seconds) {
    return;
  } else {
    std::snprintf(buf, sizeof buf, ".%06ld", us);
  }
  out += buf;
}

// Offset "+HH:MM[:SS[.ffffff]]" with the parts shown only when not zero.
void append_offset(std::string& out, Micros off) {
  out.push_back(off < Micros{0} ? '-' : '+');
  Micros a = off < Micros{0} ? -off : off;
  auto h = duration_cast<hours>(a);
  auto m = duration_cast<minutes>(a - h);
  auto s = duration_cast<seconds>(a - h - m);
  long us = static_cast<long>((a - h - m - s).count());
  append2(out, h.count());
  out.push_back(':');
  append2(out, m.count());
  if (s.count() != 0 || us != 0) {
    out.push_back(':');
    append2(out, s.count());
    if (us != 0) {
      char buf[24];
      std::snprintf(buf, sizeof buf, ".%06ld", us);
      out += buf;
    }
  }
}

// "HH[:MM[:SS[.f{1,6}]]]" filling `t`; false when the text is not such a time.
bool parse_time(std::string_view s, Micros& t) {
  int h = fixed_digits(s, 0, 2);
  if (h < 0 || h > 23) return false;
  int mi = 0, se = 0;
  long us = 0;
  std::size_t p = 2;
  if (p < s.size()) {
    if (s[p] != ':' || (mi = fixed_digits(s, p + 1, 2)) < 0 || mi > 59) return false;
    p += 3;
    if (p < s.size()) {
      if (s[p] != ':' || (se = fixed_digits(s, p + 1, 2)) < 0 || se > 59) return false;
      p += 3;
      if (p < s.size()) {
        if (s[p] != '.') return false;
        std::size_t n = s.size() - p - 1;
        if (n < 1 || n > 6) return false;
        int f = fixed_digits(s, p + 1, n);
        if (f < 0) return false;
        us = f;
        for (std::size_t k = n; k < 6; ++k) us *= 10;
      }
    }
  }
  t = hours{h} + minutes{mi} + seconds{se} + Micros{us};
  return true;
}

// --- strptime ---------------------------------------------------------------------------------

constexpr std::array<std::string_view, 12> MONTHS = {"january", "february", "march",     "april",   "may",      "june",
                                                     "july",    "august",   "september", "october", "november", "december"};
constexpr std::array<std::string_view, 7> WEEKDAYS = {"monday", "tuesday",  "wednesday", "thursday",
                                                      "friday", "saturday", "sunday"};

bool space(char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1C && c <= 0x1F); }

// Bytes of the UTF-8 white-space character at pos, 0 when there is none. The set is Python's
// (str.isspace, and so a blank of a strptime layout): the ASCII blanks plus U+0085, U+00A0,
// U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F and U+3000. Exports written with a
// European locale put non-breaking spaces between the parts of a date.
std::size_t space_at(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[pos + k]); };
  const unsigned char c = at(0);
  if (c < 0x80) return space(static_cast<char>(c)) ? 1 : 0;
  if (c == 0xC2) return pos + 1 < s.size() && (at(1) == 0x85 || at(1) == 0xA0) ? 2 : 0;
  if (pos + 2 >= s.size()) return 0;
  const unsigned char c1 = at(1), c2 = at(2);
  const bool hit = (c == 0xE1 && c1 == 0x9A && c2 == 0x80) ||                                       // U+1680
                   (c == 0xE2 && c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 ||
                                                c2 == 0xAF)) ||                                     // U+2000..202F
                   (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) ||                                       // U+205F
                   (c == 0xE3 && c1 == 0x80 && c2 == 0x80);                                         // U+3000
  return hit ? 3 : 0;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iprefix(std::string_view text, std::size_t pos, std::string_view word) {
  if (pos + word.size() > text.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (lower(text[pos + k]) != word[k]) return false;
  }
  return true;
}

struct Token {
  enum Kind { Literal, Space, Field } kind;
  char c;  // the literal character or the directive letter
};

// One alternative of a field: a pattern of character classes, in Python's regex order.
// 'd' any digit, a literal digit/blank, or a range written "[xy]".
struct Alt {
  std::string_view classes[4];
  int n;
};

bool class_match(std::string_view cls, char c) {
  if (cls == "d") return digit(c);
  if (cls.size() == 1) return c == cls[0];
  return c >= cls[0] && c <= cls[1];  // a range "xy"
}

const std::vector<Alt>& alternatives(char directive) {
  static const std::vector<Alt> d = {{{"3", "01"}, 2}, {{"12", "d"}, 2}, {{"0", "19"}, 2}, {{"19"}, 1}, {{" ", "19"}, 2}};
  static const std::vector<Alt> m = {{{"1", "02"}, 2}, {{"0", "19"}, 2}, {{"19"}, 1}};
  static const std::vector<Alt> H = {{{"2", "03"}, 2}, {{"01", "d"}, 2}, {{"d"}, 1}};
  static const std::vector<Alt> M = {{{"05", "d"}, 2}, {{"d"}, 1}};
  static const std::vector<Alt> S = {{{"6", "01"}, 2}, {{"05", "d"}, 2}, {{"d"}, 1}};
  static const std::vector<Alt> y = {{{"d", "d"}, 2}};
  static const std::vector<Alt> Y = {{{"d", "d", "d", "d"}, 4}};
  static const std::vector<Alt> none;
  switch (directive) {
    case 'd': return d;
    case 'm': return m;
    case 'H': return H;
    case 'M': return M;
    case 'S': return S;
    case 'y': return y;
    case 'Y': return Y;
    default: return none;
  }
}

struct Captures {
  std::array<std::string_view, 128> field{};
};

// Candidate lengths of a field at `pos`, in the order Python's regex tries them.
std::vector<std::size_t> candidates(char directive, std::string_view text, std::size_t pos) {
  std::vector<std::size_t> out;
  switch (directive) {
    case 'f': {
      std::size_t n = 0;
      while (n < 6 && pos + n < text.size() && digit(text[pos + n])) ++n;
      for (; n >= 1; --n) out.push_back(n);
      return out;
    }
    case 'b':
    case 'B':
      for (auto name : MONTHS) {
        std::string_view w = directive == 'b' ? name.substr(0, 3) : name;
        if (iprefix(text, pos, w)) out.push_back(w.size());
      }
      return out;
    case 'a':
    case 'A':
      for (auto name : WEEKDAYS) {
        std::string_view w = directive == 'a' ? name.substr(0, 3) : name;
        if (iprefix(text, pos, w)) out.push_back(w.size());
      }
      return out;
    default:
      for (const Alt& alt : alternatives(directive)) {
        if (pos + static_cast<std::size_t>(alt.n) > text.size()) continue;
        bool ok = true;
        for (int k = 0; k < alt.n && ok; ++k) ok = class_match(alt.classes[k], text[pos + static_cast<std::size_t>(k)]);
        if (ok) out.push_back(static_cast<std::size_t>(alt.n));
      }
      return out;
  }
}

// Like Python's regex match(): the first way the layout fits from the start, whatever is left
// after it; the caller then insists on the whole text.
std::optional<std::size_t> match(const std::vector<Token>& toks, std::size_t ti, std::string_view text,
                                 std::size_t pos, Captures& cap) {
  if (ti == toks.size()) return pos;
  const Token& t = toks[ti];
  if (t.kind == Token::Literal) {
    if (pos < text.size() && lower(text[pos]) == lower(t.c)) return match(toks, ti + 1, text, pos + 1, cap);
    return std::nullopt;
  }
  if (t.kind == Token::Space) {
    std::vector<std::size_t> ends;  // after each white-space character of the run
    for (std::size_t end = pos, n; (n = space_at(text, end)) > 0;) ends.push_back(end += n);
    for (auto it = ends.rbegin(); it != ends.rend(); ++it) {  // greedy, giving back on failure
      if (auto r = match(toks, ti + 1, text, *it, cap)) return r;
    }
    return std::nullopt;
  }
  for (std::size_t len : candidates(t.c, text, pos)) {
    cap.field[static_cast<unsigned char>(t.c)] = text.substr(pos, len);
    if (auto r = match(toks, ti + 1, text, pos + len, cap)) return r;
  }
  cap.field[static_cast<unsigned char>(t.c)] = {};
  return std::nullopt;
}

int to_int(std::string_view s) {
  int v = 0;
  for (char c : s) {
    if (digit(c)) v = v * 10 + (c - '0');
  }
  return v;
}

int name_index(std::string_view s, bool month) {
  std::string lowered;
  for (char c : s) lowered.push_back(lower(c));
  if (month) {
    for (std::size_t k = 0; k < MONTHS.size(); ++k) {
      if (MONTHS[k] == lowered || MONTHS[k].substr(0, 3) == lowered) return static_cast<int>(k) + 1;
    }
  }
  return 0;
}

}  // namespace

DateTime DateTime::naive_utc(std::chrono::sys_time<Micros> t) {
  return DateTime{local_time<Micros>{t.time_since_epoch()}, std::nullopt};
}

std::chrono::sys_time<Micros> DateTime::utc() const {
  return sys_time<Micros>{wall.time_since_epoch() - offset.value_or(Micros{0})};
}

Date DateTime::date() const { return Date{sys_days{floor<days>(wall).time_since_epoch()}}; }

Micros DateTime::time_of_day() const { return wall - floor<days>(wall); }

std::string isoformat(Date d) {
  const int y = static_cast<int>(d.year());
  const unsigned m = static_cast<unsigned>(d.month()), dd = static_cast<unsigned>(d.day());
  if (y >= 0 && y <= 9999 && m <= 99 && dd <= 99) {
    // Every ledger row writes its day: this layout is by far the common one, without printf.
    char b[10] = {static_cast<char>('0' + y / 1000),     static_cast<char>('0' + y / 100 % 10),
                  static_cast<char>('0' + y / 10 % 10),  static_cast<char>('0' + y % 10),
                  '-',
                  static_cast<char>('0' + m / 10),       static_cast<char>('0' + m % 10),
                  '-',
                  static_cast<char>('0' + dd / 10),      static_cast<char>('0' + dd % 10)};
    return std::string(b, sizeof b);
  }
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return buf;
}

std::string isoformat(std::chrono::sys_days d) { return isoformat(Date{d}); }

std::string isoformat(const DateTime& dt, char sep, Timespec spec) {
  std::string out = isoformat(dt.date());
  out.push_back(sep);
  append_time(out, dt.time_of_day(), spec, true);
  if (dt.offset) append_offset(out, *dt.offset);
  return out;
}

std::string db_timestamp(std::chrono::sys_time<Micros> t) {
  return isoformat(DateTime::naive_utc(t), ' ', Timespec::Microseconds);
}

std::optional<Date> parse_iso_date(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  int y = fixed_digits(s, 0, 4), m = fixed_digits(s, 5, 2), d = fixed_digits(s, 8, 2);
  if (y < 0 || m < 0 || d < 0) return std::nullopt;
  return make_date(y, m, d);
}

namespace {

// "HH", "HHMM" or "HHMMSS", the seconds optionally followed by "." or "," and 1 to 6 digits.
bool basic_time(std::string_view s) {
  std::size_t p = 0;
  for (int limit : {23, 59, 59}) {
    if (p == s.size() && p > 0) return true;
    const int v = fixed_digits(s, p, 2);
    if (v < 0 || v > limit) return false;
    p += 2;
  }
  if (p == s.size()) return true;
  if (s[p] != '.' && s[p] != ',') return false;
  const std::size_t n = s.size() - p - 1;
  return n >= 1 && n <= 6 && fixed_digits(s, p + 1, n) >= 0;
}

bool iso_time(std::string_view s) {
  if (s.find(':') != std::string_view::npos) {
    std::string dotted(s);
    if (auto c = dotted.find(','); c != std::string::npos) dotted[c] = '.';
    Micros t{0};
    return parse_time(dotted, t);
  }
  return basic_time(s);
}

bool iso_offset(std::string_view s) {
  if (s == "Z") return true;
  if (s.empty() || (s[0] != '+' && s[0] != '-')) return false;
  s.remove_prefix(1);
  if (s.size() == 2 || s.size() == 4) return basic_time(s);
  Micros t{0};
  return s.size() >= 5 && parse_time(s, t);
}

// Monday of ISO week 1 of `y`, then `week` and `dow` (1 = Monday) on from it.
std::optional<Date> week_date(int y, int week, int dow) {
  if (y < 1 || y > 9999 || dow < 1 || dow > 7 || week < 1 || week > 53) return std::nullopt;
  const sys_days jan4{year{y} / January / 4};
  const sys_days monday1 = jan4 - days{(weekday{jan4}.iso_encoding() - 1)};
  if (week == 53) {
    const weekday first{sys_days{year{y} / January / 1}};
    if (!(first == Thursday || (first == Wednesday && year{y}.is_leap()))) return std::nullopt;
  }
  const Date d{monday1 + days{(week - 1) * 7 + (dow - 1)}};
  if (int(d.year()) < 1 || int(d.year()) > 9999) return std::nullopt;
  return d;
}

// The date at the start of `s` and the number of bytes it takes; nullopt when none.
std::optional<std::pair<Date, std::size_t>> iso_date_prefix(std::string_view s) {
  if (s.size() < 7) return std::nullopt;
  const int y = fixed_digits(s, 0, 4);
  if (y < 0) return std::nullopt;
  const bool extended = s[4] == '-';
  const std::size_t p = extended ? 5 : 4;
  if (p < s.size() && s[p] == 'W') {
    const int week = fixed_digits(s, p + 1, 2);
    if (week < 0) return std::nullopt;
    std::size_t end = p + 3;
    int dow = 1;
    const std::size_t dpos = extended ? end + 1 : end;
    const bool has_dow = extended ? (end < s.size() && s[end] == '-' && fixed_digits(s, dpos, 1) >= 0)
                                  : fixed_digits(s, dpos, 1) >= 0;
    if (has_dow) {
      dow = fixed_digits(s, dpos, 1);
      end = dpos + 1;
    }
    auto d = week_date(y, week, dow);
    if (!d) return std::nullopt;
    return std::pair{*d, end};
  }
  if (extended) {
    if (s.size() < 10 || s[7] != '-') return std::nullopt;
    const int m = fixed_digits(s, 5, 2), d = fixed_digits(s, 8, 2);
    if (m < 0 || d < 0) return std::nullopt;
    auto day = make_date(y, m, d);
    if (!day) return std::nullopt;
    return std::pair{*day, std::size_t{10}};
  }
  const int m = fixed_digits(s, 4, 2), d = fixed_digits(s, 6, 2);
  if (m < 0 || d < 0) return std::nullopt;
  auto day = make_date(y, m, d);
  if (!day) return std::nullopt;
  return std::pair{*day, std::size_t{8}};
}

// Length of the UTF-8 sequence that starts with byte b (1 for a stray byte).
std::size_t utf8_len(unsigned char b) { return b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1; }

}  // namespace

std::optional<Date> parse_iso8601_day(std::string_view s) {
  const auto date = iso_date_prefix(s);
  if (!date) return std::nullopt;
  if (date->second == s.size()) return date->first;
  // One separator character (any code point), then the time of day and an optional offset.
  const std::size_t sep = utf8_len(static_cast<unsigned char>(s[date->second]));
  if (date->second + sep >= s.size()) return std::nullopt;
  std::string_view rest = s.substr(date->second + sep);
  const std::size_t z = rest.find_first_of("+-Z");
  if (!iso_time(rest.substr(0, z))) return std::nullopt;
  if (z != std::string_view::npos && !iso_offset(rest.substr(z))) return std::nullopt;
  return date->first;
}

std::optional<Date> parse_iso_basic_date(std::string_view s) {
  // Only the eight-digit day: the week forms are read by parse_iso_week_date.
  if (s.size() != 8 || s.find('W') != std::string_view::npos) return std::nullopt;
  const auto date = iso_date_prefix(s);
  if (!date || date->second != s.size()) return std::nullopt;
  return date->first;
}

std::optional<Date> parse_iso_week_date(std::string_view s) {
  if (s.size() < 7 || (s[4] != 'W' && !(s[4] == '-' && s[5] == 'W'))) return std::nullopt;
  const auto date = iso_date_prefix(s);
  if (!date || date->second != s.size()) return std::nullopt;
  return date->first;
}

std::optional<Date> parse_iso8601_date(std::string_view s) {
  const auto date = iso_date_prefix(s);
  if (!date || date->second != s.size()) return std::nullopt;
  return date->first;
}

std::optional<DateTime> parse_iso_datetime(std::string_view s) {
  auto day = parse_iso_date(s.substr(0, 10));
  if (!day) return std::nullopt;
  DateTime dt{local_days{sys_days{*day}.time_since_epoch()}, std::nullopt};
  if (s.size() == 10) return dt;
  if (s[10] != 'T' && s[10] != ' ') return std::nullopt;
  std::string_view rest = s.substr(11);
  std::size_t z = rest.find_first_of("+-Z");
  std::string_view time = rest.substr(0, z);
  Micros tod{0};
  if (!parse_time(time, tod)) return std::nullopt;
  dt.wall += tod;
  if (z == std::string_view::npos) return dt;
  std::string_view off = rest.substr(z);
  if (off == "Z") {
    dt.offset = Micros{0};
    return dt;
  }
  const bool neg = off[0] == '-';
  off.remove_prefix(1);
  Micros o{0};
  if (off.size() == 4 && fixed_digits(off, 0, 4) >= 0) {
    int h = fixed_digits(off, 0, 2), m = fixed_digits(off, 2, 2);
    if (h > 23 || m > 59) return std::nullopt;
    o = hours{h} + minutes{m};
  } else if (off.size() < 5 || !parse_time(off, o)) {
    return std::nullopt;
  }
  dt.offset = neg ? -o : o;
  return dt;
}

std::optional<DateTime> strptime(std::string_view text, std::string_view format) {
  std::vector<Token> toks;
  std::array<bool, 128> used{};
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (std::size_t n = space_at(format, i); n > 0) {
      i += n;
      while ((n = space_at(format, i)) > 0) i += n;
      --i;
      toks.push_back({Token::Space, ' '});
    } else if (c == '%') {
      if (i + 1 >= format.size()) throw std::invalid_argument("stray % in format '" + std::string(format) + "'");
      char d = format[++i];
      if (d == '%') {
        toks.push_back({Token::Literal, '%'});
        continue;
      }
      static constexpr std::string_view known = "dmYyHMSfbBaA";
      if (known.find(d) == std::string_view::npos) {
        throw std::invalid_argument(std::string("'") + d + "' is a bad directive in format '" + std::string(format) + "'");
      }
      // %b and %B fill the same field, as do %a and %A.
      char slot = d == 'B' ? 'b' : d == 'A' ? 'a' : d;
      if (used[static_cast<unsigned char>(slot)]) {
        throw std::invalid_argument("repeated directive in format '" + std::string(format) + "'");
      }
      used[static_cast<unsigned char>(slot)] = true;
      toks.push_back({Token::Field, d});
    } else {
      toks.push_back({Token::Literal, c});
    }
  }
  Captures cap;
  auto end = match(toks, 0, text, 0, cap);
  if (!end || *end != text.size()) return std::nullopt;
  auto f = [&](char c) { return cap.field[static_cast<unsigned char>(c)]; };
  int y = 1900, mo = 1, d = 1, h = 0, mi = 0, se = 0;
  long us = 0;
  // The later of %y and %Y in the layout wins, as in Python.
  for (const Token& t : toks) {
    if (t.kind != Token::Field) continue;
    std::string_view v = f(t.c);
    switch (t.c) {
      case 'Y': y = to_int(v); break;
      case 'y': y = to_int(v) + (to_int(v) <= 68 ? 2000 : 1900); break;
      case 'm': mo = to_int(v); break;
      case 'b':
      case 'B': mo = name_index(v, true); break;
      case 'd': d = to_int(v); break;
      case 'H': h = to_int(v); break;
      case 'M': mi = to_int(v); break;
      case 'S': se = to_int(v); break;
      case 'f':
        us = to_int(v);
        for (std::size_t k = v.size(); k < 6; ++k) us *= 10;
        break;
      default: break;
    }
  }
  if (se > 59) return std::nullopt;  // 60 and 61 pass the pattern but are no valid second
  auto day = make_date(y, mo, d);
  if (!day) return std::nullopt;
  return DateTime{local_days{sys_days{*day}.time_since_epoch()} + hours{h} + minutes{mi} + seconds{se} + Micros{us},
                  std::nullopt};
}

Date add_months(Date d, int months) {
  long total = static_cast<long>(static_cast<int>(d.year())) * 12 + static_cast<long>(static_cast<unsigned>(d.month())) - 1 + months;
  long y = total >= 0 ? total / 12 : (total - 11) / 12;
  unsigned m = static_cast<unsigned>(total - y * 12) + 1;
  year_month ym{year{static_cast<int>(y)}, month{m}};
  day last = year_month_day_last{ym.year(), month_day_last{ym.month()}}.day();
  return Date{ym.year(), ym.month(), std::min(d.day(), last)};
}

Date add_years(Date d, int years) { return add_months(d, years * 12); }

bool is_business_day(std::chrono::sys_days d) { return weekday{d}.iso_encoding() <= 5; }

std::chrono::sys_days add_business_days(std::chrono::sys_days d, long n) {
  // Weeks first, then the remaining 0-4 days with the weekend stepped over.
  const long wday = static_cast<long>(weekday{d}.iso_encoding()) - 1;  // Monday 0 .. Sunday 6
  long weeks = n >= 0 ? n / 5 : -((-n + 4) / 5);
  if (n <= 0 && wday > 4) n += 1;  // a weekend start counts from the Friday before
  n -= 5 * weeks;
  long step;
  if (n == 0 && wday > 4) step = 4 - wday;
  else if (wday > 4) step = (7 - wday) + (n - 1);
  else if (wday + n <= 4) step = n;
  else step = n + 2;
  return d + days{7 * weeks + step};
}

long count_business_days(std::chrono::sys_days begin, std::chrono::sys_days end) {
  if (end < begin) return -count_business_days(end, begin);
  long total = (end - begin).count();
  long count = total / 7 * 5;
  sys_days d = begin + days{total / 7 * 7};
  for (; d < end; d += days{1}) count += is_business_day(d) ? 1 : 0;
  return count;
}

}  // namespace app::compat::dates
