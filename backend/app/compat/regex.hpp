#pragma once
// Regular expressions with the behaviour the statement parsers and text rules rely on from Python's
// re module: Unicode-aware classes and case folding (PCRE2 with UTF and UCP), `.` stopping only at
// "\n", `\Z` meaning the very end, Python's iteration over empty matches (an empty match right after
// a non-empty one counts), replacement templates with \1, \g<1> and \g<name>, and re.split keeping
// captured separators. Patterns use PCRE2 syntax, which accepts Python's (?P<name>...) and (?P=name).
//
// A Regex is compiled once (JIT) and is safe to share between threads: every call allocates its
// own match data. Positions are byte offsets into the UTF-8 subject. Subjects that are not valid
// UTF-8 are searched anyway; invalid bytes never match.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace app::compat::regex {

enum Flag : unsigned {
  NONE = 0,
  IGNORECASE = 1u << 0,
  MULTILINE = 1u << 1,
  DOTALL = 1u << 2,
  VERBOSE = 1u << 3,
  ASCII = 1u << 4,  // \w, \d, \s, \b and case-insensitivity limited to ASCII
};

// A pattern that does not compile, a bad replacement template, or a match that exceeded the
// engine's limits.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace detail {
struct Compiled;
struct Access;
}

class Match {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  // Number of capture groups plus one (group 0, the whole match).
  std::size_t size() const noexcept { return ov_.size() / 2; }
  // Whether group i took part in the match. Throws Error for an unknown group.
  bool matched(std::size_t i) const;
  bool matched(std::string_view name) const;
  // The group's text; empty when it took no part. Throws Error for an unknown group.
  std::string_view group(std::size_t i = 0) const;
  std::string_view group(std::string_view name) const;
  // The group's text, or nullopt when it took no part (Python's None).
  std::optional<std::string_view> group_if(std::size_t i) const;
  std::optional<std::string_view> group_if(std::string_view name) const;
  // Byte offsets into subject(); npos when the group took no part.
  std::size_t start(std::size_t i = 0) const;
  std::size_t end(std::size_t i = 0) const;
  std::string_view subject() const noexcept { return subject_; }

 private:
  friend struct detail::Access;
  std::size_t index_of(std::string_view name) const;
  std::shared_ptr<const detail::Compiled> re_;
  std::string_view subject_;
  std::vector<std::size_t> ov_;
};

class Regex {
 public:
  // Throws Error with PCRE2's message and the offset for a pattern that does not compile.
  explicit Regex(std::string_view pattern, unsigned flags = NONE);

  // re.search: first match at or after byte `pos`.
  std::optional<Match> search(std::string_view s, std::size_t pos = 0) const;
  // re.match: a match that starts exactly at `pos`.
  std::optional<Match> match(std::string_view s, std::size_t pos = 0) const;
  // re.fullmatch: a match that spans the whole subject.
  std::optional<Match> fullmatch(std::string_view s) const;
  // bool(re.search(...)), without building a Match.
  bool contains(std::string_view s) const;

  // re.finditer: every match, left to right, with Python's rules for empty matches.
  std::vector<Match> finditer(std::string_view s) const;
  // Calls fn for each match of finditer without collecting them; fn returns false to stop.
  void for_each(std::string_view s, const std::function<bool(const Match&)>& fn) const;

  // re.sub with a template: \1..\99, \g<1>, \g<name>, \\, \n \t \r \f \v \a \b and octal \0nn.
  // A group that took no part gives "". count 0 replaces every match.
  std::string sub(std::string_view s, std::string_view repl, std::size_t count = 0) const;
  // re.sub with a function of the match.
  std::string sub(std::string_view s, const std::function<std::string(const Match&)>& fn,
                  std::size_t count = 0) const;
  // re.split: pieces between matches, each match's groups in between ("" for a group that took
  // no part). maxsplit 0 means no limit.
  std::vector<std::string> split(std::string_view s, std::size_t maxsplit = 0) const;

  std::size_t groups() const noexcept;
  // Group number of a named group; nullopt when the pattern has no such name.
  std::optional<std::size_t> group_index(std::string_view name) const;
  const std::string& pattern() const noexcept;

 private:
  std::optional<Match> run(std::string_view s, std::size_t pos, int variant, unsigned options) const;
  std::shared_ptr<const detail::Compiled> re_;
};

// re.escape: the text with every character that has a meaning in a pattern escaped.
std::string escape(std::string_view s);

}  // namespace app::compat::regex
