#include "app/compat/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <mutex>

namespace app::compat::regex {
namespace detail {

// Variants of one pattern: searching, anchored at the start (re.match) and spanning the whole
// subject (re.fullmatch). Anchoring given at match time would switch the JIT off, so the anchored
// forms are compiled on first use instead.
enum Variant { PLAIN = 0, ANCHORED = 1, FULL = 2 };

struct Compiled {
  std::string pattern;       // as given
  std::string translated;    // as handed to PCRE2
  uint32_t options = 0;
  std::size_t groups = 0;
  mutable pcre2_code* code[3] = {nullptr, nullptr, nullptr};
  mutable std::once_flag once[3];

  ~Compiled() {
    for (auto* c : code) pcre2_code_free(c);
  }

  pcre2_code* get(int variant) const {
    std::call_once(once[variant], [&] {
      if (code[variant] == nullptr) code[variant] = compile(variant);
    });
    return code[variant];
  }

  pcre2_code* compile(int variant) const {
    uint32_t opts = options;
    if (variant == ANCHORED) opts |= PCRE2_ANCHORED;
    if (variant == FULL) opts |= PCRE2_ANCHORED | PCRE2_ENDANCHORED;
    pcre2_compile_context* ctx = pcre2_compile_context_create(nullptr);
    pcre2_set_newline(ctx, PCRE2_NEWLINE_LF);
    int err = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* c = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(), opts,
                                  &err, &offset, ctx);
    pcre2_compile_context_free(ctx);
    if (c == nullptr) {
      PCRE2_UCHAR buf[256];
      pcre2_get_error_message(err, buf, sizeof buf);
      throw Error("bad pattern " + pattern + ": " + reinterpret_cast<const char*>(buf) + " at position " +
                  std::to_string(offset));
    }
    // Without the JIT the interpreter still matches correctly, only slower.
    pcre2_jit_compile(c, PCRE2_JIT_COMPLETE);
    return c;
  }
};

}  // namespace detail

namespace {

using detail::Compiled;

// Python's \Z is the very end of the text, which PCRE2 spells \z (its \Z also allows a final "\n").
std::string translate(std::string_view p) {
  std::string out;
  out.reserve(p.size());
  for (std::size_t i = 0; i < p.size(); ++i) {
    out.push_back(p[i]);
    if (p[i] == '\\' && i + 1 < p.size()) {
      ++i;
      out.push_back(p[i] == 'Z' ? 'z' : p[i]);
    }
  }
  return out;
}

struct MatchData {
  pcre2_match_data* md;
  explicit MatchData(const pcre2_code* code) : md(pcre2_match_data_create_from_pattern(code, nullptr)) {
    if (md == nullptr) throw std::bad_alloc();
  }
  ~MatchData() { pcre2_match_data_free(md); }
  MatchData(const MatchData&) = delete;
  MatchData& operator=(const MatchData&) = delete;
};

// One match attempt; false when there is none. Falls back to the interpreter when the JIT's stack
// runs out, and reports the engine's own limits as Error.
bool exec(const pcre2_code* code, std::string_view s, std::size_t pos, uint32_t options, MatchData& md) {
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), pos, options, md.md, nullptr);
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
    rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), pos, options | PCRE2_NO_JIT,
                     md.md, nullptr);
  }
  if (rc >= 0) return true;
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  PCRE2_UCHAR buf[256];
  pcre2_get_error_message(rc, buf, sizeof buf);
  throw Error(std::string("regular expression match failed: ") + reinterpret_cast<const char*>(buf));
}

Match make_match(const std::shared_ptr<const Compiled>& re, std::string_view s, MatchData& md);

}  // namespace

namespace detail {

struct Access {
  static Match build(const std::shared_ptr<const Compiled>& re, std::string_view s, pcre2_match_data* md) {
    Match m;
    m.re_ = re;
    m.subject_ = s;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    const std::size_t pairs = re->groups + 1;
    const uint32_t have = pcre2_get_ovector_count(md);
    m.ov_.resize(pairs * 2);
    for (std::size_t i = 0; i < pairs * 2; ++i) {
      m.ov_[i] = (i / 2 < have && ov[i] != PCRE2_UNSET) ? ov[i] : Match::npos;
    }
    return m;
  }
};

}  // namespace detail

namespace {

Match make_match(const std::shared_ptr<const Compiled>& re, std::string_view s, MatchData& md) {
  return detail::Access::build(re, s, md.md);
}

// Python's iteration over matches: after an empty match the next one may not be empty at the same
// place, but an empty match right after a non-empty one is allowed.
template <class Fn>
void iterate(const std::shared_ptr<const Compiled>& re, std::string_view s, Fn&& fn) {
  const pcre2_code* code = re->get(detail::PLAIN);
  MatchData md(code);
  std::size_t pos = 0;
  bool last_empty = false;
  while (pos <= s.size()) {
    if (!exec(code, s, pos, last_empty ? PCRE2_NOTEMPTY_ATSTART : 0, md)) break;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.md);
    const std::size_t b = ov[0], e = ov[1];
    if (!fn(make_match(re, s, md))) break;
    last_empty = b == e;
    pos = e;
  }
}

bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_word(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         (static_cast<unsigned char>(c) >= 0x80);
}

// A parsed replacement template: literal runs and group references.
struct Piece {
  std::string literal;
  std::size_t group = Match::npos;
};

std::vector<Piece> parse_template(const Regex& re, std::string_view t) {
  std::vector<Piece> out;
  std::string lit;
  auto flush = [&] {
    if (!lit.empty()) out.push_back({std::move(lit), Match::npos});
    lit.clear();
  };
  auto group_ref = [&](std::size_t g) {
    if (g > re.groups()) throw Error("invalid group reference " + std::to_string(g));
    flush();
    out.push_back({{}, g});
  };
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (c != '\\') {
      lit.push_back(c);
      continue;
    }
    if (i + 1 >= t.size()) throw Error("bad escape (end of pattern)");
    const char e = t[++i];
    if (e == 'g') {
      if (i + 1 >= t.size() || t[i + 1] != '<') throw Error("missing <");
      const auto close = t.find('>', i + 2);
      if (close == std::string_view::npos) throw Error("missing >, unterminated name");
      const auto name = t.substr(i + 2, close - i - 2);
      if (name.empty()) throw Error("missing group name");
      i = close;
      bool numeric = true;
      for (char d : name) numeric = numeric && is_digit(d);
      if (numeric) {
        group_ref(std::stoul(std::string(name)));
      } else {
        for (char d : name) {
          if (!is_word(d)) throw Error("bad character in group name '" + std::string(name) + "'");
        }
        const auto g = re.group_index(name);
        if (!g) throw Error("unknown group name '" + std::string(name) + "'");
        group_ref(*g);
      }
    } else if (e == '0') {
      // \0, \0n, \0nn: an octal character code.
      unsigned v = 0;
      int k = 0;
      while (k < 2 && i + 1 < t.size() && is_octal(t[i + 1])) v = v * 8 + (t[++i] - '0'), ++k;
      lit.push_back(static_cast<char>(v));
    } else if (is_digit(e)) {
      // Three octal digits form a character code; otherwise one or two digits name a group.
      if (is_octal(e) && i + 2 < t.size() && is_octal(t[i + 1]) && is_octal(t[i + 2])) {
        const unsigned v = (e - '0') * 64 + (t[i + 1] - '0') * 8 + (t[i + 2] - '0');
        if (v > 0377) throw Error("octal escape value \\" + std::string(t.substr(i, 3)) + " outside of range 0-0o377");
        i += 2;
        if (v < 0x80) {
          lit.push_back(static_cast<char>(v));
        } else {
          lit.push_back(static_cast<char>(0xC0 | (v >> 6)));
          lit.push_back(static_cast<char>(0x80 | (v & 0x3F)));
        }
      } else {
        std::size_t g = e - '0';
        if (i + 1 < t.size() && is_digit(t[i + 1])) g = g * 10 + (t[++i] - '0');
        group_ref(g);
      }
    } else {
      switch (e) {
        case '\\': lit.push_back('\\'); break;
        case 'n': lit.push_back('\n'); break;
        case 't': lit.push_back('\t'); break;
        case 'r': lit.push_back('\r'); break;
        case 'f': lit.push_back('\f'); break;
        case 'v': lit.push_back('\v'); break;
        case 'a': lit.push_back('\a'); break;
        case 'b': lit.push_back('\b'); break;
        default:
          if ((e >= 'a' && e <= 'z') || (e >= 'A' && e <= 'Z')) throw Error(std::string("bad escape \\") + e);
          lit.push_back('\\');
          lit.push_back(e);
      }
    }
  }
  flush();
  return out;
}

template <class Repl>
std::string substitute(const std::shared_ptr<const Compiled>& re, std::string_view s, std::size_t count,
                       Repl&& repl) {
  std::string out;
  std::size_t last = 0, n = 0;
  iterate(re, s, [&](const Match& m) {
    out.append(s.substr(last, m.start() - last));
    repl(m, out);
    last = m.end();
    return count == 0 || ++n < count;
  });
  out.append(s.substr(last));
  return out;
}

}  // namespace

// --- Match -------------------------------------------------------------------------------------

std::size_t Match::index_of(std::string_view name) const {
  const int n = pcre2_substring_number_from_name(re_->get(detail::PLAIN),
                                                 reinterpret_cast<PCRE2_SPTR>(std::string(name).c_str()));
  if (n < 0) throw Error("no such group: " + std::string(name));
  return static_cast<std::size_t>(n);
}

bool Match::matched(std::size_t i) const {
  if (i >= size()) throw Error("no such group: " + std::to_string(i));
  return ov_[2 * i] != npos;
}
bool Match::matched(std::string_view name) const { return matched(index_of(name)); }

std::optional<std::string_view> Match::group_if(std::size_t i) const {
  if (!matched(i)) return std::nullopt;
  return subject_.substr(ov_[2 * i], ov_[2 * i + 1] - ov_[2 * i]);
}
std::optional<std::string_view> Match::group_if(std::string_view name) const { return group_if(index_of(name)); }
std::string_view Match::group(std::size_t i) const { return group_if(i).value_or(std::string_view{}); }
std::string_view Match::group(std::string_view name) const { return group(index_of(name)); }

std::size_t Match::start(std::size_t i) const {
  if (i >= size()) throw Error("no such group: " + std::to_string(i));
  return ov_[2 * i];
}
std::size_t Match::end(std::size_t i) const {
  if (i >= size()) throw Error("no such group: " + std::to_string(i));
  return ov_[2 * i + 1];
}

// --- Regex -------------------------------------------------------------------------------------

Regex::Regex(std::string_view pattern, unsigned flags) {
  auto c = std::make_shared<Compiled>();
  c->pattern = std::string(pattern);
  c->translated = translate(pattern);
  uint32_t o = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
  if (!(flags & ASCII)) o |= PCRE2_UCP;
  if (flags & IGNORECASE) o |= PCRE2_CASELESS;
  if (flags & MULTILINE) o |= PCRE2_MULTILINE;
  if (flags & DOTALL) o |= PCRE2_DOTALL;
  if (flags & VERBOSE) o |= PCRE2_EXTENDED;
  c->options = o;
  const pcre2_code* code = c->get(detail::PLAIN);  // compile errors surface here
  uint32_t captures = 0;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &captures);
  c->groups = captures;
  re_ = std::move(c);
}

std::optional<Match> Regex::run(std::string_view s, std::size_t pos, int variant, unsigned options) const {
  if (pos > s.size()) return std::nullopt;
  const pcre2_code* code = re_->get(variant);
  MatchData md(code);
  if (!exec(code, s, pos, options, md)) return std::nullopt;
  return make_match(re_, s, md);
}

std::optional<Match> Regex::search(std::string_view s, std::size_t pos) const { return run(s, pos, detail::PLAIN, 0); }
std::optional<Match> Regex::match(std::string_view s, std::size_t pos) const {
  return run(s, pos, detail::ANCHORED, 0);
}
std::optional<Match> Regex::fullmatch(std::string_view s) const { return run(s, 0, detail::FULL, 0); }

bool Regex::contains(std::string_view s) const {
  const pcre2_code* code = re_->get(detail::PLAIN);
  MatchData md(code);
  return exec(code, s, 0, 0, md);
}

std::vector<Match> Regex::finditer(std::string_view s) const {
  std::vector<Match> out;
  iterate(re_, s, [&](const Match& m) {
    out.push_back(m);
    return true;
  });
  return out;
}

void Regex::for_each(std::string_view s, const std::function<bool(const Match&)>& fn) const { iterate(re_, s, fn); }

std::string Regex::sub(std::string_view s, std::string_view repl, std::size_t count) const {
  const auto pieces = parse_template(*this, repl);
  return substitute(re_, s, count, [&](const Match& m, std::string& out) {
    for (const auto& p : pieces) {
      if (p.group == Match::npos) {
        out.append(p.literal);
      } else {
        out.append(m.group(p.group));
      }
    }
  });
}

std::string Regex::sub(std::string_view s, const std::function<std::string(const Match&)>& fn,
                       std::size_t count) const {
  return substitute(re_, s, count, [&](const Match& m, std::string& out) { out.append(fn(m)); });
}

std::vector<std::string> Regex::split(std::string_view s, std::size_t maxsplit) const {
  std::vector<std::string> out;
  std::size_t last = 0, n = 0;
  iterate(re_, s, [&](const Match& m) {
    out.emplace_back(s.substr(last, m.start() - last));
    for (std::size_t g = 1; g < m.size(); ++g) out.emplace_back(m.group(g));
    last = m.end();
    return maxsplit == 0 || ++n < maxsplit;
  });
  out.emplace_back(s.substr(last));
  return out;
}

std::size_t Regex::groups() const noexcept { return re_->groups; }

std::optional<std::size_t> Regex::group_index(std::string_view name) const {
  const int n = pcre2_substring_number_from_name(re_->get(detail::PLAIN),
                                                 reinterpret_cast<PCRE2_SPTR>(std::string(name).c_str()));
  if (n < 0) return std::nullopt;
  return static_cast<std::size_t>(n);
}

const std::string& Regex::pattern() const noexcept { return re_->pattern; }

std::string escape(std::string_view s) {
  static constexpr std::string_view special = "()[]{}?*+-|^$\\.&~# \t\n\r\v\f";
  std::string out;
  out.reserve(s.size() * 2);
  for (char c : s) {
    if (special.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace app::compat::regex
