#include "app/connectors/binance.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "app/compat/dates.hpp"
#include "app/compat/hashing.hpp"

namespace app::connectors::binance {
namespace {

constexpr const char* EXCHANGE = "Binance";
constexpr double PACE = 0.25;
constexpr double WINDOW_PAUSE = 0.8;
constexpr int ATTEMPTS = 5;
constexpr double MIN_LIMIT_WAIT = 15.0;
constexpr std::int64_t IP_WEIGHT_LIMIT = 4500;
constexpr std::int64_t UID_WEIGHT_LIMIT = 135000;
constexpr int TRADE_PAGE = 1000;
constexpr const char* EXCHANGE_INFO = "/api/v3/exchangeInfo";

UrlSetting& base_url() {
  static UrlSetting setting("QV_BINANCE_BASE_URL", Settings{}.base_url);
  return setting;
}

std::int64_t now_ms() { return static_cast<std::int64_t>(now() * 1000.0); }

// A JSON number equal to `code` (Binance writes its codes as integers).
bool code_is(const Json& code, std::int64_t wanted) {
  return code.is_number() && code.get<double>() == static_cast<double>(wanted);
}

// Amounts in first-seen order with a keyed index, so adding up stays linear.
class Sums {
 public:
  // Adds `v`; an addition that would overflow is left out, like any unreadable amount.
  void add(const std::string& key, double v) {
    auto [it, fresh] = index_.try_emplace(key, items_.size());
    if (fresh) {
      items_.emplace_back(key, v);
      return;
    }
    const double sum = items_[it->second].second + v;
    if (std::isfinite(sum)) items_[it->second].second = sum;
  }
  bool contains(const std::string& key) const { return index_.count(key) != 0; }
  double get(const std::string& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? 0.0 : items_[it->second].second;
  }
  const Amounts& items() const { return items_; }
  Amounts take() { return std::move(items_); }

 private:
  std::unordered_map<std::string, std::size_t> index_;
  Amounts items_;
};

Json amounts_json(const Amounts& a) {
  Json out = Json::object();
  for (const auto& [k, v] : a) out[k] = v;
  return out;
}

// The wall-clock reading of an ISO date-time taken as UTC (an offset is dropped, not applied).
std::optional<std::int64_t> wall_ms(const std::string& text) {
  const auto dt = compat::dates::parse_iso_datetime(text);
  if (!dt) return std::nullopt;
  const auto micros = dt->wall.time_since_epoch().count();
  return micros >= 0 ? micros / 1000 : -((-micros + 999) / 1000);
}

// a + b + c with one allocation (ids are made three times per fill).
std::string join(std::string_view a, std::string_view b, std::string_view c = {}) {
  std::string s;
  s.reserve(a.size() + b.size() + c.size());
  s.append(a).append(b).append(c);
  return s;
}

Json row_base(std::string id, const std::string& date, double ts, const char* row, const char* type,
              const std::string& asset, const char* asset_type) {
  Json r = row_object(16);
  append(r, "id", std::move(id));
  append(r, "date", date);
  append(r, "ts", ts);
  append(r, "row", row);
  append(r, "type", type);
  append(r, "asset", asset);
  append(r, "assetType", asset_type);
  return r;
}

Json opt(std::optional<double> v) { return v ? Json(*v) : Json(); }

void finish(Json& r, double quantity, Json price, Json amount, Json currency, double fee = 0.0, Json fee_ccy = Json()) {
  append(r, "quantity", quantity);
  append(r, "price", std::move(price));
  append(r, "amount", std::move(amount));
  append(r, "currency", std::move(currency));
  append(r, "fee", fee);
  append(r, "feeCurrency", std::move(fee_ccy));
}

Json extra_q(const std::string& asset, double qty) {
  Json e = row_object(2);
  append(e, "qAsset", asset);
  append(e, "qQty", qty);
  return e;
}

const std::string INSTRUCTIONS =
    "1. On binance.com open **Account \u2192 API Management \u2192 Create API**.\n"
    "2. Leave the key on **Enable Reading** only \u2014 do not enable spot trading, margin, futures or "
    "withdrawals.\n"
    "3. Under *IP access restrictions* choose **Restrict access to trusted IPs only** and add the IP address "
    "shown above (an unrestricted read-only key also works, but Binance deletes those after 90 days of "
    "inactivity).\n"
    "4. Copy the API key and secret key here \u2014 the secret is shown only once.";

}  // namespace

Settings settings() { return {base_url().get()}; }

void set_settings(Settings s) { base_url().set(std::move(s.base_url)); }

const std::set<std::string>& _FIAT() {
  static const std::set<std::string> s{"GBP", "EUR", "USD", "CZK"};
  return s;
}
const std::set<std::string>& _STABLE() {
  static const std::set<std::string> s{"USDP", "TUSD", "USDT", "DAI", "USDC", "FDUSD", "BUSD"};
  return s;
}

std::string _date(std::int64_t ms) {
  // Floor division, so an instant before the epoch lands on its own day.
  const std::int64_t secs = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  return utc_day_of_seconds(secs);
}
std::string _date(const Json& ms) { return _date(int_of(&ms)); }

std::int64_t _windows_in(std::int64_t start, std::int64_t end, std::int64_t span) {
  if (end <= start || span <= 0) return 0;
  // In unsigned arithmetic: the distance between any two instants fits, their difference may not.
  const std::uint64_t length = static_cast<std::uint64_t>(end) - static_cast<std::uint64_t>(start);
  const auto width = static_cast<std::uint64_t>(span);
  return static_cast<std::int64_t>(length / width + (length % width != 0 ? 1 : 0));
}

std::string _unwrap(const std::string& asset, const std::set<std::string>& listed) {
  if (asset.size() > 2 && asset.starts_with("LD")) {
    const std::string base = asset.substr(2);
    if (listed.count(base) && !listed.count(asset)) return base;
  }
  return asset;
}

std::vector<Json> _fill(const std::string& sym, const std::string& base, const std::string& quote, const Json& f) {
  if (!f.is_object()) return {};
  // One pass over the members: a million fills are mapped per sync of a busy account.
  using namespace std::string_view_literals;
  const Json *time = nullptr, *qty_v = nullptr, *quote_v = nullptr, *price_v = nullptr, *buyer_v = nullptr,
             *commission = nullptr, *commission_asset = nullptr, *id = nullptr, *oid = nullptr;
  for (const auto& [key, value] : f.get_ref<const Json::object_t&>()) {
    const std::string_view k = key;
    if (k == "time"sv) time = &value;
    else if (k == "qty"sv) qty_v = &value;
    else if (k == "quoteQty"sv) quote_v = &value;
    else if (k == "price"sv) price_v = &value;
    else if (k == "isBuyer"sv) buyer_v = &value;
    else if (k == "commission"sv) commission = &value;
    else if (k == "commissionAsset"sv) commission_asset = &value;
    else if (k == "id"sv) id = &value;
    else if (k == "orderId"sv) oid = &value;
  }
  std::int64_t ms;
  double qty, quote_qty;
  std::optional<double> price;
  try {
    ms = int_of(time);
    qty = float_of(qty_v);
    quote_qty = float_of(quote_v);
    const double p = float_of(price_v);
    if (p != 0.0) price = p;
  } catch (const std::invalid_argument&) {
    return {};
  }
  const bool buyer = buyer_v && truthy(*buyer_v);
  const double sign = buyer ? 1.0 : -1.0;
  const double fee = float_of(commission);
  const std::string fee_asset = text_of(commission_asset);
  const std::string fid = "t-" + sym + "-" + text_form(id);
  const std::string date = _date(ms);
  const double ts = static_cast<double>(ms) / 1000.0;
  std::string okey;
  if (oid && !oid->is_null() && !(oid->is_string() && oid->empty()))
    okey = "t-" + sym + "-o" + text_form(oid) + "-" + (buyer ? "B" : "S") + "-" + date;
  const bool quote_is_stable = _STABLE().count(quote) != 0;
  std::optional<std::string> quote_ccy;
  if (quote_is_stable) quote_ccy = "USD";
  else if (_FIAT().count(quote)) quote_ccy = quote;

  // The order key goes last; the fee rows' second stamp replaces it in place.
  auto stamp = [&](Json& r, std::string_view suffix) {
    if (okey.empty()) return;
    auto& o = r.get_ref<Json::object_t&>();
    if (!o.empty() && o.back().first == "order") o.back().second = join(okey, "-", suffix);
    else append(r, "order", join(okey, "-", suffix));
  };
  auto trade = [&](std::string_view suffix, const std::string& asset, double quantity, Json price_, Json amount,
                   Json ccy, Json extra = Json(), const char* row = "trade") {
    Json r = row_base(join(fid, "-", suffix), date, ts, row, "trade", asset, "crypto");
    finish(r, quantity, std::move(price_), std::move(amount), std::move(ccy));
    if (extra.is_object() && !extra.empty()) append(r, "extra", std::move(extra));
    stamp(r, suffix);
    return r;
  };

  std::vector<Json> rows;
  rows.reserve(3);
  if (_FIAT().count(base)) {
    Json r = row_base(join(fid, "-b"), date, ts, "cash", "trade", base, "cash");
    finish(r, 0.0, Json(), sign * qty, base);
    stamp(r, "b");
    rows.push_back(std::move(r));
  } else if (quote_ccy) {
    rows.push_back(trade("b", base, sign * qty, opt(price), -sign * quote_qty, *quote_ccy));
  } else {
    rows.push_back(trade("b", base, sign * qty, Json(), Json(), Json(), extra_q(quote, -sign * quote_qty)));
  }
  if (_FIAT().count(quote)) {
    Json r = row_base(join(fid, "-q"), date, ts, "cash", "trade", quote, "cash");
    finish(r, 0.0, Json(), -sign * quote_qty, quote);
    stamp(r, "q");
    rows.push_back(std::move(r));
  } else if (quote_is_stable) {
    rows.push_back(trade("q", quote, -sign * quote_qty, 1.0, sign * quote_qty, "USD"));
  } else {
    rows.push_back(trade("q", quote, -sign * quote_qty, Json(), Json(), Json(), extra_q(quote, sign * quote_qty)));
  }
  if (fee != 0.0 && !fee_asset.empty()) {
    const std::string fee_suffix = "f-" + fee_asset;
    if (_FIAT().count(fee_asset)) {
      Json r = row_base(join(fid, "-f"), date, ts, "cash", "fee", fee_asset, "cash");
      finish(r, 0.0, Json(), -fee, fee_asset, fee, fee_asset);
      stamp(r, fee_suffix);
      rows.push_back(std::move(r));
    } else if (_STABLE().count(fee_asset)) {
      Json extra = row_object(2);
      append(extra, "feeAmt", fee);
      append(extra, "feeCcy", "USD");
      Json r = trade("f", fee_asset, -fee, 1.0, Json(), "USD", std::move(extra));
      stamp(r, fee_suffix);
      rows.push_back(std::move(r));
    } else {
      Json r = trade("f", fee_asset, -fee, Json(), Json(), Json(), Json(), "qty");
      stamp(r, fee_suffix);
      rows.push_back(std::move(r));
    }
  }
  return rows;
}

std::vector<Json> _convert(const Json& c) {
  if (!c.is_object()) return {};
  std::int64_t ms;
  double from_amt, to_amt;
  try {
    ms = int_of(member(c, "createTime"));
    from_amt = float_of(member(c, "fromAmount"));
    to_amt = float_of(member(c, "toAmount"));
  } catch (const std::invalid_argument&) {
    return {};
  }
  const std::string fa = text_of(member(c, "fromAsset"));
  const std::string ta = text_of(member(c, "toAsset"));
  std::string cid;
  if (const Json* q = member(c, "quoteId"); q && truthy(*q)) cid = text_form(q);
  else if (const Json* o = member(c, "orderId"); o && truthy(*o)) cid = text_form(o);
  else cid = std::to_string(ms);
  if (fa.empty() || ta.empty() || from_amt == 0.0 || to_amt == 0.0) return {};
  const std::string date = _date(ms);
  const double ts = static_cast<double>(ms) / 1000.0;

  auto leg = [&](const std::string& suffix, const std::string& asset, double qty, Json price, Json amount, Json ccy,
                 Json extra = Json()) {
    const char* row = price.is_null() && amount.is_null() ? "qty" : "trade";
    Json r = row_base("cv-" + cid + "-" + suffix, date, ts, row, "convert", asset, "crypto");
    finish(r, qty, std::move(price), std::move(amount), std::move(ccy));
    if (extra.is_object() && !extra.empty()) append(r, "extra", std::move(extra));
    return r;
  };

  std::vector<Json> rows;
  const bool fiat_case = _FIAT().count(fa) || _FIAT().count(ta);
  const bool stable_case = !fiat_case && (_STABLE().count(fa) || _STABLE().count(ta));
  if (fiat_case || stable_case) {
    const auto& set = fiat_case ? _FIAT() : _STABLE();
    const bool from_side = set.count(fa) != 0;
    const std::string& money = from_side ? fa : ta;
    const double money_amt = from_side ? from_amt : to_amt;
    const std::string& crypto = from_side ? ta : fa;
    const double crypto_amt = from_side ? to_amt : from_amt;
    const double sign = from_side ? 1.0 : -1.0;
    const double unit_price = money_amt / crypto_amt;
    if (!std::isfinite(unit_price)) return {};  // an overflowing price is as unreadable as a bad number
    if (fiat_case) {
      Json cash = row_base("cv-" + cid + "-cash", date, ts, "cash", "convert", money, "cash");
      finish(cash, 0.0, Json(), -sign * money_amt, money);
      rows.push_back(std::move(cash));
      rows.push_back(leg("c", crypto, sign * crypto_amt, unit_price, -sign * money_amt, money));
    } else {
      rows.push_back(leg("s", money, -sign * money_amt, 1.0, sign * money_amt, "USD"));
      rows.push_back(leg("c", crypto, sign * crypto_amt, unit_price, -sign * money_amt, "USD"));
    }
  } else {
    rows.push_back(leg("f", fa, -from_amt, Json(), Json(), Json(), extra_q(ta, to_amt)));
    rows.push_back(leg("t", ta, to_amt, Json(), Json(), Json(), extra_q(fa, -from_amt)));
  }
  return rows;
}

Json _move(const std::string& mid, std::int64_t ms, const std::string& semantic, const std::string& coin, double qty) {
  const bool fiat = _FIAT().count(coin) != 0;
  Json r = row_base(mid, _date(ms), static_cast<double>(ms) / 1000.0, fiat ? "cash" : "qty", semantic.c_str(), coin,
                    fiat ? "cash" : "crypto");
  if (fiat) finish(r, 0.0, Json(), qty, coin);
  else finish(r, qty, Json(), Json(), Json());
  return r;
}

std::pair<std::optional<Amounts>, Json> _merge_earn(const EarnReading& fresh, const Json& carried, std::int64_t now_ms) {
  Sums merged;
  Json record = Json::object();
  bool known = false;
  const std::pair<const char*, const std::optional<Amounts>*> products[] = {{"flexible", &fresh.flexible},
                                                                             {"locked", &fresh.locked}};
  for (const auto& [product, reading] : products) {
    Amounts units;
    std::int64_t at = now_ms;
    if (*reading) {
      units = **reading;
    } else {
      const Json* prev = member(carried, product);
      const Json* prev_units = prev ? member(*prev, "units") : nullptr;
      const Json* prev_at = prev ? member(*prev, "at") : nullptr;
      if (!prev_units || !prev_units->is_object() || !prev_at || !prev_at->is_number()) continue;
      const double when = prev_at->get<double>();
      if (!std::isfinite(when) || !(static_cast<double>(now_ms) - when <= static_cast<double>(_EARN_CARRY_MS)))
        continue;
      for (const auto& [asset, amount] : prev_units->items())
        if (amount.is_number() && std::isfinite(amount.get<double>())) units.emplace_back(asset, amount.get<double>());
      at = int_of(prev_at);
    }
    Json entry = Json::object();
    entry["units"] = amounts_json(units);
    entry["at"] = at;
    record[product] = std::move(entry);
    for (const auto& [asset, amount] : units) merged.add(asset, amount);
    known = true;
  }
  if (!known) return {std::nullopt, record};
  return {merged.take(), record};
}

BinanceConnector::BinanceConnector() {
  id = "binance";
  label = "Binance";
  kind = "crypto";
  csv_broker = "binance";
  snaptrade_slugs = {"BINANCE"};
  ip_whitelist = true;
  trades_move_cash = false;
  docs_url = "https://developers.binance.com/docs/binance-spot-api-docs/rest-api";
  instructions = INSTRUCTIONS;
  fields = std::vector<CredField>{
      CredField("apiKey", "API key", /*secret=*/false, "Binance API key", "", false, /*identity=*/true),
      CredField("apiSecret", "Secret key", /*secret=*/true, "Binance secret key", "Shown once when the key is created.")};
}

void BinanceConnector::time_sync(State& state) const {
  try {
    const net::Response r = http_get(settings().base_url + "/api/v3/time", {}, {}, EXCHANGE);
    const auto body = json_body(r);
    const Json* server = body ? member(*body, "serverTime") : nullptr;
    if (!server || !server->is_number()) throw std::invalid_argument("no serverTime");
    state.offset = int_of(server) - now_ms();
  } catch (const ConnectorError&) {
    if (stop_requested()) throw;
    state.offset = 0;
  } catch (const std::invalid_argument&) {
    state.offset = 0;
  }
}

Json BinanceConnector::_get(State& state, const std::string& path, const Creds& creds,
                            const net::QueryParams& params, bool signed_request) const {
  net::Headers headers;
  if (signed_request) {
    if (!state.offset) time_sync(state);
    headers.add("X-MBX-APIKEY", cred_text(creds, "apiKey"));
  }
  const std::string url = settings().base_url + path;
  for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
    net::QueryParams query = params;
    if (signed_request) {
      query.emplace_back("timestamp", std::to_string(now_ms() + state.offset.value_or(0)));
      query.emplace_back("recvWindow", "10000");
      query.emplace_back("signature", compat::hashing::hmac_sha256_hex(cred_text(creds, "apiSecret"), net::encode_form(query)));
    }
    sleep(PACE);
    net::Response r;
    try {
      r = http_get(url, headers, query, EXCHANGE);
    } catch (const OfflineRefusal&) {
      throw;
    } catch (const ConnectorError&) {
      if (attempt == ATTEMPTS - 1 || stop_requested()) throw;
      sleep(10.0 * (attempt + 1));
      continue;
    }
    const bool mbx_weight = !r.headers.get("X-MBX-USED-WEIGHT-1M").value_or("").empty();
    const std::int64_t ip_weight = header_seconds(r, mbx_weight ? "X-MBX-USED-WEIGHT-1M" : "X-SAPI-USED-IP-WEIGHT-1M");
    const std::int64_t uid_weight = header_seconds(r, "X-SAPI-USED-UID-WEIGHT-1M");
    if (r.status == 418 || r.status == 429) {
      const double wanted = static_cast<double>(header_seconds(r, "Retry-After"));
      sleep(std::min(std::max(wanted, MIN_LIMIT_WAIT), _MAX_BACKOFF));
      continue;
    }
    if (r.status == 401)
      throw ConnectorError(
          "Binance rejected the API key — check both values were copied completely, and that the key is still "
          "active at Binance.",
          "rejected");
    std::optional<Json> body = json_body(r);
    if (!body)
      throw ConnectorError("Binance answered with HTTP " + std::to_string(r.status) + " instead of data — try again later.",
                           "unreachable");
    if (body->is_object()) {
      const Json* code = member(*body, "code");
      if (code && (code_is(*code, -2014) || code_is(*code, -2015)))
        throw ConnectorError("Binance refused the key (code " + text_form(code) +
                                 "): the key, its read permission, or its IP whitelist does not match — if you "
                                 "restricted it to trusted IPs, make sure the IP shown above is on the list.",
                             "rejected");
      if (code && code_is(*code, -1021) && attempt < ATTEMPTS - 1) {
        time_sync(state);
        continue;
      }
      const Json* msg = member(*body, "msg");
      if (code && !code->is_null() && msg && path != EXCHANGE_INFO)
        throw ConnectorError("Binance error " + text_form(code) + ": " + text_form(msg),
                             code_is(*code, -1021) ? "unreachable" : "failed");
    }
    if (ip_weight > IP_WEIGHT_LIMIT || uid_weight > UID_WEIGHT_LIMIT) {
      const auto second = static_cast<std::int64_t>(std::floor(now())) % 60;
      sleep(static_cast<double>(61 - second));
    }
    return std::move(*body);
  }
  throw ConnectorError("Binance kept rate-limiting the sync — try again in a few minutes.", "unreachable");
}

void BinanceConnector::verify(const Creds& creds) const {
  State state;
  _get(state, "/api/v3/account", creds);
}

void BinanceConnector::_windows(State& state, const Creds& creds, const std::string& path, std::int64_t start,
                                std::int64_t end, std::int64_t span, const std::optional<std::string>& list_key,
                                int limit, const std::function<void()>& tick,
                                const std::function<bool(const Json&)>& on_row) const {
  if (span <= 0) throw std::invalid_argument("a window span must be positive");
  for (std::int64_t t = start; t < end;) {
    const std::int64_t hi = std::min(t + span - 1, end);
    const Json body = _get(state, path, creds,
                           {{"startTime", std::to_string(t)}, {"endTime", std::to_string(hi)}, {"limit", std::to_string(limit)}});
    if (tick) tick();
    const Json* rows = &body;
    if (body.is_object()) rows = list_key ? member(body, *list_key) : nullptr;
    if (rows && rows->is_array())
      for (const auto& row : *rows)
        if (row.is_object() && !on_row(row)) return;
    t = hi + 1;
    sleep(WINDOW_PAUSE);
  }
}

EarnReading BinanceConnector::_earn(State& state, const Creds& creds) const {
  EarnReading out;
  const struct {
    const char* path;
    const char* amount_key;
    std::optional<Amounts>* slot;
  } products[] = {{"/sapi/v1/simple-earn/flexible/position", "totalAmount", &out.flexible},
                  {"/sapi/v1/simple-earn/locked/position", "amount", &out.locked}};
  for (const auto& p : products) {
    Sums found;
    bool ok = false;
    for (int page = 1; page <= 20; ++page) {
      Json body;
      try {
        body = _get(state, p.path, creds, {{"current", std::to_string(page)}, {"size", "100"}});
      } catch (const ConnectorError&) {
        if (stop_requested()) throw;
        break;
      }
      const Json* rows = body.is_object() ? member(body, "rows") : nullptr;
      if (!rows || !rows->is_array()) break;
      ok = true;
      for (const auto& row : *rows) {
        if (!row.is_object()) continue;
        const auto units = finite_of(member(row, p.amount_key));
        if (!units) continue;
        const std::string asset = text_of(member(row, "asset"));
        if (!asset.empty() && *units != 0.0) found.add(asset, *units);
      }
      if (rows->size() < 100) break;
    }
    if (ok) *p.slot = found.take();
  }
  return out;
}

std::optional<Amounts> BinanceConnector::_margin(State& state, const Creds& creds) const {
  Json body;
  try {
    body = _get(state, "/sapi/v1/margin/account", creds);
  } catch (const ConnectorError&) {
    if (stop_requested()) throw;
    return std::nullopt;
  }
  if (!body.is_object()) return std::nullopt;
  Sums out;
  if (const Json* assets = member(body, "userAssets"); assets && assets->is_array()) {
    for (const auto& item : *assets) {
      if (!item.is_object()) continue;
      const auto net = finite_of(member(item, "netAsset"));
      if (!net) continue;
      const std::string asset = text_of(member(item, "asset"));
      if (!asset.empty() && *net != 0.0) out.add(asset, *net);
    }
  }
  return out.take();
}

FetchResult BinanceConnector::fetch(const Creds& creds, const std::optional<Json>& cursor,
                                    const Progress& progress) const {
  // 1. Start.
  State state;
  const Json cur = cursor && cursor->is_object() ? *cursor : Json::object();
  const std::int64_t start_ms = now_ms();
  const bool full_sweep = int_of(member(cur, "tradeRev")) < _TRADE_REV;

  // 2. Balances.
  progress(0, PHASE_BALANCES, std::nullopt, std::nullopt);
  const Json info = _get(state, EXCHANGE_INFO, creds, {}, false);
  std::vector<std::pair<std::string, std::pair<std::string, std::string>>> symbols;
  std::unordered_map<std::string, std::size_t> symbol_at;
  if (const Json* list = member(info, "symbols"); list && list->is_array()) {
    for (const auto& s : *list) {
      if (!s.is_object()) continue;
      std::string sym = text_of(member(s, "symbol")), b = text_of(member(s, "baseAsset")),
                  q = text_of(member(s, "quoteAsset"));
      if (sym.empty() || b.empty() || q.empty()) continue;
      auto [it, fresh] = symbol_at.try_emplace(sym, symbols.size());
      if (fresh) symbols.emplace_back(std::move(sym), std::make_pair(std::move(b), std::move(q)));
      else symbols[it->second].second = {std::move(b), std::move(q)};
    }
  }
  std::set<std::string> listed;
  for (const auto& [sym, pair] : symbols) {
    listed.insert(pair.first);
    listed.insert(pair.second);
  }
  const Json account = _get(state, "/api/v3/account", creds);
  const Json* carried = member(cur, "earn");
  auto [earn, earn_seen] = _merge_earn(_earn(state, creds), carried && truthy(*carried) ? *carried : Json::object(),
                                       start_ms);
  const std::optional<Amounts> margin = _margin(state, creds);
  Sums earn_assets;
  if (earn)
    for (const auto& [a, v] : *earn) earn_assets.add(a, v);

  Sums totals;
  if (const Json* balances = member(account, "balances"); balances && balances->is_array()) {
    for (const auto& b : *balances) {
      if (!b.is_object()) continue;
      const auto free = finite_of(member(b, "free"));
      const auto locked = finite_of(member(b, "locked"));
      if (!free || !locked) continue;
      const double total = *free + *locked;
      if (!std::isfinite(total) || total == 0.0) continue;
      const std::string spelt = text_of(member(b, "asset"));
      const std::string asset = _unwrap(spelt, listed);
      if (asset != spelt && earn && earn_assets.contains(asset)) continue;
      totals.add(asset, total);
    }
  }
  if (earn)
    for (const auto& [a, v] : *earn) totals.add(a, v);
  if (margin)
    for (const auto& [a, v] : *margin) totals.add(a, v);

  // 3. Transfers.
  std::vector<Json> activities;
  auto from_cursor = [&](const char* key, std::int64_t fallback) {
    const std::int64_t v = int_of(member(cur, key));
    return v != 0 ? v : fallback;
  };
  const std::int64_t dep_from = from_cursor("depositEnd", _CAPITAL_EPOCH);
  const std::int64_t wd_from = from_cursor("withdrawEnd", _CAPITAL_EPOCH);
  const std::int64_t cv_from = from_cursor("convertEnd", _CONVERT_EPOCH);
  const std::int64_t dv_from = from_cursor("dividendEnd", _CAPITAL_EPOCH);
  const std::int64_t cap_total = _windows_in(dep_from, start_ms, _CAPITAL_WINDOW) +
                                 _windows_in(wd_from, start_ms, _CAPITAL_WINDOW) +
                                 _windows_in(cv_from, start_ms, _CONVERT_WINDOW) +
                                 _windows_in(dv_from, start_ms, _CAPITAL_WINDOW);
  std::int64_t cap_done = 0;
  auto rows_so_far = [&] { return static_cast<long>(activities.size()); };
  if (cap_total != 0) progress(rows_so_far(), PHASE_TRANSFERS, 0, cap_total);
  const std::function<void()> cap_tick = [&] {
    ++cap_done;
    progress(rows_so_far(), PHASE_TRANSFERS, cap_done, cap_total);
  };

  _windows(state, creds, "/sapi/v1/capital/deposit/hisrec", dep_from, start_ms, _CAPITAL_WINDOW, std::nullopt, 1000,
           cap_tick, [&](const Json& d) {
             const std::int64_t status = int_of(member(d, "status"));
             if (status != 1 && status != 6) return true;
             const std::string coin = text_of(member(d, "coin"));
             const std::int64_t ms = int_of(member(d, "insertTime"));
             std::string tx = text_of(member(d, "txId"));
             if (tx.empty()) tx = std::to_string(ms);
             activities.push_back(_move("dep-" + tx + "-" + coin, ms, "deposit", coin, float_of(member(d, "amount"))));
             return true;
           });
  _windows(state, creds, "/sapi/v1/capital/withdraw/history", wd_from, start_ms, _CAPITAL_WINDOW, std::nullopt, 1000,
           cap_tick, [&](const Json& w) {
             if (int_of(member(w, "status")) != 6) return true;
             const std::string coin = text_of(member(w, "coin"));
             const double amt = finite(float_of(member(w, "amount")) + float_of(member(w, "transactionFee")));
             std::string when = text_of(member(w, "completeTime"));
             if (when.empty()) when = text_of(member(w, "applyTime"));
             const std::int64_t ms = wall_ms(when).value_or(start_ms);
             std::string wid = text_of(member(w, "id"));
             if (wid.empty()) wid = when;
             activities.push_back(_move("wd-" + wid + "-" + coin, ms, "withdrawal", coin, -amt));
             return true;
           });
  _windows(state, creds, "/sapi/v1/convert/tradeFlow", cv_from, start_ms, _CONVERT_WINDOW, std::string("list"), 1000,
           cap_tick, [&](const Json& c) {
             for (auto& r : _convert(c)) activities.push_back(std::move(r));
             return true;
           });
  _windows(state, creds, "/sapi/v1/asset/assetDividend", dv_from, start_ms, _CAPITAL_WINDOW, std::string("rows"), 500,
           cap_tick, [&](const Json& r) {
             const std::string asset = text_of(member(r, "asset"));
             const std::int64_t ms = int_of(member(r, "divTime"));
             const auto amt = finite_of(member(r, "amount"));
             if (!amt || asset.empty() || *amt == 0.0) return true;
             std::string did = text_of(member(r, "tranId"));
             if (did.empty()) did = text_of(member(r, "id"));
             if (did.empty()) did = std::to_string(ms);
             Json act = _move("dv-" + did + "-" + asset, ms, "reward", asset, *amt);
             if (const Json* en = member(r, "enInfo"); en && truthy(*en)) append(act, "note", text_of(en));
             activities.push_back(std::move(act));
             return true;
           });

  // 4. Choice of pairs.
  std::set<std::string> touched;
  for (const auto& [a, v] : totals.items()) touched.insert(a);
  for (const auto& act : activities) touched.insert(text_of(member(act, "asset")));
  if (const Json* assets = member(cur, "assets"); assets && assets->is_array())
    for (const auto& a : *assets) touched.insert(text_of(a));
  touched.erase("");

  std::vector<std::pair<std::string, Json>> known;
  std::unordered_map<std::string, std::size_t> known_at;
  if (const Json* syms = member(cur, "symbols"); syms && syms->is_object())
    for (const auto& [sym, id] : syms->items()) {
      known_at.emplace(sym, known.size());
      known.emplace_back(sym, id);
    }
  Sums prev_totals;
  if (const Json* prev = member(cur, "balances"); prev && prev->is_object())
    for (const auto& [a, v] : prev->items()) prev_totals.add(a, float_of(&v));
  std::set<std::string> changed;
  for (const auto* side : {&totals.items(), &prev_totals.items()})
    for (const auto& [a, v] : *side)
      if (std::fabs(totals.get(a) - prev_totals.get(a)) > 1e-12) changed.insert(a);

  std::vector<std::string> swept;
  for (const auto& [sym, pair] : symbols) {
    const auto& [b, q] = pair;
    if (!touched.count(b) || !touched.count(q)) continue;
    if (known_at.count(sym) || full_sweep || changed.count(b) || changed.count(q)) swept.push_back(sym);
  }
  std::sort(swept.begin(), swept.end());

  // 5. Trade sweep.
  const long pairs = static_cast<long>(swept.size());
  if (!swept.empty()) progress(rows_so_far(), PHASE_PAIRS, 0, pairs);
  long done = 0;
  for (const auto& sym : swept) {
    const auto& [b, q] = symbols[symbol_at.at(sym)].second;
    const auto k = known_at.find(sym);
    std::optional<std::int64_t> last_id;
    if (k != known_at.end()) last_id = int_of(&known[k->second].second);
    std::int64_t from_id = 0;
    if (!full_sweep && last_id) {
      if (*last_id == std::numeric_limits<std::int64_t>::max()) throw std::invalid_argument("trade id out of range");
      from_id = *last_id + 1;
    }
    for (;;) {
      Json fills;
      try {
        fills = _get(state, "/api/v3/myTrades", creds,
                     {{"symbol", sym}, {"limit", std::to_string(TRADE_PAGE)}, {"fromId", std::to_string(from_id)}});
      } catch (const ConnectorError& e) {
        if (std::string_view(e.what()).starts_with("Binance error")) break;
        throw;
      }
      if (!fills.is_array() || fills.empty()) break;
      for (const auto& f : fills) {
        for (auto& r : _fill(sym, b, q, f)) activities.push_back(std::move(r));
        last_id = std::max(int_of(member(f, "id")), last_id.value_or(0));
      }
      if (fills.size() < static_cast<std::size_t>(TRADE_PAGE)) break;
      const std::int64_t next = int_of(member(fills.back(), "id"));
      // A page that does not move past the previous start would be asked for again and again.
      if (next < from_id || next == std::numeric_limits<std::int64_t>::max()) break;
      from_id = next + 1;
    }
    if (last_id) {
      if (k != known_at.end()) known[k->second].second = *last_id;
      else {
        known_at.emplace(sym, known.size());
        known.emplace_back(sym, *last_id);
      }
    }
    progress(rows_so_far(), PHASE_PAIRS, ++done, pairs);
  }

  // 6. Holdings rows.
  FetchResult result;
  Amounts sorted = totals.items();
  std::sort(sorted.begin(), sorted.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  for (const auto& [asset, units] : sorted) {
    if (_FIAT().count(asset)) result.balances.push_back(balance_row(asset, units));
    else result.positions.push_back(position_row(asset, units));
  }

  // 7. Cursor.
  Json out = Json::object();
  Json syms = Json::object();
  for (auto& [sym, id] : known) syms[sym] = std::move(id);
  out["symbols"] = std::move(syms);
  out["balances"] = amounts_json(totals.items());
  out["earn"] = std::move(earn_seen);
  out["assets"] = Json(std::vector<std::string>(touched.begin(), touched.end()));
  out["tradeRev"] = _TRADE_REV;
  out["depositEnd"] = start_ms - _DAY_MS;
  out["withdrawEnd"] = start_ms - _DAY_MS;
  out["convertEnd"] = start_ms - _DAY_MS;
  out["dividendEnd"] = start_ms - _DAY_MS;
  result.activities = std::move(activities);
  result.cursor = std::move(out);
  return result;
}

std::shared_ptr<const Connector> CONNECTOR() {
  static const std::shared_ptr<const Connector> c = std::make_shared<const BinanceConnector>();
  return c;
}

}  // namespace app::connectors::binance
