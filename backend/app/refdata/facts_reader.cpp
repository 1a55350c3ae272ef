// The reader of company-facts documents. A large filer's document runs to tens of megabytes of
// small objects; the general reader lets each object's member list grow by doubling, which more
// than doubles the memory such a document takes. This reader collects the members of an object
// (and the items of an array) on a shared stack and gives each its exact size, reading the same
// JSON (plus the words NaN, Infinity and -Infinity that the cache file may hold).
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/compat/text.hpp"
#include "app/refdata/historical_data.hpp"

namespace app::historical_data {

namespace {

constexpr int MAX_DEPTH = 1000;

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  Json document() {
    skip_ws();
    Json v = value(0);
    skip_ws();
    if (i_ != s_.size()) fail("extra data");
    return v;
  }

 private:
  [[noreturn]] void fail(const char* what) const {
    throw std::invalid_argument(std::string("company facts are no JSON: ") + what + " at byte " + std::to_string(i_));
  }

  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t')) ++i_;
  }

  bool word(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }

  Json value(int depth) {
    if (i_ >= s_.size()) fail("expecting a value");
    if (depth >= MAX_DEPTH && (s_[i_] == '{' || s_[i_] == '[')) fail("nesting too deep");
    switch (s_[i_]) {
      case '{': return object(depth + 1);
      case '[': return array(depth + 1);
      case '"': {
        std::string out;
        string(out);
        return Json(std::move(out));
      }
      case 'n':
        if (word("null")) return Json(nullptr);
        break;
      case 't':
        if (word("true")) return Json(true);
        break;
      case 'f':
        if (word("false")) return Json(false);
        break;
      case 'N':
        if (word("NaN")) return Json(std::numeric_limits<double>::quiet_NaN());
        break;
      case 'I':
        if (word("Infinity")) return Json(std::numeric_limits<double>::infinity());
        break;
      case '-':
        if (word("-Infinity")) return Json(-std::numeric_limits<double>::infinity());
        return number();
      default:
        if (s_[i_] >= '0' && s_[i_] <= '9') return number();
    }
    fail("expecting a value");
  }

  Json number() {
    const std::size_t start = i_;
    if (s_[i_] == '-') ++i_;
    auto digits = [&] {
      const std::size_t from = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      return i_ - from;
    };
    if (i_ < s_.size() && s_[i_] == '0') ++i_;
    else if (digits() == 0) fail("expecting a value");
    bool real = false;
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (digits() == 0) fail("a number without digits after the point");
      real = true;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (digits() == 0) fail("an exponent without digits");
      real = true;
    }
    const char* b = s_.data() + start;
    const char* e = s_.data() + i_;
    if (!real) {
      std::int64_t n = 0;
      if (auto r = std::from_chars(b, e, n); r.ec == std::errc() && r.ptr == e) return Json(n);
    }
    double d = 0.0;
    auto r = std::from_chars(b, e, d);
    if (r.ec == std::errc::result_out_of_range) d = (*b == '-' ? -1.0 : 1.0) * std::numeric_limits<double>::infinity();
    else if (r.ec != std::errc() || r.ptr != e) fail("an unreadable number");
    return Json(d);
  }

  unsigned hex4() {
    if (i_ + 4 > s_.size()) fail("a short \\u escape");
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
      else fail("a bad \\u escape");
    }
    return v;
  }

  void string(std::string& out) {
    ++i_;  // the opening quote
    std::size_t run = i_;
    while (true) {
      if (i_ >= s_.size()) fail("an unterminated string");
      const char c = s_[i_];
      if (c == '"') {
        out.append(s_.data() + run, i_ - run);
        ++i_;
        return;
      }
      if (static_cast<unsigned char>(c) < 0x20) fail("a control character in a string");
      if (c != '\\') {
        ++i_;
        continue;
      }
      out.append(s_.data() + run, i_ - run);
      ++i_;
      if (i_ >= s_.size()) fail("an unterminated string");
      const char esc = s_[i_++];
      switch (esc) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned cp = hex4();
          if (cp >= 0xD800 && cp < 0xDC00 && s_.substr(i_, 2) == "\\u") {
            const std::size_t back = i_;
            i_ += 2;
            const unsigned lo = hex4();
            if (lo >= 0xDC00 && lo < 0xE000) cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            else i_ = back;
          }
          if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;  // a lone surrogate
          compat::text::append_utf8(out, static_cast<char32_t>(cp));
          break;
        }
        default:
          fail("a bad escape");
      }
      run = i_;
    }
  }

  Json object(int depth) {
    ++i_;
    const std::size_t base = members_.size();
    skip_ws();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return Json::object();
    }
    while (true) {
      skip_ws();
      if (i_ >= s_.size() || s_[i_] != '"') fail("expecting a member name");
      std::string key;
      string(key);
      skip_ws();
      if (i_ >= s_.size() || s_[i_] != ':') fail("expecting ':'");
      ++i_;
      skip_ws();
      Json v = value(depth);
      members_.emplace_back(std::move(key), std::move(v));
      skip_ws();
      if (i_ < s_.size() && s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (i_ < s_.size() && s_[i_] == '}') {
        ++i_;
        break;
      }
      fail("expecting ',' or '}'");
    }
    Json::object_t obj;
    obj.reserve(members_.size() - base);
    for (std::size_t k = base; k < members_.size(); ++k) {
      auto& [key, v] = members_[k];
      // A repeated name keeps its first place and takes the last value.
      bool repeated = false;
      if (k - base < 64) {
        for (auto& have : obj)
          if (have.first == key) {
            have.second = std::move(v);
            repeated = true;
            break;
          }
      } else if (auto it = obj.find(key); it != obj.end()) {
        it->second = std::move(v);
        repeated = true;
      }
      if (!repeated) obj.emplace_back(std::move(key), std::move(v));
    }
    members_.resize(base);
    return Json(std::move(obj));
  }

  Json array(int depth) {
    ++i_;
    const std::size_t base = items_.size();
    skip_ws();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return Json::array();
    }
    while (true) {
      skip_ws();
      items_.push_back(value(depth));
      skip_ws();
      if (i_ < s_.size() && s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (i_ < s_.size() && s_[i_] == ']') {
        ++i_;
        break;
      }
      fail("expecting ',' or ']'");
    }
    Json::array_t arr;
    arr.reserve(items_.size() - base);
    for (std::size_t k = base; k < items_.size(); ++k) arr.push_back(std::move(items_[k]));
    items_.resize(base);
    return Json(std::move(arr));
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::vector<std::pair<std::string, Json>> members_;
  std::vector<Json> items_;
};

}  // namespace

Json _read_facts_json(std::string_view text) { return Reader(text).document(); }

}  // namespace app::historical_data
