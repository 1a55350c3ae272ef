#include "app/connectors/trading212.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "app/compat/numbers.hpp"
#include "app/compat/text.hpp"
#include "app/connectors/coinbase.hpp"
#include "app/parsers/common.hpp"

namespace app::connectors::trading212 {
namespace {

constexpr const char* EXCHANGE = "Trading 212";
constexpr int ATTEMPTS = 5;

const std::string INSTRUCTIONS =
    "1. In the Trading 212 app open **Settings \u2192 API (Beta)**, accept the risk warning and tap **Generate API "
    "key**.\n"
    "2. Enable only the read permissions \u2014 account, portfolio and history \u2014 and leave **orders** off. The "
    "key can then only read.\n"
    "3. Submitting the form shows an **API key** and an **API secret**. The secret is shown only once \u2014 copy "
    "both into the boxes here. An older key that came without a secret still works: paste it as the key and leave "
    "the secret empty.\n"
    "4. A practice-account key works too \u2014 choose **demo** as the environment here (a key only works on the "
    "side it was created).\n"
    "5. Choose **Restrict access to trusted IPs** on the key form and enter the address noted above \u2014 it limits "
    "the key to the IPs or CIDR ranges you name.";

UrlSetting& live_url() {
  static UrlSetting setting("QV_T212_BASE_URL", Settings{}.live);
  return setting;
}
UrlSetting& demo_url() {
  static UrlSetting setting("QV_T212_BASE_URL", Settings{}.demo);
  return setting;
}

std::string trimmed_cred(const Creds& creds, const char* name) {
  return compat::text::strip(cred_text(creds, name));
}

Json row(std::string id, double ts, const char* kind, std::string type, std::string asset, const char* asset_type,
         double quantity, Json price, Json amount, std::string currency, double fee, Json fee_currency, Json note) {
  Json r = row_object(14);
  append(r, "id", std::move(id));
  append(r, "date", _date(ts));
  append(r, "ts", ts);
  append(r, "row", kind);
  append(r, "type", std::move(type));
  append(r, "asset", std::move(asset));
  append(r, "assetType", asset_type);
  append(r, "quantity", quantity);
  append(r, "price", std::move(price));
  append(r, "amount", std::move(amount));
  append(r, "currency", std::move(currency));
  append(r, "fee", fee);
  append(r, "feeCurrency", std::move(fee_currency));
  append(r, "note", std::move(note));
  return r;
}

// The reference of a dividend or transaction, else the whole seconds of its time.
std::string reference(const Json& item, double ts) {
  const std::string ref = text_of(member(item, "reference"));
  return ref.empty() ? std::to_string(static_cast<std::int64_t>(std::trunc(ts))) : ref;
}

}  // namespace

Settings settings() { return {live_url().get(), demo_url().get()}; }
void set_settings(Settings s) {
  live_url().set(std::move(s.live));
  demo_url().set(std::move(s.demo));
}

double _pace(std::string_view bare) {
  if (bare == _INFO) return 30.0;
  if (bare == _CASH) return 2.0;
  if (bare == _PORTFOLIO) return 5.0;
  return 10.0;
}

double _f(const Json* v) {
  if (v && v->is_boolean()) return v->get<bool>() ? 1.0 : 0.0;
  return finite_of(v).value_or(0.0);
}

std::optional<double> _ts(const Json* v) {
  if (!v || !truthy(*v)) return std::nullopt;
  std::string text = text_form(v);
  for (std::size_t at; (at = text.find('Z')) != std::string::npos;) text.replace(at, 1, "+00:00");
  const Json replaced(text);
  return coinbase::_ts(&replaced);
}

std::string _iso(double ts) {
  const auto micros = static_cast<std::int64_t>(std::llround(ts * 1e6));
  std::int64_t secs = micros / 1'000'000, frac = micros % 1'000'000;
  if (frac < 0) {
    frac += 1'000'000;
    --secs;
  }
  std::string out = coinbase::_iso(static_cast<double>(secs));
  if (frac != 0) {
    char buf[8];
    std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(frac));
    out.insert(out.size() - 1, buf);
  }
  return out;
}

std::string _date(double ts) { return utc_day_of_seconds(static_cast<std::int64_t>(std::floor(ts))); }

std::optional<double> _order_when(const Json& o) {
  for (const char* key : {"dateExecuted", "dateModified", "dateCreated"}) {
    const Json* v = member(o, key);
    if (v && !v->is_null() && !(v->is_string() && v->get_ref<const std::string&>().empty())) return _ts(v);
  }
  return std::nullopt;
}

std::optional<std::string> _next_page(const Json* next) {
  if (!next || !next->is_string()) return std::nullopt;
  const std::string& p = next->get_ref<const std::string&>();
  if (p.empty() || p[0] != '/' || p.find("//") != std::string::npos || p.find('@') != std::string::npos ||
      p.find('\\') != std::string::npos)
    return std::nullopt;
  for (char c : p)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  return p;
}

Trading212Connector::Trading212Connector() {
  id = "trading212";
  label = "Trading 212";
  kind = "broker";
  csv_broker = "trading212";
  snaptrade_slugs = {"TRADING212", "TRADING212-PRACTICE"};
  ip_whitelist = true;
  trades_move_cash = true;
  docs_url = "https://t212public-api-docs.redoc.ly/";
  instructions = INSTRUCTIONS;
  fields = std::vector<CredField>{
      CredField("apiKey", "API key", /*secret=*/true, "Trading 212 API key"),
      CredField("apiSecret", "API secret", /*secret=*/true, "leave empty for an older key",
                "Shown once when the key was created. Keys minted by the older form have no secret \u2014 leave this "
                "empty and it still works.",
                false, false, /*optional=*/true),
      CredField("environment", "Environment", /*secret=*/false, "live", "live, or demo for a practice account")};
}

std::string Trading212Connector::_host(const Creds& creds) const {
  const std::string env = compat::text::lower(trimmed_cred(creds, "environment"));
  const Settings s = settings();
  return env == "demo" || env == "practice" ? s.demo : s.live;
}

std::string Trading212Connector::_auth(const Creds& creds) {
  const std::string key = trimmed_cred(creds, "apiKey");
  const std::string secret = trimmed_cred(creds, "apiSecret");
  if (secret.empty()) return key;
  return "Basic " + b64_standard(key + ":" + secret);
}

double Trading212Connector::_retry_after(const net::Response& r) {
  auto header = [&](std::string_view name) {
    const auto v = r.headers.get(name);
    if (!v) return 0.0;
    const Json text = std::string(*v);
    return _f(&text);
  };
  if (const double after = header("Retry-After"); after > 0) return after;
  if (const double reset = header("x-ratelimit-reset"); reset > 0) return std::max(0.0, reset - now());
  return 0.0;
}

Json Trading212Connector::_get(PaceState& state, const Creds& creds, const std::string& path) const {
  const std::string bare = path.substr(0, path.find('?'));
  const double interval = _pace(bare);
  for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
    if (auto prev = state.last.find(bare); prev != state.last.end()) {
      const double wait = prev->second + interval - monotonic();
      if (wait > 0) sleep(wait);
    }
    const net::Response r = http_get(_host(creds) + path, {{"Authorization", _auth(creds)}}, {}, EXCHANGE);
    state.last[bare] = monotonic();
    if (r.status == 429) {
      sleep(std::min(std::max({_retry_after(r), interval, 5.0}), _MAX_BACKOFF));
      continue;
    }
    if (r.status == 401)
      throw ConnectorError(
          "Trading 212 rejected the API key \u2014 check it was copied completely, that it has not been revoked, and "
          "that live vs practice here matches where the key was created. If the key was created with a secret, the "
          "secret has to be filled in too; if it was created without one, leave the secret empty.",
          "rejected");
    if (r.status == 403)
      throw ConnectorError(
          "The key works but lacks a permission \u2014 it needs the read scopes: account, portfolio and history "
          "(orders, dividends, transactions).",
          "rejected");
    if (r.status != 200)
      throw ConnectorError("Trading 212 answered with HTTP " + std::to_string(r.status) + " \u2014 try again later.",
                           "unreachable");
    std::optional<Json> body = json_body(r);
    if (!body)
      throw ConnectorError("Trading 212 answered with something other than data \u2014 try again later.",
                           "unreachable");
    return std::move(*body);
  }
  throw ConnectorError("Trading 212 kept rate-limiting the sync \u2014 try again in a few minutes.", "unreachable");
}

void Trading212Connector::_history(PaceState& state, const Creds& creds, const std::string& path,
                                   const Json* since_iso, const std::function<std::optional<double>(const Json&)>& when,
                                   const std::function<void()>& tick,
                                   const std::function<void(const Json&, double)>& emit) const {
  std::optional<double> threshold = _ts(since_iso);
  if (threshold) *threshold -= _OVERLAP;
  std::set<std::string> seen;
  std::string page = path + "?limit=" + std::to_string(_PAGE_LIMIT);
  for (int n = 0; n < _MAX_PAGES; ++n) {
    const Json body = _get(state, creds, page);
    if (tick) tick();
    const Json* items = body.is_object() ? member(body, "items") : nullptr;
    const bool any = items && truthy(*items);
    bool stale = any && items->is_array();
    if (any && items->is_array())
      for (const auto& entry : *items) {
        if (!entry.is_object()) continue;
        const auto ts = when(entry);
        if (!ts) continue;
        emit(entry, *ts);
        if (!threshold || *ts >= *threshold) stale = false;
      }
    if (!any || !items->is_array() || stale) return;
    // A next page only on this host: anything else ends the list.
    const auto next = _next_page(body.is_object() ? member(body, "nextPagePath") : nullptr);
    if (!next || !seen.insert(*next).second) return;
    page = *next;
  }
}

void Trading212Connector::verify(const Creds& creds) const {
  PaceState state;
  _get(state, creds, _CASH);
}

FetchResult Trading212Connector::fetch(const Creds& creds, const std::optional<Json>& cursor,
                                       const Progress& progress) const {
  PaceState state;
  const Json cur = cursor && cursor->is_object() ? *cursor : Json::object();
  progress(0, PHASE_BALANCES, std::nullopt, std::nullopt);
  const Json info = _get(state, creds, _INFO);
  const std::string ccy = compat::text::upper(text_of(member(info, "currencyCode")));
  if (ccy.empty()) throw ConnectorError("Trading 212 did not report the account currency \u2014 try again later.");

  FetchResult out;
  const Json cash = _get(state, creds, _CASH);
  out.balances.push_back(balance_row(ccy, cash.is_object() ? _f(member(cash, "free")) : 0.0));

  const Json portfolio = _get(state, creds, _PORTFOLIO);
  if (portfolio.is_array())
    for (const auto& p : portfolio) {
      if (!p.is_object()) continue;
      const std::string t212 = text_of(member(p, "ticker"));
      const double units = _f(member(p, "quantity"));
      if (t212.empty() || units == 0.0) continue;
      Json position = position_row(parsers::t212_ticker(t212), units, "equity");
      const double avg = _f(member(p, "averagePrice"));
      position["costBasis"] = avg == 0.0 ? Json() : Json(avg);
      position["currency"] = ccy;
      out.positions.push_back(std::move(position));
    }

  out.cursor = Json::object();
  struct List {
    const char* key;
    const char* path;
    std::function<std::optional<double>(const Json&)> when;
    Json (Trading212Connector::*emit)(const Json&, double, const std::string&) const;
    std::string_view phase;
  };
  const List lists[] = {
      {"ordersUntil", _ORDERS, [](const Json& o) { return _order_when(o); }, &Trading212Connector::_order,
       PHASE_ORDERS},
      {"dividendsUntil", _DIVIDENDS, [](const Json& d) { return _ts(member(d, "paidOn")); },
       &Trading212Connector::_dividend, PHASE_DIVIDENDS},
      {"txUntil", _TRANSACTIONS, [](const Json& x) { return _ts(member(x, "dateTime")); },
       &Trading212Connector::_transaction, PHASE_TRANSACTIONS},
  };
  for (const auto& list : lists) {
    const Json* since = member(cur, list.key);
    std::optional<double> top = _ts(since);
    auto report = [&] { progress(static_cast<long>(out.activities.size()), list.phase, std::nullopt, std::nullopt); };
    report();
    _history(state, creds, list.path, since, list.when, report, [&](const Json& item, double ts) {
      Json act = (this->*list.emit)(item, ts, ccy);
      if (!act.is_null()) out.activities.push_back(std::move(act));
      top = top ? std::max(*top, ts) : ts;
    });
    report();
    if (top) out.cursor[list.key] = _iso(*top);
  }
  return out;
}

Json Trading212Connector::_order(const Json& o, double ts, const std::string& ccy) const {
  double qty = _f(member(o, "filledQuantity"));
  const double value = _f(member(o, "filledValue"));
  if (qty == 0.0 && value == 0.0) return Json();
  const double fill = _f(member(o, "fillPrice"));
  std::optional<double> price = fill != 0.0 ? std::optional<double>(fill) : std::nullopt;
  if (qty == 0.0 && price) qty = value / *price;
  double taxes = 0.0;
  // A `taxes` that is not a list counts as none.
  if (const Json* list = member(o, "taxes"); list && list->is_array())
    for (const auto& t : *list)
      if (t.is_object()) taxes += _f(member(t, "quantity"));
  std::optional<double> gross;
  if (value != 0.0 && qty != 0.0) {
    gross = qty > 0 ? -std::abs(value) : std::abs(value);
    price = std::abs(value / qty);
  } else if (value != 0.0) {
    gross = -value;
  } else if (price) {
    gross = -qty * *price;
  }
  // Figures past the range of numbers leave the order unreadable.
  if (!std::isfinite(qty) || !std::isfinite(taxes) || (price && !std::isfinite(*price)) ||
      (gross && !std::isfinite(*gross - taxes)))
    return Json();
  const std::string t212 = text_of(member(o, "ticker"));
  std::string oid = text_of(member(o, "id"));
  // Without its id an order is told apart by its own fields, never by one shared id.
  if (oid.empty()) oid = t212 + "-" + _iso(ts) + "-" + compat::numbers::repr(_f(member(o, "filledQuantity")));
  return row("o-" + oid, ts, "trade", "trade", parsers::t212_ticker(t212), "equity", qty,
             price ? Json(*price) : Json(), gross ? Json(*gross - taxes) : Json(), ccy, taxes,
             taxes != 0.0 ? Json(ccy) : Json(), t212);
}

Json Trading212Connector::_dividend(const Json& d, double ts, const std::string& ccy) const {
  const double amount = _f(member(d, "amount"));
  const std::string t212 = text_of(member(d, "ticker"));
  if (t212.empty() || amount == 0.0) return Json();
  return row("d-" + reference(d, ts), ts, "dividend", "dividend", parsers::t212_ticker(t212), "equity", 0.0, Json(),
             std::abs(amount), ccy, 0.0, Json(), t212);
}

Json Trading212Connector::_transaction(const Json& x, double ts, const std::string& ccy) const {
  static const std::map<std::string, std::pair<const char*, double>, std::less<>> types{
      {"DEPOSIT", {"deposit", 1.0}},
      {"WITHDRAW", {"withdrawal", -1.0}},
      {"FEE", {"fee", -1.0}},
      {"INTEREST_ON_FREE_CASH", {"interest", 1.0}},
      {"LENDING_INTEREST", {"interest", 1.0}},
      {"TRANSFER", {"transfer", 0.0}}};
  const std::string kind = compat::text::upper(text_of(member(x, "type")));
  const auto it = types.find(kind);
  const std::string semantic = it == types.end() ? "cash" : it->second.first;
  const double sign = it == types.end() ? 0.0 : it->second.second;
  double amount = _f(member(x, "amount"));
  if (amount == 0.0) return Json();
  if (sign != 0.0) amount = sign * std::abs(amount);
  std::string currency = text_of(member(x, "currency"));
  if (currency.empty()) currency = ccy;
  return row("c-" + reference(x, ts), ts, "cash", semantic, "", "cash", 0.0, Json(), amount,
             compat::text::upper(currency), 0.0, Json(), semantic == "cash" ? Json(kind) : Json());
}

std::shared_ptr<const Connector> CONNECTOR() {
  static const std::shared_ptr<const Connector> c = std::make_shared<const Trading212Connector>();
  return c;
}

}  // namespace app::connectors::trading212
