#include "app/filings/edgar.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "app/compat/html_entities.hpp"
#include "app/compat/json.hpp"
#include "app/compat/numbers.hpp"
#include "app/compat/text.hpp"
#include "app/market/foundation.hpp"
#include "app/net/url.hpp"
#include "app/netguard/decision.hpp"
#include "app/security/urlguard.hpp"
#include "app/series/calendar.hpp"

namespace app::edgar {
namespace {

namespace fs = std::filesystem;
namespace urlguard = security::urlguard;

std::string setting(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  std::string out = (v && *v) ? std::string(v) : std::string(fallback);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

// Module state; `_lock` guards everything below it except the nearest-filing cache, which has
// its own lock (it is touched once per lookup and never while pacing).
std::mutex _lock;
std::optional<double> _last_req;
std::unordered_map<std::string, std::int64_t> _tickers;
double _tickers_ts = 0.0;
std::map<std::int64_t, std::pair<double, Json>> _subs_cache;
std::unordered_map<std::string, std::string> _doc_cache;
std::deque<std::string> _doc_order;
std::unordered_map<std::string, std::pair<double, std::optional<Json>>> _latest_cache;
std::deque<std::string> _latest_order;

std::mutex _filing_lock;
std::map<std::pair<std::string, std::string>, std::optional<Json>> _filing_cache;
std::deque<std::pair<std::string, std::string>> _filing_order;

std::mutex _time_lock;
const series::Clock* _clock = nullptr;
Pacer _pacer;
double _spacing = _PACING_S;

double steady_now() {
  {
    std::lock_guard g(_time_lock);
    if (_pacer.now) return _pacer.now();
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void pace_sleep(double seconds) {
  std::function<void(double)> fn;
  {
    std::lock_guard g(_time_lock);
    fn = _pacer.sleep;
  }
  if (fn) {
    fn(seconds);
  } else {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
}

double spacing() {
  std::lock_guard g(_time_lock);
  return _spacing;
}

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Writes text to `path` through a temporary file and a rename, so readers see the old or the new file.
void write_atomically(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  fs::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) throw fs::filesystem_error("cannot write", tmp, std::make_error_code(std::errc::io_error));
    out << text;
    out.flush();
    if (!out) throw fs::filesystem_error("cannot write", tmp, std::make_error_code(std::errc::io_error));
  }
  fs::rename(tmp, path);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::int64_t int_of(const Json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d)) throw std::invalid_argument("cik_str is not a number");
    return static_cast<std::int64_t>(d);
  }
  if (v.is_string()) {
    if (auto n = compat::numbers::parse_int(v.get<std::string>())) return *n;
  }
  throw std::invalid_argument("cik_str is not a whole number");
}


}  // namespace

std::string www_url() { return setting("QV_SEC_WWW_URL", "https://www.sec.gov"); }
std::string data_url() { return setting("QV_SEC_DATA_URL", "https://data.sec.gov"); }

const std::string& _UA() {
  static const std::string ua = [] {
    const char* v = std::getenv("EDGAR_USER_AGENT");
    if (v) return std::string(v);
    return std::string("Quorvella/1.0 (personal investment dashboard; contact@quorvella.app)");
  }();
  return ua;
}

void set_clock(const series::Clock* c) {
  std::lock_guard g(_time_lock);
  _clock = c;
}

const series::Clock& clock() {
  std::lock_guard g(_time_lock);
  return _clock ? *_clock : series::system_clock();
}

double _wall_seconds() {
  return std::chrono::duration<double>(clock().now().time_since_epoch()).count();
}

void set_pacer(Pacer pacer) {
  std::lock_guard g(_time_lock);
  _pacer = std::move(pacer);
}

void _set_spacing(double seconds) {
  std::lock_guard g(_time_lock);
  _spacing = seconds < 0 ? _PACING_S : seconds;
}

// ---- Client -------------------------------------------------------------------------------------

net::Response _get(const std::string& url) {
  urlguard::refuse_if_disabled();
  if (netguard::refused("sec")) throw urlguard::BlockedURL(netguard::refusal("sec"));
  {
    std::lock_guard g(_lock);
    if (_last_req) {
      const double wait = spacing() - (steady_now() - *_last_req);
      if (wait > 0) pace_sleep(std::min(wait, spacing()));
    }
    _last_req = steady_now();
  }
  net::Headers headers{{"User-Agent", _UA()}};
  net::Response r = urlguard::safe_get(url, std::move(headers), std::chrono::milliseconds(20'000));
  if (r.status >= 400) r.raise_for_status();
  return r;
}

Json _get_json(const std::string& url) { return compat::json::loads(_get(url).body); }

std::string body_text(const net::Response& r) {
  const std::string type = lower_ascii(r.headers.get("Content-Type").value_or(""));
  std::string charset;
  if (auto p = type.find("charset="); p != std::string::npos) {
    charset = type.substr(p + 8);
    if (auto e = charset.find_first_of("; "); e != std::string::npos) charset.resize(e);
    charset = compat::text::strip(compat::text::strip(charset), "\"'");
  }
  if (charset == "iso-8859-1" || charset == "latin-1" || charset == "latin1" || charset == "us-ascii" ||
      charset == "ascii" || charset == "windows-1252" || charset == "cp1252" ||
      (charset.empty() && type.rfind("text/", 0) == 0)) {
    return compat::text::decode_latin1(r.body);
  }
  return compat::text::decode_utf8_replace(r.body);
}

std::filesystem::path tickers_disk_path() { return market::CACHE_DIR() / "edgar_tickers.json"; }

std::optional<std::int64_t> cik_for(std::string_view symbol) {
  const std::string sym = compat::text::strip(upper_ascii(symbol));
  if (sym.empty()) return std::nullopt;
  bool fresh;
  {
    std::lock_guard g(_lock);
    fresh = !_tickers.empty() && _wall_seconds() - _tickers_ts < _TICKERS_TTL;
  }
  if (!fresh) {
    std::optional<Json> data;
    try {
      data = _get_json(www_url() + "/files/company_tickers.json");
    } catch (const std::exception&) {
      try {
        data = compat::json::loads(read_file(tickers_disk_path()));
      } catch (const std::exception&) {
        data.reset();
      }
    }
    if (data && !data->empty()) {
      if (!data->is_object()) throw std::invalid_argument("the SEC ticker file is not an object");
      // Built aside first: a malformed record leaves the map and its age as they were.
      std::unordered_map<std::string, std::int64_t> fresh_map;
      for (const auto& [key, rec] : data->items()) {
        (void)key;
        if (!rec.is_object()) throw std::invalid_argument("the SEC ticker file holds a record that is not an object");
        const Json& t = rec.at("ticker");
        if (!t.is_string()) throw std::invalid_argument("the SEC ticker file holds a ticker that is not text");
        fresh_map[upper_ascii(t.get<std::string>())] = int_of(rec.at("cik_str"));
      }
      {
        std::lock_guard g(_lock);
        _tickers = std::move(fresh_map);
        _tickers_ts = _wall_seconds();
      }
      try {
        write_atomically(tickers_disk_path(), compat::json::dumps(*data));
      } catch (const std::exception&) {
        // The map stands; the disk copy is only a fallback for the next start.
      }
    }
  }
  std::lock_guard g(_lock);
  auto it = _tickers.find(sym);
  if (it == _tickers.end()) return std::nullopt;
  return it->second;
}

Json _submissions(std::int64_t cik) {
  {
    std::lock_guard g(_lock);
    auto it = _subs_cache.find(cik);
    if (it != _subs_cache.end() && _wall_seconds() - it->second.first < _SUBS_TTL) return it->second.second;
  }
  char digits[32];
  std::snprintf(digits, sizeof digits, "%010lld", static_cast<long long>(cik));
  Json doc = _get_json(data_url() + "/submissions/CIK" + digits + ".json");
  std::lock_guard g(_lock);
  const double now = _wall_seconds();
  // Documents run to megabytes: expired ones go on every store and the oldest beyond the cap.
  for (auto it = _subs_cache.begin(); it != _subs_cache.end();) {
    it = (now - it->second.first >= _SUBS_TTL) ? _subs_cache.erase(it) : std::next(it);
  }
  _subs_cache[cik] = {now, doc};
  while (_subs_cache.size() > _SUBS_MAX) {
    auto oldest = std::min_element(_subs_cache.begin(), _subs_cache.end(), [](const auto& a, const auto& b) {
      return a.second.first < b.second.first;
    });
    _subs_cache.erase(oldest);
  }
  return doc;
}

std::string _accession_dir(std::int64_t cik, std::string_view accession) {
  std::string acc;
  for (char c : accession) {
    if (c != '-') acc += c;
  }
  return www_url() + "/Archives/edgar/data/" + std::to_string(cik) + "/" + acc;
}

// ---- Documents ----------------------------------------------------------------------------------

namespace {

constexpr std::pair<std::string_view, int> kHints[] = {{"99", 9},      {"press", 8},       {"release", 7},
                                                       {"earnings", 6}, {"results", 5},     {"shareholder", 4},
                                                       {"letter", 3},   {"exhibit", 2},     {"ex-", 1}};

int hint_score(std::string_view low) {
  for (const auto& [hint, score] : kHints) {
    if (low.find(hint) != std::string_view::npos) return score;
  }
  return 0;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::int64_t size_of(const Json& v) {
  if (v.is_null()) return 0;
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    if (s.empty()) return 0;
    if (auto n = compat::numbers::parse_int(s)) return *n;
  }
  throw std::invalid_argument("a listed size is not a whole number");
}

char lc(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Case-insensitive match of the lower-case `word` at `s[i]`.
bool at_ci(std::string_view s, std::size_t i, std::string_view word) {
  if (i + word.size() > s.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (lc(s[i + k]) != word[k]) return false;
  }
  return true;
}

// The first case-insensitive occurrence of the lower-case `needle` at or after `from`. Each call
// site keeps the last answer and asks again only once the scan has passed it, so a whole pass costs
// one walk over the text per needle however many openings lack their closing.
class NextFinder {
 public:
  NextFinder(std::string_view s, std::string needle) : s_(s), needle_(std::move(needle)) {}
  std::size_t from(std::size_t pos) {
    if (searched_ && (found_ == std::string_view::npos || found_ >= pos)) return found_;
    searched_ = true;
    std::size_t i = std::max(pos, resume_);
    found_ = std::string_view::npos;
    const char first = needle_[0];
    while (i < s_.size()) {
      const void* hit = std::memchr(s_.data() + i, first, s_.size() - i);
      if (!hit) break;
      i = static_cast<std::size_t>(static_cast<const char*>(hit) - s_.data());
      if (at_ci(s_, i, needle_)) {
        found_ = i;
        break;
      }
      ++i;
    }
    resume_ = found_ == std::string_view::npos ? s_.size() : found_;
    return found_;
  }

 private:
  std::string_view s_;
  std::string needle_;
  bool searched_ = false;
  std::size_t found_ = std::string_view::npos;
  std::size_t resume_ = 0;
};

// Match starting at a "<": where it ends (one past) and the character that replaces it.
struct TagMatch {
  std::size_t end;
  char replacement;
};

// One pass over the "<" of `s`: `at(lt, gt)` answers the match that starts at `lt`, or nothing.
// Every pattern ends in ">", so the pass stops looking once none is left; text between matches is
// copied in runs.
template <class At>
std::string tag_pass(std::string_view s, At at) {
  std::string out;
  out.reserve(s.size());
  NextFinder gt(s, ">");
  std::size_t copied = 0, pos = 0;
  while (pos < s.size()) {
    const void* hit = std::memchr(s.data() + pos, '<', s.size() - pos);
    if (!hit) break;
    const std::size_t lt = static_cast<std::size_t>(static_cast<const char*>(hit) - s.data());
    if (gt.from(lt) == std::string_view::npos) break;
    if (const std::optional<TagMatch> m = at(lt, gt)) {
      out.append(s.substr(copied, lt - copied));
      out += m->replacement;
      copied = pos = m->end;
    } else {
      pos = lt + 1;
    }
  }
  out.append(s.substr(copied));
  return out;
}

// Script, style and title elements, each to one space.
std::string drop_elements(std::string_view s) {
  NextFinder close_script(s, "</script>"), close_style(s, "</style>"), close_title(s, "</title>");
  return tag_pass(s, [&](std::size_t lt, NextFinder& gt) -> std::optional<TagMatch> {
    NextFinder* closer = nullptr;
    std::size_t name_len = 0;
    if (at_ci(s, lt + 1, "script")) closer = &close_script, name_len = 6;
    else if (at_ci(s, lt + 1, "style")) closer = &close_style, name_len = 5;
    else if (at_ci(s, lt + 1, "title")) closer = &close_title, name_len = 5;
    if (!closer) return std::nullopt;
    const std::size_t g = gt.from(lt + 1 + name_len);
    if (g == std::string_view::npos) return std::nullopt;
    const std::size_t c = closer->from(g + 1);
    if (c == std::string_view::npos) return std::nullopt;
    return TagMatch{c + name_len + 3, ' '};
  });
}

// The inline-XBRL header block to one space.
std::string drop_ix_header(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  NextFinder open(s, "<ix:header>"), close(s, "</ix:header>");
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t o = open.from(i);
    if (o == std::string_view::npos) break;
    const std::size_t c = close.from(o + 11);
    if (c == std::string_view::npos) break;
    out.append(s.substr(i, o - i));
    out += ' ';
    i = c + 12;
  }
  if (i < s.size()) out.append(s.substr(i));
  return out;
}

// Lines that begin with an EDGAR header tag, from the tag to the end of the line, to one space.
std::string drop_header_lines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i <= s.size()) {
    std::size_t e = s.find('\n', i);
    if (e == std::string_view::npos) e = s.size();
    if (at_ci(s, i, "<type>") || at_ci(s, i, "<sequence>") || at_ci(s, i, "<filename>") ||
        at_ci(s, i, "<description>")) {
      out += ' ';
    } else {
      out.append(s.substr(i, e - i));
    }
    if (e == s.size()) break;
    out += '\n';
    i = e + 1;
  }
  return out;
}

// Closing tags of block elements to line feeds.
std::string block_ends(std::string_view s) {
  static constexpr std::string_view kNames[] = {"p", "div", "tr", "table", "h1", "h2", "h3", "h4", "h5", "h6", "li", "br"};
  return tag_pass(s, [&](std::size_t lt, NextFinder&) -> std::optional<TagMatch> {
    if (lt + 1 >= s.size() || s[lt + 1] != '/') return std::nullopt;
    for (std::string_view name : kNames) {
      const std::size_t close = lt + 2 + name.size();
      if (at_ci(s, lt + 2, name) && close < s.size() && s[close] == '>') return TagMatch{close + 1, '\n'};
    }
    return std::nullopt;
  });
}

// Every remaining tag ("<" then at least one character then ">") to one space.
std::string drop_tags(std::string_view s) {
  return tag_pass(s, [](std::size_t lt, NextFinder& gt) -> std::optional<TagMatch> {
    const std::size_t g = gt.from(lt + 1);
    if (g == std::string_view::npos || g == lt + 1) return std::nullopt;
    return TagMatch{g + 1, ' '};
  });
}

// Runs of spaces, tabs and no-break spaces to one space; a space next to a line feed dropped;
// three or more line feeds to two.
std::string squeeze_space(std::string_view s) {
  std::string a;
  a.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const bool nbsp = static_cast<unsigned char>(s[i]) == 0xC2 && i + 1 < s.size() &&
                      static_cast<unsigned char>(s[i + 1]) == 0xA0;
    if (s[i] == ' ' || s[i] == '\t' || nbsp) {
      while (i < s.size()) {
        if (s[i] == ' ' || s[i] == '\t') {
          ++i;
        } else if (static_cast<unsigned char>(s[i]) == 0xC2 && i + 1 < s.size() &&
                   static_cast<unsigned char>(s[i + 1]) == 0xA0) {
          i += 2;
        } else {
          break;
        }
      }
      a += ' ';
    } else {
      a += s[i++];
    }
  }
  std::string b;
  b.reserve(a.size());
  for (std::size_t i = 0; i < a.size();) {
    if (a[i] == ' ' && i + 1 < a.size() && a[i + 1] == '\n') {
      b += '\n';
      i += 2;
      if (i < a.size() && a[i] == ' ') ++i;
    } else if (a[i] == '\n') {
      b += '\n';
      ++i;
      if (i < a.size() && a[i] == ' ') ++i;
    } else {
      b += a[i++];
    }
  }
  std::string().swap(a);
  std::string c;
  c.reserve(b.size());
  for (std::size_t i = 0; i < b.size();) {
    if (b[i] == '\n') {
      std::size_t j = i;
      while (j < b.size() && b[j] == '\n') ++j;
      c.append(std::min<std::size_t>(j - i, 2), '\n');
      i = j;
    } else {
      c += b[i++];
    }
  }
  return c;
}

}  // namespace

std::optional<std::string> _pick_exhibit(std::int64_t cik, std::string_view accession, std::string_view primary) {
  Json items;
  try {
    Json listing = _get_json(_accession_dir(cik, accession) + "/index.json");
    if (!listing.is_object()) return std::nullopt;
    Json dir = listing.contains("directory") ? listing["directory"] : Json::object();
    if (!dir.is_object()) return std::nullopt;
    items = dir.contains("item") ? dir["item"] : Json::array();
    if (!items.is_array()) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const std::string primary_low = compat::text::lower(primary);
  std::optional<std::pair<int, std::int64_t>> best;
  std::optional<std::string> pick;
  for (const Json& entry : items) {
    if (!entry.is_object()) throw std::invalid_argument("a listed entry is not an object");
    const std::string name = entry.contains("name") && entry["name"].is_string() ? entry["name"].get<std::string>() : "";
    const std::string low = compat::text::lower(name);
    if (!ends_with(low, ".htm") && !ends_with(low, ".html")) continue;
    if (low.find("index") != std::string::npos) continue;
    if (low == primary_low) continue;
    const std::pair<int, std::int64_t> key{hint_score(low), entry.contains("size") ? size_of(entry["size"]) : 0};
    if (!best || key > *best) {
      best = key;
      pick = name;
    }
  }
  return pick;
}

std::string extract_text(std::string_view raw) {
  std::string s = drop_elements(raw);
  s = drop_ix_header(s);
  s = drop_header_lines(s);
  s = block_ends(s);
  s = drop_tags(s);
  s = compat::html::unescape(s);
  s = squeeze_space(s);
  return std::string(compat::numbers::strip_spaces(s));
}

std::string filing_text(const std::string& url) {
  {
    std::lock_guard g(_lock);
    auto it = _doc_cache.find(url);
    if (it != _doc_cache.end()) return it->second;
  }
  std::string text;
  {
    net::Response r = _get(url);
    text = extract_text(body_text(r));
  }
  std::lock_guard g(_lock);
  auto [it, inserted] = _doc_cache.insert_or_assign(url, text);
  (void)it;
  if (inserted) _doc_order.push_back(url);
  while (_doc_cache.size() > _DOC_CACHE_MAX && !_doc_order.empty()) {
    _doc_cache.erase(_doc_order.front());
    _doc_order.pop_front();
  }
  return text;
}

std::string search_url(std::string_view symbol) {
  return www_url() + "/cgi-bin/browse-edgar?action=getcompany&company=" + net::percent_encode(symbol) +
         "&type=8-K&dateb=&owner=include&count=20";
}

// ---- Selection ----------------------------------------------------------------------------------

const std::vector<std::string> PERIODIC_FORMS = {"10-Q", "10-K", "20-F", "40-F"};

namespace {

const Json& arr(const Json& recent, const char* key) {
  static const Json empty = Json::array();
  if (!recent.is_object()) return empty;
  auto it = recent.find(key);
  if (it == recent.end() || it->is_null()) return empty;
  return *it;
}

std::size_t row_count(const Json& recent) {
  const Json& f = arr(recent, "form");
  return f.is_array() ? f.size() : 0;
}

std::string text_at(const Json& a, std::size_t i) {
  const Json& v = a.at(i);
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

// The entry of a required array (std::out_of_range when it is missing or short).
const Json& required(const Json& recent, const char* key, std::size_t i) {
  if (!recent.is_object() || !recent.contains(key)) throw std::out_of_range(std::string("recent filings lack ") + key);
  return recent.at(key).at(i);
}

std::string filing_date(const Json& recent, std::size_t i) {
  const Json& v = required(recent, "filingDate", i);
  return v.is_string() ? v.get<std::string>() : "";
}

bool is_periodic(std::string_view form) {
  return std::find(PERIODIC_FORMS.begin(), PERIODIC_FORMS.end(), form) != PERIODIC_FORMS.end();
}

std::optional<series::Day> parse_day(std::string_view s) { return series::parse_day(s); }

}  // namespace

std::optional<int> _results_priority(const Json& recent, std::size_t i) {
  const std::string form = text_at(arr(recent, "form"), i);
  if (form == "8-K") {
    const Json& items = arr(recent, "items");
    const std::string it = items.is_array() && i < items.size() ? text_at(items, i) : "";
    if (it.find("2.02") != std::string::npos) return 0;
    return std::nullopt;
  }
  if (form == "6-K") return 1;
  if (form == "10-Q" || form == "10-K" || form == "20-F") return 2;
  return std::nullopt;
}

Json _pick_row(const Json& recent, std::size_t i) {
  Json row = Json::object();
  row["form"] = arr(recent, "form").at(i);
  row["filingDate"] = required(recent, "filingDate", i);
  const Json& rd = arr(recent, "reportDate");
  row["reportDate"] = rd.is_array() && rd.size() > 0 ? rd.at(i) : Json("");
  row["accession"] = required(recent, "accessionNumber", i);
  row["primaryDocument"] = required(recent, "primaryDocument", i);
  return row;
}

std::optional<Json> select_filing(const Json& recent, std::string_view event_date, int days_before, int days_after) {
  const auto ev = parse_day(event_date);
  if (!ev) return std::nullopt;
  const std::string lo = series::format_day(*ev - std::chrono::days(days_before));
  const std::string hi = series::format_day(*ev + std::chrono::days(days_after));
  std::optional<std::pair<int, long>> held;
  std::optional<std::size_t> row;
  const std::size_t n = row_count(recent);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string fd = filing_date(recent, i);
    if (!(lo <= fd && fd <= hi)) continue;
    const auto p = _results_priority(recent, i);
    if (!p) continue;
    const auto d = parse_day(fd);
    if (!d) throw std::invalid_argument("filing date is not a day: " + fd);
    const long dist = std::labs(static_cast<long>((*d - *ev).count()));
    const std::pair<int, long> key{*p, dist};
    if (!held || key < *held) {
      held = key;
      row = i;
    }
  }
  if (!row) return std::nullopt;
  return _pick_row(recent, *row);
}

std::optional<Json> select_latest_results(const Json& recent) {
  std::optional<std::pair<std::string, int>> held;
  std::optional<std::size_t> row;
  const std::size_t n = row_count(recent);
  for (std::size_t i = 0; i < n; ++i) {
    const auto p = _results_priority(recent, i);
    if (!p) continue;
    std::pair<std::string, int> key{filing_date(recent, i), -*p};
    if (!held || key > *held) {
      held = std::move(key);
      row = i;
    }
  }
  if (!row) return std::nullopt;
  return _pick_row(recent, *row);
}

std::vector<Json> select_results_since(const Json& recent, std::string_view lo) {
  struct Hit {
    std::string day;
    int neg_priority;
    std::size_t i;
  };
  std::vector<Hit> hits;
  const std::size_t n = row_count(recent);
  for (std::size_t i = 0; i < n; ++i) {
    const auto p = _results_priority(recent, i);
    if (!p) continue;
    std::string fd = filing_date(recent, i);
    if (fd >= lo) hits.push_back({std::move(fd), -*p, i});
  }
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    return std::tie(a.day, a.neg_priority) > std::tie(b.day, b.neg_priority);
  });
  std::vector<Json> out;
  out.reserve(hits.size());
  for (const Hit& h : hits) out.push_back(_pick_row(recent, h.i));
  return out;
}

std::vector<Json> select_periodic(const Json& recent, int limit) {
  std::vector<std::pair<std::string, std::size_t>> pairs;
  const std::size_t n = row_count(recent);
  for (std::size_t i = 0; i < n; ++i) {
    if (is_periodic(text_at(arr(recent, "form"), i))) pairs.emplace_back(filing_date(recent, i), i);
  }
  std::sort(pairs.begin(), pairs.end(), std::greater<>());
  const std::size_t keep = std::min<std::size_t>(pairs.size(), static_cast<std::size_t>(std::max(0, limit)));
  std::vector<Json> out;
  for (std::size_t k = 0; k < keep; ++k) out.push_back(_pick_row(recent, pairs[k].second));
  return out;
}

// ---- Lookups ------------------------------------------------------------------------------------

std::optional<Json> _recent_filings(std::int64_t cik) {
  try {
    Json subs = _submissions(cik);
    return subs.at("filings").at("recent");
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Json _resolve_pick(std::string_view symbol, std::int64_t cik, const Json& pick) {
  const std::string form = pick.at("form").is_string() ? pick.at("form").get<std::string>() : "";
  const std::string acc = pick.at("accession").get<std::string>();
  const std::string primary = pick.at("primaryDocument").get<std::string>();
  const std::string folder = _accession_dir(cik, acc);
  std::string doc = primary;
  if (form == "8-K" || form == "6-K") {
    if (auto ex = _pick_exhibit(cik, acc, primary)) doc = *ex;
  }
  Json out = Json::object();
  out["symbol"] = upper_ascii(symbol);
  out["cik"] = cik;
  out["form"] = pick.at("form");
  out["filingDate"] = pick.at("filingDate");
  out["reportDate"] = pick.at("reportDate");
  out["url"] = folder + "/" + doc;
  out["indexUrl"] = folder + "/" + acc + "-index.htm";
  return out;
}

bool _cacheable(const Json& pick, const Json& out) {
  const std::string form = pick.value("form", "");
  if (form != "8-K" && form != "6-K") return true;
  const std::string url = out.value("url", "");
  return !ends_with(url, "/" + pick.value("primaryDocument", ""));
}

namespace {

// The block the lookups read: an empty one without a CIK, nullopt when the SEC answer could not be had.
std::optional<Json> block_for(const std::optional<std::int64_t>& cik) {
  if (!cik) return Json::object();
  return _recent_filings(*cik);
}

template <class Map, class Order, class Key>
void store_bounded(Map& map, Order& order, const Key& key, typename Map::mapped_type value) {
  auto [it, inserted] = map.insert_or_assign(key, std::move(value));
  (void)it;
  if (inserted) order.push_back(key);
  while (map.size() > _LOOKUP_CACHE_MAX && !order.empty()) {
    map.erase(order.front());
    order.pop_front();
  }
}

// The record of the row `select` picks from the symbol's recent filings, and whether it may be
// kept: not when the SEC answer could not be had, nor when an 8-K or 6-K fell back to its primary
// document.
struct Found {
  std::optional<Json> out;
  bool store = false;
};

Found lookup(std::string_view symbol, const std::function<std::optional<Json>(const Json&)>& select) {
  const auto cik = cik_for(symbol);
  const auto recent = block_for(cik);
  if (!recent) return {};
  std::optional<Json> pick;
  if (!recent->empty()) pick = select(*recent);
  Found found;
  if (pick) found.out = _resolve_pick(symbol, cik.value_or(0), *pick);
  found.store = !(found.out && !_cacheable(*pick, *found.out));
  return found;
}

}  // namespace

std::optional<Json> find_filing(std::string_view symbol, std::string_view event_date) {
  const std::pair<std::string, std::string> key{upper_ascii(symbol), std::string(event_date)};
  {
    std::lock_guard g(_filing_lock);
    auto it = _filing_cache.find(key);
    if (it != _filing_cache.end()) return it->second;
  }
  const auto found = lookup(symbol, [&](const Json& recent) { return select_filing(recent, event_date); });
  if (!found.store) return found.out;
  std::lock_guard g(_filing_lock);
  store_bounded(_filing_cache, _filing_order, key, found.out);
  return found.out;
}

std::optional<Json> peek_filing(std::string_view symbol, std::string_view event_date) {
  std::lock_guard g(_filing_lock);
  auto it = _filing_cache.find({upper_ascii(symbol), std::string(event_date)});
  return it == _filing_cache.end() ? std::nullopt : it->second;
}

std::optional<Json> latest_results_filing(std::string_view symbol) {
  const std::string sym = upper_ascii(symbol);
  {
    std::lock_guard g(_lock);
    auto it = _latest_cache.find(sym);
    if (it != _latest_cache.end() && _wall_seconds() - it->second.first < _LATEST_TTL) return it->second.second;
  }
  const auto found = lookup(symbol, [](const Json& recent) { return select_latest_results(recent); });
  if (!found.store) return found.out;
  std::lock_guard g(_lock);
  store_bounded(_latest_cache, _latest_order, sym, std::pair<double, std::optional<Json>>{_wall_seconds(), found.out});
  return found.out;
}

std::vector<Json> results_filings_since(std::string_view symbol, int days) {
  const auto cik = cik_for(symbol);
  const auto recent = block_for(cik);
  if (!recent || recent->empty()) return {};
  const std::string lo = series::format_day(clock().today() - std::chrono::days(days));
  return select_results_since(*recent, lo);
}

std::optional<Json> filing_by_accession(std::string_view symbol, std::string_view accession) {
  const auto cik = cik_for(symbol);
  if (!cik) return std::nullopt;
  const auto recent = _recent_filings(*cik);
  if (!recent || recent->empty()) return std::nullopt;
  const Json& accs = arr(*recent, "accessionNumber");
  if (!accs.is_array()) return std::nullopt;
  const Json& forms = arr(*recent, "form");
  for (std::size_t i = 0; i < accs.size(); ++i) {
    if (!accs[i].is_string() || accs[i].get<std::string>() != accession) continue;
    if (!forms.is_array() || i >= forms.size()) continue;
    if (is_periodic(text_at(forms, i)) || _results_priority(*recent, i)) {
      Json out = _resolve_pick(symbol, *cik, _pick_row(*recent, i));
      out["accession"] = accs[i];
      return out;
    }
  }
  return std::nullopt;
}

std::optional<std::vector<Json>> periodic_reports(std::string_view symbol, int limit) {
  const auto cik = cik_for(symbol);
  if (!cik) return std::nullopt;
  const auto recent = _recent_filings(*cik);
  if (!recent) return std::nullopt;
  std::vector<Json> out;
  for (const Json& p : select_periodic(*recent, limit)) {
    Json rec = _resolve_pick(symbol, *cik, p);
    rec["accession"] = p.at("accession");
    out.push_back(std::move(rec));
  }
  return out;
}

void _clear_state() {
  {
    std::lock_guard g(_lock);
    _last_req.reset();
    _tickers.clear();
    _tickers_ts = 0.0;
    _subs_cache.clear();
    _doc_cache.clear();
    _doc_order.clear();
    _latest_cache.clear();
    _latest_order.clear();
  }
  {
    std::lock_guard g(_filing_lock);
    _filing_cache.clear();
    _filing_order.clear();
  }
  std::lock_guard g(_time_lock);
  _clock = nullptr;
  _pacer = {};
  _spacing = _PACING_S;
}

std::size_t _subs_cache_size() {
  std::lock_guard g(_lock);
  return _subs_cache.size();
}
std::size_t _doc_cache_size() {
  std::lock_guard g(_lock);
  return _doc_cache.size();
}
std::size_t _filing_cache_size() {
  std::lock_guard g(_filing_lock);
  return _filing_cache.size();
}

}  // namespace app::edgar
