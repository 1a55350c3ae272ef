#include "app/compat/json.hpp"
#include "app/compat/text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <vector>

#include "app/compat/numbers.hpp"

namespace app::compat::json {
namespace {

using Json = nlohmann::ordered_json;
constexpr char HEX[] = "0123456789abcdef";
constexpr int MAX_DEPTH = 1000;

// Decodes one UTF-8 character at s[i]; returns its length, 0 when the bytes are not a valid
// (shortest-form, non-surrogate) character.
std::size_t utf8_char(std::string_view s, std::size_t i, char32_t& cp) {
  auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t n;
  char32_t c;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, c = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, c = b0 & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b & 0x3F);
  }
  if ((n == 3 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) || (n == 4 && (c < 0x10000 || c > 0x10FFFF))) {
    return 0;
  }
  cp = c;
  return n;
}

using text::append_utf8;

void append_u(std::string& out, unsigned v) {
  char b[6] = {'\\', 'u', HEX[(v >> 12) & 0xF], HEX[(v >> 8) & 0xF], HEX[(v >> 4) & 0xF], HEX[v & 0xF]};
  out.append(b, 6);
}

// Bytes the writer copies unchanged: printable ASCII except the quote and the backslash (and,
// without ensure_ascii, every non-ASCII byte and DEL, checked separately).
constexpr bool plain_ascii(unsigned char b) { return b >= 0x20 && b < 0x7F && b != '"' && b != '\\'; }

void write_string(std::string& out, std::string_view s, bool ensure_ascii) {
  out.push_back('"');
  std::size_t i = 0, n = s.size();
  while (i < n) {
    std::size_t run = i;
    if (ensure_ascii) {
      while (run < n && plain_ascii(static_cast<unsigned char>(s[run]))) ++run;
    } else {
      while (run < n) {
        auto b = static_cast<unsigned char>(s[run]);
        if (b < 0x80 ? !(plain_ascii(b) || b == 0x7F) : true) break;
        ++run;
      }
    }
    out.append(s.data() + i, run - i);
    i = run;
    if (i >= n) break;
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default: append_u(out, b);  // other control characters and DEL
      }
      ++i;
      continue;
    }
    char32_t cp;
    std::size_t len = utf8_char(s, i, cp);
    if (len == 0) {
      cp = 0xFFFD;
      len = 1;
    }
    if (!ensure_ascii) {
      if (cp == 0xFFFD && len == 1) append_utf8(out, cp);
      else out.append(s.data() + i, len);
    } else if (cp >= 0x10000) {
      char32_t v = cp - 0x10000;
      append_u(out, 0xD800 + static_cast<unsigned>(v >> 10));
      append_u(out, 0xDC00 + static_cast<unsigned>(v & 0x3FF));
    } else {
      append_u(out, static_cast<unsigned>(cp));
    }
    i += len;
  }
  out.push_back('"');
}

struct Writer {
  std::string& out;
  const DumpOptions& o;
  std::string_view item_sep;
  std::string_view key_sep;

  void newline(int level) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(std::max(0, *o.indent)) * static_cast<std::size_t>(level), ' ');
  }

  void write_float(double d) {
    if (std::isfinite(d)) {
      numbers::append_repr(out, d);
      return;
    }
    if (!o.allow_nan) throw JsonError("Out of range float values are not JSON compliant: " + numbers::repr(d));
    out += std::isnan(d) ? "NaN" : d > 0 ? "Infinity" : "-Infinity";
  }

  void write(const Json& v, int level) {
    switch (v.type()) {
      case Json::value_t::null: out += "null"; return;
      case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
      case Json::value_t::number_integer:
      case Json::value_t::number_unsigned: {
        char buf[24];
        auto r = v.is_number_unsigned() ? std::to_chars(buf, buf + sizeof buf, v.get<std::uint64_t>())
                                        : std::to_chars(buf, buf + sizeof buf, v.get<std::int64_t>());
        out.append(buf, r.ptr);
        return;
      }
      case Json::value_t::number_float: write_float(v.get<double>()); return;
      case Json::value_t::string: write_string(out, v.get_ref<const std::string&>(), o.ensure_ascii); return;
      case Json::value_t::array: {
        if (v.empty()) {
          out += "[]";
          return;
        }
        out.push_back('[');
        bool first = true;
        for (const auto& item : v) {
          if (!first) out += item_sep;
          if (o.indent) newline(level + 1);
          first = false;
          write(item, level + 1);
        }
        if (o.indent) newline(level);
        out.push_back(']');
        return;
      }
      case Json::value_t::object: {
        if (v.empty()) {
          out += "{}";
          return;
        }
        const auto& obj = v.get_ref<const Json::object_t&>();
        out.push_back('{');
        auto member = [&](const std::string& key, const Json& val, bool first) {
          if (!first) out += item_sep;
          if (o.indent) newline(level + 1);
          write_string(out, key, o.ensure_ascii);
          out += key_sep;
          write(val, level + 1);
        };
        if (o.sort_keys) {
          std::vector<const Json::object_t::value_type*> items;
          items.reserve(obj.size());
          for (const auto& kv : obj) items.push_back(&kv);
          // Byte order of UTF-8 is code point order.
          std::stable_sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->first < b->first; });
          bool first = true;
          for (auto* kv : items) {
            member(kv->first, kv->second, first);
            first = false;
          }
        } else {
          bool first = true;
          for (const auto& kv : obj) {
            member(kv.first, kv.second, first);
            first = false;
          }
        }
        if (o.indent) newline(level);
        out.push_back('}');
        return;
      }
      case Json::value_t::binary: throw JsonError("Object of type bytes is not JSON serializable");
      case Json::value_t::discarded: throw JsonError("a discarded value is not JSON serializable");
    }
  }
};

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  Json read_document() {
    if (s_.size() >= 3 && s_.substr(0, 3) == "\xEF\xBB\xBF") fail("Unexpected UTF-8 BOM (decode using utf-8-sig)", 0);
    skip_ws();
    Json v = value(0);
    skip_ws();
    if (i_ != s_.size()) fail("Extra data", i_);
    return v;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;

  [[noreturn]] void fail(const std::string& msg, std::size_t at) const {
    // Python counts positions in characters, lines from 1 and columns from 1.
    std::size_t chars = 0, line = 1, col_start = 0;
    for (std::size_t k = 0; k < at && k < s_.size(); ++k) {
      auto b = static_cast<unsigned char>(s_[k]);
      if ((b & 0xC0) == 0x80) continue;
      if (b == '\n') {
        ++line;
        col_start = chars + 1;
      }
      ++chars;
    }
    std::string text = msg + ": line " + std::to_string(line) + " column " + std::to_string(chars - col_start + 1) +
                       " (char " + std::to_string(chars) + ")";
    throw JsonError(text, chars, msg);
  }

  void skip_ws() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++i_;
    }
  }

  bool starts(std::string_view w) const { return s_.substr(i_, w.size()) == w; }

  Json value(int depth) {
    if (i_ >= s_.size()) fail("Expecting value", i_);
    char c = s_[i_];
    switch (c) {
      case '"': return Json(string());
      case '{': return object(depth + 1);
      case '[': return array(depth + 1);
      case 'n':
        if (starts("null")) return i_ += 4, Json(nullptr);
        break;
      case 't':
        if (starts("true")) return i_ += 4, Json(true);
        break;
      case 'f':
        if (starts("false")) return i_ += 5, Json(false);
        break;
      case 'N':
        if (starts("NaN")) return i_ += 3, Json(std::numeric_limits<double>::quiet_NaN());
        break;
      case 'I':
        if (starts("Infinity")) return i_ += 8, Json(std::numeric_limits<double>::infinity());
        break;
      case '-':
        if (starts("-Infinity")) return i_ += 9, Json(-std::numeric_limits<double>::infinity());
        return number();
      default:
        if (c >= '0' && c <= '9') return number();
    }
    fail("Expecting value", i_);
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  Json number() {
    const std::size_t start = i_;
    std::size_t k = i_;
    if (s_[k] == '-') ++k;
    if (k >= s_.size() || !digit(s_[k])) fail("Expecting value", start);
    if (s_[k] == '0') {
      ++k;
    } else {
      while (k < s_.size() && digit(s_[k])) ++k;
    }
    bool is_float = false;
    if (k + 1 < s_.size() && s_[k] == '.' && digit(s_[k + 1])) {
      is_float = true;
      k += 1;
      while (k < s_.size() && digit(s_[k])) ++k;
    }
    if (k < s_.size() && (s_[k] == 'e' || s_[k] == 'E')) {
      std::size_t e = k + 1;
      if (e < s_.size() && (s_[e] == '+' || s_[e] == '-')) ++e;
      if (e < s_.size() && digit(s_[e])) {
        is_float = true;
        k = e;
        while (k < s_.size() && digit(s_[k])) ++k;
      }
    }
    i_ = k;
    const char* b = s_.data() + start;
    const char* e = s_.data() + k;
    if (!is_float) {
      if (*b == '-') {
        std::int64_t v;
        auto r = std::from_chars(b, e, v);
        if (r.ec == std::errc() && r.ptr == e) return Json(v);
      } else {
        std::uint64_t v;
        auto r = std::from_chars(b, e, v);
        if (r.ec == std::errc() && r.ptr == e) {
          if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return Json(static_cast<std::int64_t>(v));
          }
          return Json(v);
        }
      }
    }
    double d;
    auto r = std::from_chars(b, e, d);
    if (r.ec == std::errc() && r.ptr == e) return Json(d);
    // Beyond the double range: overflow to infinity, underflow to zero, as float() does.
    auto v = numbers::parse_float(std::string_view(b, static_cast<std::size_t>(e - b)));
    return Json(v.value_or(0.0));
  }

  unsigned hex4(std::size_t at) const {
    if (at + 4 > s_.size()) fail("Invalid \\uXXXX escape", at - 1);
    unsigned v = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
      char c = s_[k];
      unsigned d;
      if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
      else fail("Invalid \\uXXXX escape", at - 1);
      v = v * 16 + d;
    }
    return v;
  }

  std::string string() {
    const std::size_t quote = i_++;
    std::string out;
    while (true) {
      std::size_t run = i_;
      while (run < s_.size()) {
        auto b = static_cast<unsigned char>(s_[run]);
        if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
        ++run;
      }
      out.append(s_.data() + i_, run - i_);
      i_ = run;
      if (i_ >= s_.size()) fail("Unterminated string starting at", quote);
      auto b = static_cast<unsigned char>(s_[i_]);
      if (b == '"') {
        ++i_;
        return out;
      }
      if (b < 0x20) fail("Invalid control character at", i_);
      if (b >= 0x80) {
        char32_t cp;
        std::size_t len = utf8_char(s_, i_, cp);
        if (len == 0) fail("Invalid UTF-8 in string", i_);
        out.append(s_.data() + i_, len);
        i_ += len;
        continue;
      }
      // A backslash escape.
      if (i_ + 1 >= s_.size()) fail("Unterminated string starting at", quote);
      char e = s_[i_ + 1];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          unsigned u = hex4(i_ + 2);
          i_ += 6;
          char32_t cp = u;
          if (u >= 0xD800 && u <= 0xDBFF && starts("\\u")) {
            unsigned lo = hex4(i_ + 2);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              cp = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
              i_ += 6;
            }
          }
          if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;  // a lone surrogate has no UTF-8 form
          append_utf8(out, cp);
          continue;
        }
        default: fail("Invalid \\escape", i_);
      }
      i_ += 2;
    }
  }

  Json array(int depth) {
    if (depth > MAX_DEPTH) fail("Nesting too deep", i_);
    ++i_;
    Json arr = Json::array();
    skip_ws();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return arr;
    }
    auto& vec = arr.get_ref<Json::array_t&>();
    while (true) {
      skip_ws();
      vec.push_back(value(depth));
      skip_ws();
      if (i_ < s_.size() && s_[i_] == ']') {
        ++i_;
        return arr;
      }
      if (i_ >= s_.size() || s_[i_] != ',') fail("Expecting ',' delimiter", i_);
      ++i_;
    }
  }

  Json object(int depth) {
    if (depth > MAX_DEPTH) fail("Nesting too deep", i_);
    ++i_;
    Json obj = Json::object();
    auto& map = obj.get_ref<Json::object_t&>();
    auto& items = static_cast<Json::object_t::Container&>(map);
    std::unordered_map<std::string, std::size_t> index;  // filled once the object grows large
    skip_ws();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return obj;
    }
    while (true) {
      if (i_ >= s_.size() || s_[i_] != '"') fail("Expecting property name enclosed in double quotes", i_);
      std::string key = string();
      skip_ws();
      if (i_ >= s_.size() || s_[i_] != ':') fail("Expecting ':' delimiter", i_);
      ++i_;
      skip_ws();
      Json val = value(depth);
      // A repeated key keeps its first place and takes the last value.
      std::size_t found = items.size();
      if (items.size() < 16) {
        for (std::size_t k = 0; k < items.size(); ++k) {
          if (items[k].first == key) {
            found = k;
            break;
          }
        }
      } else {
        if (index.empty()) {
          for (std::size_t k = 0; k < items.size(); ++k) index.emplace(items[k].first, k);
        }
        auto [it, inserted] = index.emplace(key, items.size());
        if (!inserted) found = it->second;
      }
      if (found < items.size()) items[found].second = std::move(val);
      else items.emplace_back(std::move(key), std::move(val));
      skip_ws();
      if (i_ < s_.size() && s_[i_] == '}') {
        ++i_;
        return obj;
      }
      if (i_ >= s_.size() || s_[i_] != ',') fail("Expecting ',' delimiter", i_);
      ++i_;
      skip_ws();
    }
  }
};

}  // namespace

void dump_to(std::string& out, const nlohmann::ordered_json& value, const DumpOptions& options) {
  std::string_view item_sep = options.compact || options.indent ? "," : ", ";
  std::string_view key_sep = options.compact ? ":" : ": ";
  Writer w{out, options, item_sep, key_sep};
  w.write(value, 0);
}

std::string dumps(const nlohmann::ordered_json& value, const DumpOptions& options) {
  std::string out;
  dump_to(out, value, options);
  return out;
}

nlohmann::ordered_json loads(std::string_view text) { return Reader(text).read_document(); }

}  // namespace app::compat::json
