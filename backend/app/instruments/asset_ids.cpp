#include "app/instruments/asset_ids.hpp"

#include <set>
#include <stdexcept>
#include <unordered_map>

#include "app/compat/text.hpp"

namespace app::asset_ids {

namespace {

namespace text = app::compat::text;
using namespace std::chrono;

constexpr Day day(int y, unsigned m, unsigned d) { return Day{year{y}, month{m}, std::chrono::day{d}}; }

// Indexes over GENERATIONS: which ticker a generation code trades under, and the window of days
// whose prices of that ticker belong to it.
struct Derived {
  std::unordered_map<std::string, std::string> ticker;  // new code -> ticker
  std::unordered_map<std::string, Day> since;           // new code -> switch day
  // old code -> switch day, only where the old asset kept the bare ticker: an old code with a
  // ticker of its own ("LUNC") owns that ticker's whole history.
  std::unordered_map<std::string, Day> until;
};

const Derived& derived() {
  static const Derived d = [] {
    Derived out;
    for (const auto& [code, rows] : GENERATIONS()) {
      for (const auto& row : rows) {
        out.ticker[row.new_code] = code;
        out.since[row.new_code] = row.switch_day;
        if (row.old_code == code) out.until[row.old_code] = row.switch_day;
      }
    }
    return out;
  }();
  return d;
}

template <class Map>
std::optional<Day> lookup(const Map& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

}  // namespace

const std::map<std::string, std::string>& ALIASES() {
  static const std::map<std::string, std::string> m = {
      {"MATIC", "POL"}, {"XBT", "BTC"},  {"XDG", "DOGE"}, {"XXBT", "XBT"}, {"XETH", "ETH"}, {"XXRP", "XRP"},
      {"XXLM", "XLM"},  {"XXDG", "XDG"}, {"XLTC", "LTC"}, {"XETC", "ETC"}, {"XZEC", "ZEC"}, {"XXMR", "XMR"},
      {"XMLN", "MLN"},  {"XREP", "REP"}, {"XICN", "ICN"}, {"XNMC", "NMC"}};
  return m;
}

const std::map<std::string, std::vector<Generation>>& GENERATIONS() {
  static const std::map<std::string, std::vector<Generation>> m = {
      {"LUNA", {{day(2022, 5, 28), "LUNC", "LUNA"}}},
      {"QUICK", {{day(2023, 7, 19), "QUICK", "QUICK#2"}}},
  };
  return m;
}

const std::map<std::pair<std::string, std::string>, std::string>& VENUE_CODES() {
  static const std::map<std::pair<std::string, std::string>, std::string> m = {
      {{"kraken", "LUNA"}, "LUNC"},
      {{"kraken", "LUNA2"}, "LUNA"},
  };
  return m;
}

const app::compat::regex::Regex& ISIN_RE() {
  static const app::compat::regex::Regex re("^[A-Z]{2}[A-Z0-9]{9}[0-9]$");
  return re;
}

std::optional<std::string> _generation(const std::string& base, Day when) {
  auto it = GENERATIONS().find(base);
  if (it == GENERATIONS().end() || it->second.empty()) return std::nullopt;
  std::string out = it->second.front().old_code;
  for (const auto& row : it->second)
    if (when >= row.switch_day) out = row.new_code;
  return out;
}

std::string _resolve(std::string base, Day when, const std::string& venue) {
  if (auto it = VENUE_CODES().find({venue, base}); it != VENUE_CODES().end()) return it->second;
  std::set<std::string> seen;
  while (!seen.count(base) && seen.size() < _MAX_HOPS) {
    seen.insert(base);
    std::optional<std::string> nxt = _generation(base, when);
    if (!nxt || nxt->empty()) {
      auto a = ALIASES().find(base);
      nxt = a == ALIASES().end() ? std::nullopt : std::optional<std::string>(a->second);
    }
    if (!nxt || nxt->empty() || *nxt == base) return base;
    base = std::move(*nxt);
  }
  return base;
}

std::string canonical(std::string_view code, Day when, std::string_view venue) {
  const std::string c = text::upper(text::strip_view(code));
  const auto dot = c.find('.');
  const std::string base = c.substr(0, dot);
  if (base.empty()) return "";
  std::string out = _resolve(base, when, text::lower(text::strip_view(venue)));
  if (dot != std::string::npos) out += c.substr(dot);
  return out;
}

std::optional<ExchangeAsset> exchange_asset(std::string_view code) {
  const std::string c = text::upper(text::strip_view(code));
  if (c.empty()) return std::nullopt;
  const Derived& d = derived();
  if (auto t = d.ticker.find(c); t != d.ticker.end())
    return ExchangeAsset{t->second, lookup(d.since, c), lookup(d.until, c)};
  // A generation code without a generation row names no listing at all.
  if (c.find('#') != std::string::npos) return std::nullopt;
  return ExchangeAsset{c, std::nullopt, lookup(d.until, c)};
}

char isin_check_digit(std::string_view body) {
  std::string digits;
  digits.reserve(body.size() * 2);
  for (char ch : body) {
    if (ch >= '0' && ch <= '9') {
      digits += ch;
    } else if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z')) {
      const int v = (ch >= 'a' ? ch - 'a' : ch - 'A') + 10;
      digits += static_cast<char>('0' + v / 10);
      digits += static_cast<char>('0' + v % 10);
    } else {
      throw std::invalid_argument("not a letter or digit in an ISIN body");
    }
  }
  int sum = 0;
  std::size_t pos = 0;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it, ++pos) {
    int v = *it - '0';
    if (pos % 2 == 0) {
      v *= 2;
      if (v > 9) v -= 9;
    }
    sum += v;
  }
  return static_cast<char>('0' + (10 - sum % 10) % 10);
}

bool valid_isin(std::string_view code) {
  const std::string c = text::upper(text::strip_view(code));
  if (!ISIN_RE().match(c)) return false;
  return isin_check_digit(std::string_view(c).substr(0, 11)) == c[11];
}

}  // namespace app::asset_ids
