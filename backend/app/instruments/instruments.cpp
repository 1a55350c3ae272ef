#include "app/instruments/instruments.hpp"
#include "app/market/fx.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include <spdlog/spdlog.h>

#include "app/instruments/asset_ids.hpp"
#include "app/compat/regex.hpp"
#include "app/compat/text.hpp"
#include "app/db/db.hpp"
#include "app/core/logging.hpp"
#include "app/market/foundation.hpp"
#include "app/market/history.hpp"
#include "app/market/listing.hpp"
#include "app/market/search.hpp"
#include "app/market/symbols.hpp"

namespace app::instruments {

namespace {

using compat::regex::Regex;

constexpr int SEARCH_LIMIT = 8;
constexpr std::string_view TRIM = " -,";
constexpr std::size_t MIN_WORD = 2;
constexpr std::size_t MIN_QUERY = 3;
constexpr std::size_t MIN_PREFIX = 4;

std::mutex mu;
std::unordered_map<std::string, std::string> cache_;  // cache key -> found symbol
std::unordered_map<std::string, double> misses_;      // cache key -> epoch seconds the miss began

std::mutex rate_mu;
std::shared_ptr<const RateOn> rate_on_;

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = logging::get("app.instruments");
  return logger;
}

// Stored stamps are whole seconds, and the memory stamp of a miss is the stored one, so a miss
// ends at the same second whether it is judged from memory or from the table.
db::Timestamp stamp_now() {
  return std::chrono::floor<std::chrono::seconds>(market::clock().now());
}
double seconds_of(db::Timestamp t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

std::string upper(std::string_view s) { return compat::text::upper(s); }

std::string shown(const std::optional<std::string>& s) { return s ? *s : std::string("None"); }

// ---- the table ----

struct Stored {
  std::optional<std::string> symbol;
  db::Timestamp resolved_at;
};

std::optional<Stored> read_row(const std::string& key) {
  return db::with_session([&](db::Session& s) -> std::optional<Stored> {
    auto row = s.query_one(R"(SELECT "symbol", "resolved_at" FROM instruments WHERE "key" = ?)", {key});
    if (!row) return std::nullopt;
    return Stored{(*row)[0].get<std::optional<std::string>>(), (*row)[1].get<db::Timestamp>()};
  });
}

constexpr const char* UPSERT =
    R"(INSERT INTO instruments ("key", "symbol", "resolved_at") VALUES (?, ?, ?) )"
    R"(ON CONFLICT ("key") DO UPDATE SET "symbol" = excluded."symbol", "resolved_at" = excluded."resolved_at")";

void write_row(const std::string& key, const std::optional<std::string>& symbol, db::Timestamp at) {
  try {
    db::write([&](db::Session& s) { s.exec(UPSERT, {key, symbol, at}); });
  } catch (const db::IntegrityError&) {
    // Another thread stored the same key first; its answer stands in the table.
  }
}

// ---- name matching ----

const Regex& TAG_RE() {
  static const Regex re(R"(\b(ADR ON|GDR ON|CLASS [A-Z]|-?\s*NON TRADEABLE|COMMON.*|ORD SHS)\b)",
                        compat::regex::IGNORECASE);
  return re;
}
const Regex& SPACE_RE() {
  static const Regex re(R"(\s+)");
  return re;
}
// One legal-form word with its optional full stop; a run of them, each after white space, at the
// very end of a name is its legal-form ending.
const Regex& LEGAL_WORD_RE() {
  static const Regex re(R"((?:LTD|LIMITED|INC|CORP|CORPORATION|PLC|S\.?A|A\.?G|N\.?V|HOLDINGS?|CO|COMPANY|GROUP)\.?)",
                        compat::regex::IGNORECASE);
  return re;
}

bool word_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Every maximal run of A-Z and 0-9 of an upper-cased text.
template <class Out>
void each_word(std::string_view up, Out&& out) {
  std::size_t i = 0;
  while (i < up.size()) {
    if (!word_char(up[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < up.size() && word_char(up[j])) ++j;
    out(up.substr(i, j - i));
    i = j;
  }
}

// ---- search ----

bool try_symbol(const std::string& symbol) {
  return _sendable_symbol(symbol) && market::validate_symbol(symbol);
}

// The coin's pair: the code, any number of digits, "-USD", over the whole symbol, case-sensitive.
bool coin_pair(std::string_view symbol, std::string_view code) {
  if (!symbol.starts_with(code)) return false;
  auto rest = symbol.substr(code.size());
  if (!rest.ends_with("-USD")) return false;
  rest.remove_suffix(4);
  return std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_isin(std::string_view key) { return asset_ids::ISIN_RE().fullmatch(key).has_value(); }

double rate_on(const std::string& currency, series::Day day) {
  std::shared_ptr<const RateOn> fn;
  {
    std::lock_guard l(rate_mu);
    fn = rate_on_;
  }
  if (fn && *fn) return (*fn)(currency, day);
  return market::fx_rate_on(currency, day);
}

}  // namespace

// ---- constants ----

const OverrideMap& OVERRIDES() {
  static const OverrideMap map{
      {"IE00B5BMR087", {"SXR8.DE", "CSPX.L"}}, {"IE0032077012", {"EQQQ.L", "EQQQ.DE"}},
      {"IE00BQQP9F84", {"GDX.L", "GDX.MI"}},   {"IE00BHZRR147", {"FLXC.DE", "FRCH.L"}},
      {"GB0009895292", {"AZN", "AZN.L"}},      {"US7960508882", {"SMSN.IL", "005930.KS"}},
      {"US0463531089", {"AZN"}},               {"I500", {"I500.DE", "I500.MI"}},
      {"AIR1", {"AIR.PA", "AIR.DE"}},          {"RHM", {"RHM.DE"}},
      {"NOV1", {"NOVO-B.CO", "NVO"}},          {"EXIA", {"EXIA.DE", "EXIA.MI"}},
  };
  return map;
}

const OverrideMap& CRYPTO_OVERRIDES() {
  static const OverrideMap map{
      {"XBT", {"BTC-USD"}},  {"XDG", {"DOGE-USD"}},  {"XXBT", {"BTC-USD"}}, {"XETH", {"ETH-USD"}},
      {"XXRP", {"XRP-USD"}}, {"XLTC", {"LTC-USD"}},  {"XXLM", {"XLM-USD"}}, {"XXMR", {"XMR-USD"}},
      {"XXDG", {"DOGE-USD"}}, {"XETC", {"ETC-USD"}}, {"XZEC", {"ZEC-USD"}}, {"XMLN", {"MLN-USD"}},
  };
  return map;
}

const std::vector<std::string>* override_symbols(const OverrideMap& map, std::string_view key) {
  for (const auto& [k, symbols] : map)
    if (k == key) return &symbols;
  return nullptr;
}

bool is_us_exchange(std::string_view code) {
  static constexpr std::string_view US[] = {"NGM", "NMS", "ASE", "PCX", "NCM", "BTS", "NYQ"};
  return std::find(std::begin(US), std::end(US), code) != std::end(US);
}

void set_rate_on(RateOn fn) {
  std::lock_guard l(rate_mu);
  rate_on_ = fn ? std::make_shared<const RateOn>(std::move(fn)) : nullptr;
}

void _clear_memory() {
  std::lock_guard l(mu);
  cache_.clear();
  misses_.clear();
}

// ---- resolver ----

bool _is_us_listing(std::string_view symbol) { return symbol.find('.') == std::string_view::npos; }

bool _sendable_symbol(std::string_view symbol) {
  auto cleaned = market::market_symbol(symbol);
  return cleaned && *cleaned == symbol;
}

bool _wants_us_listing(std::string_view key, std::string_view currency, const std::optional<std::string>& plain) {
  if (upper(currency) != "USD") return false;
  if (!key.starts_with("US")) return false;
  if (!is_isin(key)) return false;
  if (override_symbols(OVERRIDES(), key)) return false;
  if (!plain || plain->empty()) return false;
  return !_is_us_listing(*plain);
}

std::optional<std::string> _resolve_cached(const std::string& key, const Compute& compute, double miss_ttl) {
  const double ttl = miss_ttl > 0 ? miss_ttl : _MISS_TTL;
  {
    std::lock_guard l(mu);
    if (auto it = cache_.find(key); it != cache_.end()) return it->second;
    if (auto it = misses_.find(key); it != misses_.end() && market::now_seconds() - it->second < ttl)
      return std::nullopt;
  }
  if (auto row = read_row(key)) {
    if (row->symbol && !row->symbol->empty()) {
      std::lock_guard l(mu);
      cache_[key] = *row->symbol;
      return row->symbol;
    }
    const double began = seconds_of(row->resolved_at);
    if (market::now_seconds() - began < ttl) {
      std::lock_guard l(mu);
      misses_[key] = began;
      return std::nullopt;
    }
  }

  const auto t0 = std::chrono::steady_clock::now();
  Found found = compute();
  if (found.symbol && found.symbol->empty()) found.symbol.reset();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  log()->debug("[instruments] {} -> {} in {:.1f}s", key, shown(found.symbol), elapsed);
  if (!found.symbol && !found.answered) return std::nullopt;  // an outage is not a miss

  const auto at = stamp_now();
  write_row(key, found.symbol, at);
  std::lock_guard l(mu);
  if (found.symbol) {
    cache_[key] = *found.symbol;
    misses_.erase(key);
  } else {
    misses_[key] = seconds_of(at);
  }
  return found.symbol;
}

std::optional<std::string> resolve(const std::string& key, const std::string& name, const std::string& exchange_hint,
                                   const std::string& currency) {
  auto plain = _resolve_cached(key, [&] { return _resolve_uncached(key, name, exchange_hint); });
  if (!_wants_us_listing(key, currency, plain)) return plain;
  auto us = _resolve_cached(key + "@USD", [&] { return _resolve_us_listing(key, name, *plain); }, _US_MISS_TTL);
  return us && !us->empty() ? us : plain;
}

std::vector<std::pair<std::string, std::optional<std::string>>> cached_symbols(const Hints& hints) {
  std::vector<std::pair<std::string, std::optional<std::string>>> out;
  if (hints.empty()) return out;
  std::vector<std::string> wanted;
  std::unordered_set<std::string> seen;
  for (const auto& [key, hint] : hints)
    for (auto k : {key, key + "@USD"})
      if (seen.insert(k).second) wanted.push_back(std::move(k));

  std::unordered_map<std::string, std::string> found;
  {
    std::lock_guard l(mu);
    for (const auto& k : wanted)
      if (auto it = cache_.find(k); it != cache_.end()) found.emplace(k, it->second);
  }
  std::vector<std::string> missing;
  for (const auto& k : wanted)
    if (!found.count(k)) missing.push_back(k);
  if (!missing.empty()) {
    db::with_session([&](db::Session& s) {
      // One IN list per chunk, each within the database's limit of bound variables.
      const std::size_t per = std::max<std::size_t>(1, s.connection().engine().max_variables());
      for (std::size_t i = 0; i < missing.size(); i += per) {
        const std::size_t end = std::min(missing.size(), i + per);
        std::string sql = R"(SELECT "key", "symbol" FROM instruments WHERE "key" IN ()";
        std::vector<db::Value> params;
        params.reserve(end - i);
        for (std::size_t j = i; j < end; ++j) {
          sql += j > i ? ", ?" : "?";
          params.emplace_back(missing[j]);
        }
        sql += ")";
        for (const auto& row : s.query(sql, db::Params(std::move(params)))) {
          auto symbol = row[1].get<std::optional<std::string>>();
          if (symbol && !symbol->empty()) found.emplace(row[0].get<std::string>(), *symbol);
        }
      }
    });
  }

  for (const auto& [key, hint] : hints) {
    std::optional<std::string> plain;
    if (auto it = found.find(key); it != found.end()) plain = it->second;
    std::optional<std::string> answer = plain;
    if (_wants_us_listing(key, hint.value_or(""), plain))
      if (auto it = found.find(key + "@USD"); it != found.end()) answer = it->second;
    out.emplace_back(key, std::move(answer));
  }
  return out;
}

CurrencyHints currency_hints_of(const std::vector<HintRow>& rows) {
  std::vector<std::string> order;
  std::unordered_map<std::string, std::unordered_set<std::string>> seen;
  for (const auto& r : rows) {
    if (r.instrument_key.empty()) continue;
    std::string key(r.instrument_key);
    auto [it, fresh] = seen.try_emplace(key);
    if (fresh) order.push_back(key);
    it->second.insert(r.currency ? upper(*r.currency) : std::string());
  }
  CurrencyHints out;
  out.reserve(order.size());
  for (auto& key : order) {
    const auto& set = seen[key];
    const bool usd = set.size() == 1 && set.count("USD");
    out.emplace_back(std::move(key), usd ? "USD" : "");
  }
  return out;
}

std::size_t purge_stale_overrides() {
  OverrideMap wanted;
  for (const auto& [code, symbols] : CRYPTO_OVERRIDES()) wanted.emplace_back("XC:" + code, symbols);
  for (const auto& entry : OVERRIDES()) wanted.push_back(entry);

  std::vector<std::string> lines;
  const std::size_t deleted = db::write([&](db::Session& s) {
    lines.clear();
    std::size_t n = 0;
    for (const auto& [key, symbols] : wanted) {
      auto row = s.query_one(R"(SELECT "symbol" FROM instruments WHERE "key" = ?)", {key});
      if (!row) continue;
      const auto symbol = (*row)[0].get<std::optional<std::string>>();
      if (symbol && std::find(symbols.begin(), symbols.end(), *symbol) != symbols.end()) continue;
      if (!symbol && symbols.empty()) continue;  // the map says "unpriced", and so does the row
      s.exec(R"(DELETE FROM instruments WHERE "key" = ?)", {key});
      ++n;
      std::string says = "unpriced";
      if (!symbols.empty()) {
        auto sorted = symbols;
        std::sort(sorted.begin(), sorted.end());
        says = "[";
        for (std::size_t i = 0; i < sorted.size(); ++i) says += (i ? ", '" : "'") + sorted[i] + "'";
        says += "]";
      }
      lines.push_back("[instruments] dropped stale " + key + " -> " + shown(symbol) + "; the override map now says " +
                      says);
    }
    return n;
  });
  // Logged once the deletions are committed, so a rolled-back purge reports nothing.
  for (const auto& line : lines) log()->info("{}", line);
  if (deleted > 0) {
    std::lock_guard l(mu);
    for (const auto& [key, symbols] : wanted) {
      cache_.erase(key);
      misses_.erase(key);
    }
  }
  return deleted;
}

// ---- search ----

Found _resolve_uncached(const std::string& key, const std::string& name, const std::string& exchange_hint) {
  Found out;
  if (key.starts_with("XC:")) {
    const std::string code = key.substr(3);
    const auto* listed = override_symbols(CRYPTO_OVERRIDES(), code);
    if (listed || code.find('#') != std::string::npos) {
      if (listed)
        for (const auto& s : *listed)
          if (try_symbol(s)) return {s, true};
      return out;
    }
    if (try_symbol(code + "-USD")) return {code + "-USD", true};
    auto answer = market::search_quotes_answer(code, SEARCH_LIMIT, {"CRYPTOCURRENCY"});
    out.answered = answer.answered;
    for (const auto& hit : answer.hits) {
      const std::string sym = hit.symbol.value_or("");
      if (coin_pair(sym, code) && try_symbol(sym)) return {sym, true};
    }
    return out;
  }

  if (const auto* listed = override_symbols(OVERRIDES(), key))
    for (const auto& s : *listed)
      if (try_symbol(s)) return {s, true};
  const bool isin = is_isin(key);
  if (!isin && try_symbol(key)) return {key, true};

  std::vector<std::string> queries;
  if (isin) queries.push_back(key);
  if (!name.empty() && upper(name) != upper(key)) queries.push_back(_clean_name(name));
  std::vector<market::SearchHit> hits;
  for (const auto& q : queries) {
    auto answer = market::search_quotes_answer(q, SEARCH_LIMIT);
    out.answered = out.answered && answer.answered;
    for (auto& h : answer.hits) hits.push_back(std::move(h));
  }
  std::stable_partition(hits.begin(), hits.end(),
                        [](const market::SearchHit& h) { return h.exchange && is_us_exchange(*h.exchange); });
  for (const auto& hit : hits)
    if (hit.symbol && !hit.symbol->empty() && try_symbol(*hit.symbol)) return {*hit.symbol, true};
  return out;
}

std::optional<double> _eur_close(const std::string& symbol) {
  try {
    if (!_sendable_symbol(symbol)) return std::nullopt;
    const auto start = series::format_day(market::clock().today() - std::chrono::days{30});
    const auto df = market::get_history(symbol, start);
    const auto currency = market::get_currency(symbol);
    if (market::frame_empty(df) || !currency || currency->empty()) return std::nullopt;
    const double close = df->column(market::COL_CLOSE).back();
    const series::Day day = df->days().back();
    if (!(close > 0)) return std::nullopt;
    const double eur = close / rate_on(*currency, day);
    if (!std::isfinite(eur) || !(eur > 0)) return std::nullopt;
    return eur;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Found _resolve_us_listing(const std::string& isin, const std::string& name, const std::string& foreign) {
  Found out;
  const auto words = _name_words(name);
  if (words.empty()) return out;
  std::optional<double> reference;
  for (const auto& query : _name_variants(name)) {
    auto answer = market::search_quotes_answer(query, SEARCH_LIMIT);
    out.answered = out.answered && answer.answered;
    for (const auto& hit : answer.hits) {
      if (!hit.symbol || hit.symbol->empty()) continue;
      if (!hit.exchange || !is_us_exchange(*hit.exchange)) continue;
      if (!_names_match(words, hit.name.value_or(""))) continue;
      if (!reference) {
        reference = _eur_close(foreign);
        if (!reference) return out;
      }
      const auto candidate = _eur_close(*hit.symbol);
      if (!candidate) continue;
      if (std::abs(*candidate / *reference - 1.0) <= _US_PRICE_GAP) return {*hit.symbol, true};
    }
  }
  return out;
}

// ---- name matching ----

std::string _clean_name(std::string_view name) {
  std::string s = TAG_RE().sub(name, "");
  s = SPACE_RE().sub(s, " ");
  return compat::text::strip(s, TRIM);
}

std::string _strip_legal_form(std::string_view s) {
  // The ending is a run of legal-form words, each after white space (a cleaned name has single
  // blanks), reaching the end of the text. Walking back word by word finds the same run as the
  // pattern would, in time linear in the name.
  std::size_t end = s.size();
  std::size_t cut = s.size();
  while (end > 0) {
    const std::size_t blank = s.rfind(' ', end - 1);
    if (blank == std::string_view::npos) break;
    const auto word = s.substr(blank + 1, end - blank - 1);
    if (word.empty() || !LEGAL_WORD_RE().fullmatch(word)) break;
    std::size_t from = blank;
    while (from > 0 && s[from - 1] == ' ') --from;
    cut = end = from;
  }
  return std::string(s.substr(0, cut));
}

std::vector<std::string> _name_words(std::string_view name) {
  const std::string bare = compat::text::strip(_strip_legal_form(_clean_name(name)), TRIM);
  std::vector<std::string> words;
  each_word(upper(bare), [&](std::string_view w) {
    if (w.size() >= MIN_WORD) words.emplace_back(w);
  });
  return words;
}

std::vector<std::string> _name_variants(std::string_view name) {
  const std::string base = _clean_name(name);
  std::vector<std::string> out;
  std::vector<std::string> kept_upper;
  for (std::string c : {base, compat::text::strip(_strip_legal_form(base), TRIM)}) {
    if (c.empty() || compat::text::length(c) < MIN_QUERY) continue;
    std::string up = upper(c);
    if (std::find(kept_upper.begin(), kept_upper.end(), up) != kept_upper.end()) continue;
    kept_upper.push_back(std::move(up));
    out.push_back(std::move(c));
  }
  return out;
}

bool _names_match(const std::vector<std::string>& words, std::string_view hit_name) {
  if (words.empty()) return true;
  const std::string up = upper(hit_name);
  std::vector<std::string_view> hit;
  each_word(up, [&](std::string_view w) { hit.push_back(w); });
  if (hit.empty()) return false;
  std::sort(hit.begin(), hit.end());
  hit.erase(std::unique(hit.begin(), hit.end()), hit.end());
  for (const auto& w : words) {
    // A hit word equal to the word or beginning with it sorts first among those not below it.
    auto it = std::lower_bound(hit.begin(), hit.end(), std::string_view(w));
    bool covered = it != hit.end() && it->starts_with(w);
    // A hit word of at least four characters with which the word begins.
    for (std::size_t n = MIN_PREFIX; !covered && n < w.size(); ++n)
      covered = std::binary_search(hit.begin(), hit.end(), std::string_view(w).substr(0, n));
    if (!covered) return false;
  }
  return true;
}

}  // namespace app::instruments
