#include "app/connectors/coinbase.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include "app/compat/dates.hpp"
#include "app/compat/hashing.hpp"
#include "app/compat/json.hpp"
#include "app/compat/text.hpp"
#include "app/security/keycrypt.hpp"

namespace app::connectors::coinbase {
namespace {

constexpr const char* EXCHANGE = "Coinbase";
constexpr int ATTEMPTS = 4;
constexpr int ACCOUNT_PAGES = 40;
constexpr int FILL_PAGES = 2000;
constexpr double PAGE_PAUSE = 0.1;

const std::string EC_BEGIN = "-----BEGIN EC PRIVATE KEY-----";
const std::string MISSING = "The Coinbase private key is missing — paste the value from the downloaded key file.";
const std::string BAD_PEM = "The Coinbase private key could not be read. Paste the whole PEM block, including the " +
                            EC_BEGIN + " and -----END lines and every line break between them.";
const std::string WRONG_TYPE = "The Coinbase private key must be an ECDSA or Ed25519 key from the CDP portal.";
const std::string BAD_SECRET =
    "The Coinbase private key could not be read — expected the whole PEM block (with its -----BEGIN and -----END "
    "lines) or the base64 Ed25519 secret from the CDP key file.";

UrlSetting& base_url() {
  static UrlSetting setting("QV_COINBASE_BASE_URL", Settings{}.base_url);
  return setting;
}

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct SigDeleter {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};

// Never asks for a password: an encrypted key simply does not load.
int no_password(char*, int, int, void*) { return -1; }

// Standard base64 (RFC 4648 section 4) with padding, strict: nullopt on any other character.
std::optional<std::string> b64decode_strict(const std::string& text) {
  std::string url = text;
  for (char& c : url) {
    if (c == '-' || c == '_') return std::nullopt;
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  const auto eq = url.find('=');
  if (eq != std::string::npos && url.find_first_not_of('=', eq) != std::string::npos) return std::nullopt;
  return keycrypt::b64url_decode(url);
}

std::string sign(const LoadedKey& k, const std::string& input) {
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  const EVP_MD* md = k.alg == "ES256" ? EVP_sha256() : nullptr;
  std::size_t len = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, k.key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1)
    throw std::runtime_error("signing failed");
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1)
    throw std::runtime_error("signing failed");
  sig.resize(len);
  if (k.alg != "ES256") return sig;
  // JWS wants r and s side by side, each as wide as the curve, not DER.
  const auto* p = reinterpret_cast<const unsigned char*>(sig.data());
  std::unique_ptr<ECDSA_SIG, SigDeleter> der(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size())));
  if (!der) throw std::runtime_error("signing failed");
  const int width = (EVP_PKEY_get_bits(k.key.get()) + 7) / 8;
  std::string out(static_cast<std::size_t>(2 * width), '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (BN_bn2binpad(ECDSA_SIG_get0_r(der.get()), o, width) != width ||
      BN_bn2binpad(ECDSA_SIG_get0_s(der.get()), o + width, width) != width)
    throw std::runtime_error("signing failed");
  return out;
}

std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1)
    throw std::runtime_error("no random bytes");
  return compat::hashing::to_hex(raw);
}

std::string compact(const Json& v) {
  compat::json::DumpOptions o;
  o.compact = true;
  return compat::json::dumps(v, o);
}

const std::string INSTRUCTIONS =
    "1. On **portal.cdp.coinbase.com** (or coinbase.com/settings/api) open **API keys \u2192 Create API key**.\n"
    "2. Give the key the **View** (read) permission only \u2014 no trade, no transfer.\n"
    "3. Add the IP address shown above to the key's **IP allowlist**, so a leaked key is useless anywhere else.\n"
    "4. Paste the key name (organizations/\u2026/apiKeys/\u2026) and the private key here \u2014 Coinbase shows the "
    "private key only once.";

// str.upper(), without the Unicode tables for the plain ASCII every fill carries.
std::string upper_text(std::string s) {
  if (!std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return compat::text::upper(s);
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

}  // namespace

Settings settings() { return {base_url().get()}; }

void set_settings(Settings s) { base_url().set(std::move(s.base_url)); }

const std::set<std::string>& _FIAT() {
  static const std::set<std::string> s{"USD", "EUR", "GBP"};
  return s;
}
const std::set<std::string>& _STABLE_USD() {
  static const std::set<std::string> s{"USDC", "USDT", "DAI", "PYUSD"};
  return s;
}

LoadedKey _load_key(const Creds& creds) {
  std::string text = compat::text::strip(cred_text(creds, "privateKey"));
  if (text.empty()) throw ConnectorError(MISSING, "malformed");
  if (text.find("-----BEGIN") != std::string::npos) {
    for (std::size_t at; (at = text.find("\\n")) != std::string::npos;) text.replace(at, 2, "\n");
    std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    PrivateKey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, no_password, nullptr) : nullptr);
    ERR_clear_error();
    if (!key) throw ConnectorError(BAD_PEM, "malformed");
    const int type = EVP_PKEY_get_base_id(key.get());
    if (type == EVP_PKEY_EC) return {std::move(key), "ES256"};
    if (type == EVP_PKEY_ED25519) return {std::move(key), "EdDSA"};
    throw ConnectorError(WRONG_TYPE, "malformed");
  }
  std::string packed;
  for (char c : text)
    if (!std::isspace(static_cast<unsigned char>(c))) packed.push_back(c);
  const std::string raw = b64decode_strict(packed).value_or("");
  if (raw.size() == 32 || raw.size() == 64) {
    PrivateKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                                reinterpret_cast<const unsigned char*>(raw.data()), 32));
    ERR_clear_error();
    if (key) return {std::move(key), "EdDSA"};
  }
  throw ConnectorError(BAD_SECRET, "malformed");
}

std::string _b64url(std::string_view raw) {
  std::string out = keycrypt::b64url_encode(raw);
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

std::string _build_jwt(const Creds& creds, const std::string& method, const std::string& path) {
  const LoadedKey key = _load_key(creds);
  const std::string name = compat::text::strip(cred_text(creds, "apiKeyName"));
  const auto nbf = static_cast<std::int64_t>(std::floor(now()));
  Json header = Json::object();
  header["alg"] = key.alg;
  header["kid"] = name;
  header["typ"] = "JWT";
  header["nonce"] = random_hex(16);
  Json claims = Json::object();
  claims["sub"] = name;
  claims["iss"] = "cdp";
  claims["nbf"] = nbf;
  claims["exp"] = nbf + 120;
  claims["uri"] = method + " " + _HOST + path;
  const std::string input = _b64url(compact(header)) + "." + _b64url(compact(claims));
  return input + "." + _b64url(sign(key, input));
}

std::string _iso(double ts) {
  using namespace std::chrono;
  const sys_seconds t{seconds{static_cast<std::int64_t>(std::floor(ts))}};
  const auto day = floor<days>(t);
  const hh_mm_ss hms{t - day};
  char buf[16];
  std::snprintf(buf, sizeof buf, "T%02d:%02d:%02dZ", static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  return compat::dates::isoformat(day) + buf;
}

std::optional<double> _ts(const Json* value) {
  std::string text = value && truthy(*value) ? text_form(value) : std::string();
  text = compat::text::strip(text);
  if (text.empty()) return std::nullopt;
  if (text.back() == 'Z') text.replace(text.size() - 1, 1, "+00:00");
  // Fractions beyond the microsecond are dropped, not refused.
  if (const auto dot = text.find('.'); dot != std::string::npos) {
    std::size_t end = dot + 1;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    if (end - dot - 1 > 6) text.erase(dot + 7, end - dot - 7);
  }
  const auto dt = compat::dates::parse_iso_datetime(text);
  if (!dt) return std::nullopt;
  return static_cast<double>(dt->utc().time_since_epoch().count()) / 1e6;
}

std::vector<Json> _fill(const Json& f) {
  if (!f.is_object()) return {};
  std::string tid = text_of(member(f, "trade_id"));
  if (tid.empty()) tid = text_of(member(f, "entry_id"));
  const std::string product = text_of(member(f, "product_id"));
  const auto dash = product.find('-');
  const auto ts = _ts(member(f, "trade_time"));
  if (tid.empty() || dash == std::string::npos || product.find('-', dash + 1) != std::string::npos || !ts) return {};
  const std::string base = product.substr(0, dash);
  const std::string quote = product.substr(dash + 1);
  std::string trade_type = text_of(member(f, "trade_type"));
  if (trade_type.empty()) trade_type = "FILL";
  if (trade_type != "FILL") tid += "-" + compat::text::lower(trade_type);
  const double sign = upper_text(text_of(member(f, "side"))) == "BUY" ? 1.0 : -1.0;
  const auto price = finite_of(member(f, "price"));
  const auto size = finite_of(member(f, "size"));
  const auto commission = finite_of(member(f, "commission"));
  if (!price || !size || !commission) return {};
  double base_qty, quote_qty;
  if (const Json* q = member(f, "size_in_quote"); q && truthy(*q)) {
    quote_qty = *size;
    base_qty = *price != 0.0 ? *size / *price : 0.0;
  } else {
    base_qty = *size;
    quote_qty = *size * *price;
  }
  const double net_quote = -sign * quote_qty - *commission;
  // A product that overflows is as unreadable as a number that is not one.
  if (!std::isfinite(base_qty) || !std::isfinite(net_quote)) return {};
  const std::string date = utc_day_of_seconds(static_cast<std::int64_t>(std::floor(*ts)));

  auto leg = [&](const std::string& lid, const std::string& asset, double quantity, Json price_, Json amount, Json ccy,
                 double fee = 0.0, Json fee_ccy = Json(), Json extra = Json()) {
    Json r = row_object(14);
    append(r, "id", lid);
    append(r, "date", date);
    append(r, "ts", *ts);
    append(r, "row", "trade");
    append(r, "type", "trade");
    append(r, "asset", asset);
    append(r, "assetType", "crypto");
    append(r, "quantity", quantity);
    append(r, "price", std::move(price_));
    append(r, "amount", std::move(amount));
    append(r, "currency", std::move(ccy));
    append(r, "fee", fee);
    append(r, "feeCurrency", std::move(fee_ccy));
    if (extra.is_object() && !extra.empty()) append(r, "extra", std::move(extra));
    return r;
  };
  const Json unit_price = *price != 0.0 ? Json(*price) : Json();
  std::vector<Json> rows;
  if (_FIAT().count(quote)) {
    rows.push_back(leg(tid, base, sign * base_qty, unit_price, net_quote, quote, *commission,
                       *commission != 0.0 ? Json(quote) : Json()));
  } else if (_STABLE_USD().count(quote)) {
    rows.push_back(leg(tid, base, sign * base_qty, unit_price, net_quote, "USD", *commission,
                       *commission != 0.0 ? Json("USD") : Json()));
    rows.push_back(leg(tid + "-q", quote, net_quote, 1.0, -net_quote, "USD"));
  } else {
    Json extra = row_object(2);
    append(extra, "qAsset", quote);
    append(extra, "qQty", net_quote);
    rows.push_back(leg(tid, base, sign * base_qty, Json(), Json(), Json(), 0.0, Json(), std::move(extra)));
  }
  return rows;
}

CoinbaseConnector::CoinbaseConnector() {
  id = "coinbase";
  label = "Coinbase";
  kind = "crypto";
  csv_broker = "coinbase";
  snaptrade_slugs = {"COINBASE"};
  ip_whitelist = true;
  trades_move_cash = true;
  docs_url = "https://docs.cdp.coinbase.com/advanced-trade/docs/welcome";
  instructions = INSTRUCTIONS;
  fields = std::vector<CredField>{
      CredField("apiKeyName", "API key name", /*secret=*/false, "organizations/\u2026/apiKeys/\u2026", "", false,
                /*identity=*/true),
      CredField("privateKey", "Private key", /*secret=*/true, EC_BEGIN,
                "The PEM block (or base64 Ed25519 secret) from the key file \u2014 shown only once.",
                /*multiline=*/true)};
}

Json CoinbaseConnector::_get(const Creds& creds, const std::string& path, const net::QueryParams& params) const {
  const std::string url = settings().base_url + path;
  for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
    net::Headers headers{{"Authorization", "Bearer " + _build_jwt(creds, "GET", path)}};
    const net::Response r = http_get(url, headers, params, EXCHANGE);
    if (r.status == 429) {
      const double wanted = static_cast<double>(header_seconds(r, "Retry-After"));
      sleep(std::min(std::max(wanted, 2.0 * (attempt + 1)), _MAX_BACKOFF));
      continue;
    }
    if (r.status == 401)
      throw ConnectorError(
          "Coinbase rejected the API key — check that the key name and private key were copied completely, that the "
          "key has not been revoked, and if the key has an IP allowlist, that this deployment's outgoing address is "
          "on it.",
          "rejected");
    if (r.status == 403)
      throw ConnectorError(
          "The Coinbase key was refused — it needs the View (read) permission, and if it carries an IP allowlist the "
          "IP address shown above must be on it.",
          "rejected");
    std::optional<Json> body = json_body(r);
    if (!body)
      throw ConnectorError("Coinbase answered with HTTP " + std::to_string(r.status) +
                               " instead of data — try again later.",
                           "unreachable");
    if (r.status != 200) {
      std::string detail;
      for (const char* key : {"message", "error_details", "error"}) {
        detail = text_of(member(*body, key));
        if (!detail.empty()) break;
      }
      throw ConnectorError("Coinbase error " + std::to_string(r.status) + ": " +
                           (detail.empty() ? std::string("unexpected answer") : detail));
    }
    return body->is_object() ? std::move(*body) : Json::object();
  }
  throw ConnectorError("Coinbase kept rate-limiting the sync — try again in a few minutes.", "unreachable");
}

void CoinbaseConnector::verify(const Creds& creds) const { _get(creds, _ACCOUNTS, {{"limit", "1"}}); }

FetchResult CoinbaseConnector::fetch(const Creds& creds, const std::optional<Json>& cursor,
                                     const Progress& progress) const {
  const Json cur = cursor && cursor->is_object() ? *cursor : Json::object();
  std::map<std::string, double> totals;
  net::QueryParams params{{"limit", "250"}};
  auto set_param = [](net::QueryParams& p, const std::string& name, std::string value) {
    for (auto& [k, v] : p)
      if (k == name) {
        v = std::move(value);
        return;
      }
    p.emplace_back(name, std::move(value));
  };

  progress(0, PHASE_BALANCES, std::nullopt, std::nullopt);
  for (int page = 1; page <= ACCOUNT_PAGES; ++page) {
    const Json body = _get(creds, _ACCOUNTS, params);
    progress(0, PHASE_BALANCES, std::nullopt, std::nullopt);
    if (const Json* accounts = member(body, "accounts"); accounts && accounts->is_array()) {
      for (const auto& a : *accounts) {
        if (!a.is_object()) continue;
        const std::string code = text_of(member(a, "currency"));
        double units = 0.0;
        for (const char* part : {"available_balance", "hold"}) {
          const Json* obj = member(a, part);
          if (!obj || !obj->is_object()) continue;
          if (const auto v = finite_of(member(*obj, "value"))) units += *v;
        }
        if (code.empty() || units == 0.0 || !std::isfinite(units)) continue;
        const double sum = totals[code] + units;
        if (std::isfinite(sum)) totals[code] = sum;
      }
    }
    const std::string next = text_of(member(body, "cursor"));
    set_param(params, "cursor", next);
    const Json* has_next = member(body, "has_next");
    if (!has_next || !truthy(*has_next) || next.empty()) break;
    sleep(PAGE_PAUSE);
  }

  FetchResult result;
  for (const auto& [code, units] : totals) {
    if (units == 0.0) continue;
    if (_FIAT().count(code)) result.balances.push_back(balance_row(code, units));
    else result.positions.push_back(position_row(code, units));
  }

  const std::optional<double> since = _ts(member(cur, "fillsSince"));
  double newest = since.value_or(0.0);
  params = {{"limit", "100"}};
  if (since && *since != 0.0) params.emplace_back("start_sequence_timestamp", _iso(std::max(0.0, *since - _OVERLAP)));
  std::vector<Json>& activities = result.activities;
  progress(0, PHASE_FILLS, std::nullopt, std::nullopt);
  for (int page = 1; page <= FILL_PAGES; ++page) {
    const Json body = _get(creds, _FILLS, params);
    const Json* fills = member(body, "fills");
    const bool any = fills && fills->is_array() && !fills->empty();
    if (any) {
      for (const auto& f : *fills) {
        if (!f.is_object()) continue;
        std::vector<Json> acts = _fill(f);
        if (!acts.empty()) newest = std::max(newest, acts.front()["ts"].get<double>());
        for (auto& r : acts) activities.push_back(std::move(r));
      }
    }
    progress(static_cast<long>(activities.size()), PHASE_FILLS, std::nullopt, std::nullopt);
    const std::string next = text_of(member(body, "cursor"));
    if (next.empty() || !any) break;
    set_param(params, "cursor", next);
    sleep(PAGE_PAUSE);
  }
  if (newest != 0.0) result.cursor = Json{{"fillsSince", _iso(newest)}};
  return result;
}

std::shared_ptr<const Connector> CONNECTOR() {
  static const std::shared_ptr<const Connector> c = std::make_shared<const CoinbaseConnector>();
  return c;
}

}  // namespace app::connectors::coinbase
