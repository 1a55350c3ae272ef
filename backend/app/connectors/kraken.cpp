#include "app/connectors/kraken.hpp"

#include <algorithm>
#include <numeric>
#include <cmath>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/compat/hashing.hpp"
#include "app/net/url.hpp"
#include "app/parsers/kraken.hpp"
#include "app/security/keycrypt.hpp"

namespace app::connectors::kraken {
namespace {

constexpr const char* EXCHANGE = "Kraken";

const std::string BAD_KEY =
    "The Kraken private key is not valid \u2014 paste it exactly as Kraken displayed it, including any trailing "
    "'=='.";
const std::string REJECTED =
    "Kraken rejected the API key \u2014 check that both values were copied completely, and that the key has not "
    "been deleted at Kraken.";
const std::string NO_PERMISSION =
    "The key works but lacks a permission \u2014 it needs 'Query funds' and 'Query ledger entries'.";
const std::string NOT_UNDERSTOOD = "Kraken sent an answer this sync does not understand \u2014 try again later.";

const std::string INSTRUCTIONS =
    "1. On the Kraken web site open **Settings \u2192 API \u2192 Create API key**.\n"
    "2. Under permissions tick **only** *Query funds* and *Query ledger entries* \u2014 leave every trade, deposit "
    "and withdrawal permission off. The key can then only read.\n"
    "3. Under the key's *Security settings* restrict it to the IP address shown above, so a leaked key is useless "
    "anywhere else.\n"
    "4. Copy the API key and the private key into the form \u2014 Kraken shows the private key only once.";

UrlSetting& base_url() {
  static UrlSetting setting("QV_KRAKEN_BASE_URL", Settings{}.base_url);
  return setting;
}

// Standard Base64 as Kraken prints its keys: characters outside the alphabet (blanks, line breaks)
// are passed over; what remains must be whole groups. nullopt for anything else, non-ASCII included.
std::optional<std::string> decode_key(const std::string& text) {
  std::string packed;
  packed.reserve(text.size());
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) return std::nullopt;
    if (std::isalnum(u) || c == '=') packed.push_back(c);
    else if (c == '+') packed.push_back('-');
    else if (c == '/') packed.push_back('_');
  }
  const auto eq = packed.find('=');
  if (eq != std::string::npos && packed.find_first_not_of('=', eq) != std::string::npos) return std::nullopt;
  return keycrypt::b64url_decode(packed);
}

bool any_contains(const std::vector<std::string>& errors, std::string_view what) {
  return std::any_of(errors.begin(), errors.end(),
                     [&](const std::string& e) { return e.find(what) != std::string::npos; });
}

std::string semantic_type(const std::string& type, const std::string& subtype) {
  if (type == "deposit" || type == "withdrawal" || type == "transfer") return type;
  if (type == "spend" || type == "receive") return "convert";
  if (type == "staking") return "reward";
  if (type == "earn") return subtype == "reward" ? "reward" : "transfer";
  return "trade";
}

struct EntryRow {
  std::string id;
  double ts = 0.0;
  std::string date, refid, type, subtype, asset, subclass;
  double amount = 0.0;
  double fee = 0.0;
};

// The row of a ledger entry; nullopt when its time, amount or fee is not a number (or its time
// names no day, or the balance change after the fee overflows).
std::optional<EntryRow> entry_row(const std::string& id, const Json& e) {
  const auto ts = finite_of(member(e, "time"));
  const auto amount = finite_of(member(e, "amount"));
  const auto fee = finite_of(member(e, "fee"));
  if (!ts || !amount || !fee || !std::isfinite(*amount - *fee)) return std::nullopt;
  EntryRow r;
  try {
    r.date = utc_day_of_seconds(static_cast<std::int64_t>(std::floor(*ts)));
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
  r.id = id;
  r.ts = *ts;
  r.refid = text_of(member(e, "refid"));
  r.type = text_of(member(e, "type"));
  r.subtype = text_of(member(e, "subtype"));
  r.asset = _asset(text_of(member(e, "asset")));
  r.subclass = _subclass(r.asset);
  r.amount = *amount;
  r.fee = *fee;
  return r;
}

Json activity(const EntryRow& r, const char* row, const std::string& type, const char* asset_type, double quantity,
              Json price, Json amount, Json currency, double fee, Json fee_currency) {
  Json a = row_object(13);
  append(a, "id", r.id);
  append(a, "date", r.date);
  append(a, "ts", r.ts);
  append(a, "row", row);
  append(a, "type", type);
  append(a, "asset", r.asset);
  append(a, "assetType", asset_type);
  append(a, "quantity", quantity);
  append(a, "price", std::move(price));
  append(a, "amount", std::move(amount));
  append(a, "currency", std::move(currency));
  append(a, "fee", fee);
  append(a, "feeCurrency", std::move(fee_currency));
  return a;
}

// The previous sync's latest ledger time, when the cursor holds one.
std::optional<double> cursor_end(const std::optional<Json>& cursor) {
  if (!cursor || !cursor->is_object()) return std::nullopt;
  const Json* end = member(*cursor, "end");
  if (!end || !truthy(*end)) return std::nullopt;
  return finite_of(end);
}

}  // namespace

Settings settings() { return {base_url().get()}; }
void set_settings(Settings s) { base_url().set(std::move(s.base_url)); }

const std::set<std::string>& _FIAT() {
  static const std::set<std::string> s{"USD", "EUR", "GBP", "CAD", "AUD", "JPY", "CHF", "KRW"};
  return s;
}
const std::set<std::string>& _STABLE_USD() {
  static const std::set<std::string> s{"USDT", "USDC"};
  return s;
}

std::string _asset(std::string_view code) { return parsers::kraken_asset(code); }

std::string _subclass(std::string_view code) {
  const std::string base(code.substr(0, code.find('.')));
  if (_FIAT().count(base)) return "fiat";
  if (_STABLE_USD().count(base)) return "stable_coin";
  return "crypto";
}

std::string _sign(const std::string& private_key, const std::string& path, const std::string& nonce,
                  const std::string& body) {
  const auto key = decode_key(private_key);
  if (!key) throw ConnectorError(BAD_KEY, "malformed");
  const auto digest = compat::hashing::sha256(nonce + body);
  std::string message = path;
  message.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  try {
    const auto mac = compat::hashing::hmac_sha512(*key, message);
    return b64_standard(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
  } catch (const std::runtime_error&) {
    throw ConnectorError(BAD_KEY, "malformed");
  }
}

KrakenConnector::KrakenConnector() {
  id = "kraken";
  label = "Kraken";
  kind = "crypto";
  csv_broker = "kraken";
  snaptrade_slugs = {"KRAKEN"};
  ip_whitelist = true;
  trades_move_cash = false;
  docs_url = "https://docs.kraken.com/api/docs/guides/spot-rest-auth";
  instructions = INSTRUCTIONS;
  fields = std::vector<CredField>{
      CredField("apiKey", "API key", /*secret=*/false, "Kraken API key", "", false, /*identity=*/true),
      CredField("privateKey", "Private key", /*secret=*/true, "Kraken API private key",
                "Shown once when the key is created.")};
}

Json KrakenConnector::_private(const std::string& method, const Creds& creds, const net::QueryParams& data) const {
  const std::string path = "/0/private/" + method;
  const std::string url = settings().base_url + path;
  net::QueryParams payload = data;
  payload.emplace_back("nonce", "");
  for (int attempts = 0;; ++attempts) {
    const double micros = std::trunc(now() * 1e6);
    const std::string nonce = std::to_string(static_cast<std::int64_t>(micros));
    payload.back().second = nonce;
    const std::string post = net::encode_form(payload);
    const std::string sign = _sign(cred_text(creds, "privateKey"), path, nonce, post);
    const net::Headers headers{{"API-Key", cred_text(creds, "apiKey")},
                               {"API-Sign", sign},
                               {"Content-Type", "application/x-www-form-urlencoded"}};
    const net::Response r = http_post(url, headers, post, EXCHANGE);
    std::optional<Json> body = json_body(r);
    if (!body)
      throw ConnectorError("Kraken answered with HTTP " + std::to_string(r.status) +
                               " instead of data \u2014 try again later.",
                           "unreachable");
    if (!body->is_object()) throw ConnectorError(NOT_UNDERSTOOD, "unreachable");
    std::vector<std::string> errors;
    if (const Json* list = member(*body, "error"); list && truthy(*list)) {
      if (!list->is_array()) throw ConnectorError(NOT_UNDERSTOOD, "unreachable");
      for (const auto& e : *list) {
        if (!e.is_string()) throw ConnectorError(NOT_UNDERSTOOD, "unreachable");
        errors.push_back(e.get<std::string>());
      }
    }
    if (errors.empty()) {
      Json* result = body->contains("result") ? &(*body)["result"] : nullptr;
      if (!result || !truthy(*result)) return Json::object();
      if (!result->is_object()) throw ConnectorError(NOT_UNDERSTOOD, "unreachable");
      return std::move(*result);
    }
    if (any_contains(errors, "Rate limit") && attempts < _RATE_REPEATS) {
      sleep(_RATE_PAUSE);
      continue;
    }
    if (any_contains(errors, "Invalid key") || any_contains(errors, "Invalid signature"))
      throw ConnectorError(REJECTED, "rejected");
    if (any_contains(errors, "Permission denied")) throw ConnectorError(NO_PERMISSION, "rejected");
    std::string joined;
    for (const auto& e : errors) joined += (joined.empty() ? "" : "; ") + e;
    throw ConnectorError("Kraken error: " + joined);
  }
}

void KrakenConnector::verify(const Creds& creds) const {
  _private("Balance", creds);
  _private("Ledgers", creds, {{"ofs", "0"}});
}

Paired _pair(const std::vector<std::pair<std::string, Json>>& entries) {
  std::vector<EntryRow> rows;
  rows.reserve(entries.size());
  for (const auto& [lid, entry] : entries)
    if (auto r = entry_row(lid, entry)) rows.push_back(std::move(*r));
  {
    // Sort positions, not rows: each row holds seven strings, and a merge sort would move them
    // log n times.
    std::vector<std::size_t> order(rows.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return rows[a].ts < rows[b].ts; });
    std::vector<EntryRow> sorted;
    sorted.reserve(rows.size());
    for (std::size_t i : order) sorted.push_back(std::move(rows[i]));
    rows = std::move(sorted);
  }
  std::unordered_map<std::string_view, std::vector<std::size_t>> by_ref;
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (rows[i].type == "trade") by_ref[rows[i].refid].push_back(i);

  Paired out;
  out.activities.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const EntryRow& r = rows[i];
    const double net = r.amount - r.fee;
    const std::string semantic = semantic_type(r.type, r.subtype);
    if (r.subclass == "fiat") {
      out.activities.push_back(activity(r, "cash", semantic == "trade" ? "cash" : semantic, "cash", 0.0, Json(), net,
                                        r.asset, r.fee, r.fee != 0.0 ? Json(r.asset) : Json()));
      continue;
    }
    Json price, quote, ccy, fee_ccy;
    double fee = 0.0;
    const EntryRow* mate = nullptr;
    if (auto g = by_ref.find(r.refid); g != by_ref.end())
      for (std::size_t j : g->second)
        if (j != i) {
          mate = &rows[j];
          break;
        }
    const bool stable_usd = _STABLE_USD().count(r.asset) > 0;
    if (mate) {
      const int own = parsers::kraken_rank(r.subclass), other = parsers::kraken_rank(mate->subclass);
      if (other < own) {
        // A price beyond the finite numbers is no price.
        if (const double p = std::abs(mate->amount / r.amount); r.amount != 0.0 && std::isfinite(p)) price = p;
        ccy = mate->subclass == "fiat" ? mate->asset : std::string("USD");
        quote = mate->amount - mate->fee;
      } else if (other > own && stable_usd) {
        price = 1.0;
        ccy = "USD";
        quote = -net;
      }
    }
    if (r.fee != 0.0 && stable_usd) {
      fee = r.fee;
      fee_ccy = "USD";
    }
    if (!price.is_null() || !quote.is_null() || semantic == "trade")
      out.activities.push_back(activity(r, "trade", semantic, "crypto", net, std::move(price), std::move(quote),
                                        std::move(ccy), fee, std::move(fee_ccy)));
    else
      out.activities.push_back(activity(r, "qty", semantic, "crypto", net, Json(), Json(), Json(), 0.0, Json()));
  }

  if (!rows.empty()) {
    double end = rows.front().ts;
    for (const auto& r : rows) end = std::max(end, r.ts);
    out.latest = end;
  }
  return out;
}

FetchResult KrakenConnector::fetch(const Creds& creds, const std::optional<Json>& cursor,
                                   const Progress& progress) const {
  const std::optional<double> previous_end = cursor_end(cursor);
  const double start = previous_end ? std::max(0.0, *previous_end - _OVERLAP) : 0.0;

  // Ledger id -> entry, first place kept and later content winning.
  std::vector<std::pair<std::string, Json>> entries;
  std::unordered_map<std::string, std::size_t> place;
  std::int64_t ofs = 0;
  progress(0, PHASE_LEDGER, std::nullopt, std::nullopt);
  for (int page = 0; page < _PAGES; ++page) {
    net::QueryParams data{{"ofs", std::to_string(ofs)}};
    if (start != 0.0) {
      const Json since(start);
      data.emplace_back("start", text_form(&since));
    }
    Json result = _private("Ledgers", creds, data);
    std::int64_t on_page = 0;
    if (Json* ledger = result.contains("ledger") ? &result["ledger"] : nullptr; ledger && ledger->is_object()) {
      for (auto& [lid, entry] : ledger->items()) {
        ++on_page;
        auto [it, fresh] = place.emplace(lid, entries.size());
        if (fresh) entries.emplace_back(lid, std::move(entry));
        else entries[it->second].second = std::move(entry);
      }
    }
    std::int64_t count = 0;
    try {
      count = std::max<std::int64_t>(0, int_of(member(result, "count")));
    } catch (const std::invalid_argument&) {
      count = 0;
    }
    ofs += on_page;
    if (count > 0)
      progress(static_cast<long>(entries.size()), PHASE_LEDGER, static_cast<long>(std::min(ofs, count)),
               static_cast<long>(count));
    else
      progress(static_cast<long>(entries.size()), PHASE_LEDGER, std::nullopt, std::nullopt);
    if (on_page == 0 || ofs >= count) break;
    if (page + 1 < _PAGES) sleep(_PAGE_PAUSE);
  }

  Paired paired = _pair(entries);
  FetchResult out;
  out.activities = std::move(paired.activities);

  const Json balance = _private("Balance", creds);
  for (const auto& [code, value] : balance.items()) {
    const auto units = finite_of(&value);
    if (!units || *units == 0.0) continue;
    const std::string asset = _asset(code);
    if (_subclass(asset) == "fiat") out.balances.push_back(balance_row(asset, *units));
    else out.positions.push_back(position_row(asset, *units));
  }

  const double end = paired.latest.value_or(previous_end.value_or(0.0));
  out.cursor = Json::object();
  out.cursor["end"] = end;
  return out;
}

std::shared_ptr<const Connector> CONNECTOR() {
  static const std::shared_ptr<const Connector> c = std::make_shared<const KrakenConnector>();
  return c;
}

}  // namespace app::connectors::kraken
