#include "app/connectors/coinmate.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "app/compat/hashing.hpp"
#include "app/compat/numbers.hpp"
#include "app/compat/text.hpp"

namespace app::connectors::coinmate {
namespace {

constexpr const char* EXCHANGE = "Coinmate";
const std::string NOT_UNDERSTOOD = "Coinmate sent an answer this sync does not understand \u2014 try again later.";
const std::string INSTRUCTIONS =
    "1. On the Coinmate web site open **Account \u2192 API \u2192 Create API key**.\n"
    "2. Tick **only** the read permissions *Account balance* and *Transaction history*, and leave every trading and "
    "withdrawal permission off \u2014 the key can then only read.\n"
    "3. If the form offers an IP restriction, limit the key to the IP address shown above, so a leaked key is "
    "useless anywhere else.\n"
    "4. Copy the Client ID, the public key and the private key into the form.";

UrlSetting& base_url() {
  static UrlSetting setting("QV_COINMATE_BASE_URL", Settings{}.base_url);
  return setting;
}

std::mutex nonce_mu;
std::int64_t last_nonce = 0;

std::string cred(const Creds& creds, const char* name) { return compat::text::strip(cred_text(creds, name)); }

// The whole milliseconds of a time field; 0 when missing or empty (std::invalid_argument when not a number).
std::int64_t millis(const Json& row, const char* key) { return int_of(member(row, key)); }

struct Activities {
  std::vector<Json> rows;
  std::unordered_map<std::string, std::size_t> place;
  void put(Json row) {
    std::string id = row["id"].get<std::string>();
    auto [it, fresh] = place.emplace(std::move(id), rows.size());
    if (fresh) rows.push_back(std::move(row));
    else rows[it->second] = std::move(row);
  }
};

Json start_row(const std::string& id, std::int64_t ms, const char* kind, const char* type, const std::string& asset,
               const char* asset_type) {
  Json r = row_object(14);
  append(r, "id", id);
  append(r, "date", _date(ms));
  append(r, "ts", static_cast<double>(ms) / 1000.0);
  append(r, "row", kind);
  append(r, "type", type);
  append(r, "asset", asset);
  append(r, "assetType", asset_type);
  return r;
}

}  // namespace

Settings settings() { return {base_url().get()}; }
void set_settings(Settings s) { base_url().set(std::move(s.base_url)); }

const std::set<std::string>& _FIAT() {
  static const std::set<std::string> s{"EUR", "CZK"};
  return s;
}

std::string _nonce() {
  const auto now_ms = static_cast<std::int64_t>(std::trunc(now() * 1000.0));
  std::lock_guard l(nonce_mu);
  last_nonce = std::max(now_ms, last_nonce + 1);
  return std::to_string(last_nonce);
}

std::string _date(std::int64_t ms) {
  // Floor division: a time before 1970 still names its own day.
  std::int64_t secs = ms / 1000;
  if (ms % 1000 < 0) --secs;
  return utc_day_of_seconds(secs);
}

std::string _signature(const std::string& private_key, const std::string& nonce, const std::string& client_id,
                       const std::string& public_key) {
  return compat::text::upper(compat::hashing::hmac_sha256_hex(private_key, nonce + client_id + public_key));
}

CoinmateConnector::CoinmateConnector() {
  id = "coinmate";
  label = "Coinmate";
  kind = "crypto";
  csv_broker = "";
  snaptrade_slugs = {};
  ip_whitelist = true;
  trades_move_cash = true;
  docs_url = "https://coinmate.docs.apiary.io/";
  instructions = INSTRUCTIONS;
  fields = std::vector<CredField>{
      CredField("clientId", "Client ID", /*secret=*/false, "12345", "", false, /*identity=*/true),
      CredField("publicKey", "Public key", /*secret=*/false, "", "", false, /*identity=*/true),
      CredField("privateKey", "Private key", /*secret=*/true)};
}

Json CoinmateConnector::_private(const std::string& path, const Creds& creds, const net::QueryParams& params) const {
  const std::string client_id = cred(creds, "clientId"), pub = cred(creds, "publicKey"), priv = cred(creds, "privateKey");
  for (int attempts = 0;; ++attempts) {
    const std::string nonce = _nonce();
    net::QueryParams data = params;
    auto set = [&](const char* name, const std::string& value) {
      for (auto& [k, v] : data)
        if (k == name) {
          v = value;
          return;
        }
      data.emplace_back(name, value);
    };
    set("clientId", client_id);
    set("publicKey", pub);
    set("nonce", nonce);
    set("signature", _signature(priv, nonce, client_id, pub));
    const net::Response r = http_post(settings().base_url + path, {}, data, EXCHANGE);
    std::optional<Json> body = json_body(r);
    if (!body)
      throw ConnectorError("Coinmate answered with HTTP " + std::to_string(r.status) +
                               " instead of data \u2014 try again later.",
                           "unreachable");
    if (!body->is_object()) throw ConnectorError(NOT_UNDERSTOOD, "unreachable");
    const Json* error = member(*body, "error");
    if (!error || !truthy(*error)) {
      const Json* d = member(*body, "data");
      return d ? *d : Json();
    }
    std::string msg = text_of(member(*body, "errorMessage"));
    if (msg.empty()) msg = "unknown error";
    const std::string up = compat::text::upper(msg);
    if (up.find("TOO MANY REQUESTS") != std::string::npos) {
      if (attempts < 3) {
        sleep(_RATE_PAUSE);
        continue;
      }
      throw ConnectorError("Coinmate kept rate-limiting the sync \u2014 try again in a few minutes.", "unreachable");
    }
    if (up.find("NONCE") != std::string::npos && attempts < 3) continue;
    if (up.find("ACCESS DENIED") != std::string::npos || up.find("SIGNATURE") != std::string::npos)
      throw ConnectorError(
          "Coinmate rejected the API key \u2014 check that Client ID, public key and private key were copied "
          "completely and that the key has its read permissions enabled.",
          "rejected");
    throw ConnectorError("Coinmate error: " + msg);
  }
}

void CoinmateConnector::verify(const Creds& creds) const {
  _private("/balances", creds);
  _private("/tradeHistory", creds, {{"limit", "1"}});
}

Json CoinmateConnector::_trade(const Json& row) const {
  if (!row.is_object()) return Json();
  std::int64_t ms;
  std::optional<double> qty, price, fee;
  try {
    ms = millis(row, "createdTimestamp");
  } catch (const std::invalid_argument&) {
    return Json();
  }
  qty = finite_of(member(row, "amount"));
  price = finite_of(member(row, "price"));
  fee = finite_of(member(row, "fee"));
  if (!qty || !price || !fee) return Json();
  const double f = std::abs(*fee);
  const std::string typ = compat::text::upper(text_of(member(row, "type")));
  const std::string pair = text_of(member(row, "currencyPair"));
  const auto us = pair.find('_');
  const std::string base = pair.substr(0, us);
  const std::string quote = us == std::string::npos ? "" : pair.substr(us + 1);
  if ((typ != "BUY" && typ != "SELL") || base.empty() || quote.empty() || ms == 0) return Json();
  const double sign = typ == "BUY" ? 1.0 : -1.0;
  const double net = -sign * *qty * *price - f;
  if (!std::isfinite(net)) return Json();
  std::string tid = text_of(member(row, "transactionId"));
  // Without its id a trade is told apart by its own time, pair and amount.
  if (tid.empty()) tid = std::to_string(ms) + "-" + pair + "-" + compat::numbers::repr(*qty);
  const bool fiat = _FIAT().count(quote) > 0;
  Json r = start_row("t-" + tid, ms, "trade", "trade", base, "crypto");
  append(r, "quantity", sign * *qty);
  append(r, "price", fiat ? Json(*price) : Json());
  append(r, "amount", fiat ? Json(net) : Json());
  append(r, "currency", fiat ? Json(quote) : Json());
  append(r, "fee", f);
  append(r, "feeCurrency", f != 0.0 ? Json(quote) : Json());
  if (!fiat) {
    Json extra = row_object(2);
    append(extra, "qAsset", quote);
    append(extra, "qQty", net);
    append(r, "extra", std::move(extra));
  }
  return r;
}

Json CoinmateConnector::_transfer(const Json& row) const {
  if (!row.is_object()) return Json();
  std::int64_t ms;
  try {
    ms = millis(row, "timestamp");
  } catch (const std::invalid_argument&) {
    return Json();
  }
  const auto amount = finite_of(member(row, "amount"));
  const auto fee = finite_of(member(row, "fee"));
  if (!amount || !fee) return Json();
  const double amt = std::abs(*amount), f = std::abs(*fee);
  const std::string status = compat::text::upper(text_of(member(row, "transferStatus")));
  const std::string typ = compat::text::upper(text_of(member(row, "transferType")));
  const std::string code = text_of(member(row, "amountCurrency"));
  if ((status != "OK" && status != "COMPLETED") || code.empty() || ms == 0) return Json();
  const char* type;
  double sign;
  if (typ.find("WITHDRAW") != std::string::npos) {
    type = "withdrawal";
    sign = -1.0;
  } else if (typ.find("DEPOSIT") != std::string::npos) {
    type = "deposit";
    sign = 1.0;
  } else {
    return Json();
  }
  std::string tid = text_of(member(row, "transactionId"));
  // Without its id a transfer is told apart by its own time, currency and amount.
  if (tid.empty()) tid = std::to_string(ms) + "-" + code + "-" + compat::numbers::repr(*amount);
  const bool fiat = _FIAT().count(code) > 0;
  Json r = start_row("x-" + tid, ms, fiat ? "cash" : "qty", type, code, fiat ? "cash" : "crypto");
  append(r, "quantity", fiat ? 0.0 : sign * amt);
  append(r, "price", Json());
  append(r, "amount", fiat ? Json(sign * amt) : Json());
  append(r, "currency", fiat ? Json(code) : Json());
  append(r, "fee", f);
  append(r, "feeCurrency", f != 0.0 ? Json(code) : Json());
  return r;
}

FetchResult CoinmateConnector::fetch(const Creds& creds, const std::optional<Json>& cursor,
                                     const Progress& progress) const {
  const Json cur = cursor && cursor->is_object() ? *cursor : Json::object();
  Activities activities;
  auto history = [&](const char* key, const std::string& path, Json (CoinmateConnector::*mapper)(const Json&) const,
                     const char* time_field, std::string_view phase, long first) {
    std::int64_t newest = int_of(member(cur, key));
    std::int64_t start = std::max<std::int64_t>(0, newest - _DAY_MS);
    progress(first, phase, std::nullopt, std::nullopt);
    for (int page = 0; page < _PAGES; ++page) {
      const Json rows = _private(path, creds,
                                 {{"limit", std::to_string(_PAGE)}, {"sort", "ASC"}, {"timestampFrom", std::to_string(start)}});
      const std::size_t count = rows.is_array() ? rows.size() : 0;
      if (count)
        for (const auto& entry : rows) {
          Json act = (this->*mapper)(entry);
          if (act.is_null()) continue;
          activities.put(std::move(act));
          newest = std::max(newest, millis(entry, time_field));
        }
      progress(static_cast<long>(activities.rows.size()), phase, std::nullopt, std::nullopt);
      if (count < static_cast<std::size_t>(_PAGE)) break;
      std::optional<std::int64_t> last;
      for (const auto& entry : rows)
        if (entry.is_object()) {
          const std::int64_t t = millis(entry, time_field);
          last = last ? std::max(*last, t) : t;
        }
      const std::int64_t l = last.value_or(start);
      start = l > start ? l : start + 1;
    }
    return newest;
  };
  const std::int64_t newest_trade =
      history("tradesFrom", "/tradeHistory", &CoinmateConnector::_trade, "createdTimestamp", PHASE_TRADES, 0);
  const std::int64_t newest_transfer =
      history("transfersFrom", "/transferHistory", &CoinmateConnector::_transfer, "timestamp", PHASE_TRANSFERS,
              static_cast<long>(activities.rows.size()));

  FetchResult out;
  const Json data = _private("/balances", creds);
  if (data.is_object()) {
    std::vector<std::string> codes;
    for (const auto& [code, v] : data.items()) codes.push_back(code);
    std::sort(codes.begin(), codes.end());
    for (const auto& code : codes) {
      const Json& m = data.at(code);
      if (!m.is_object()) continue;
      const auto total = finite_of(member(m, "balance"));
      if (!total || *total == 0.0) continue;
      if (_FIAT().count(code)) out.balances.push_back(balance_row(code, *total));
      else out.positions.push_back(position_row(code, *total));
    }
  }
  out.activities = std::move(activities.rows);
  std::stable_sort(out.activities.begin(), out.activities.end(),
                   [](const Json& a, const Json& b) { return a["ts"].get<double>() < b["ts"].get<double>(); });
  out.cursor = Json::object();
  out.cursor["tradesFrom"] = newest_trade;
  out.cursor["transfersFrom"] = newest_transfer;
  return out;
}

std::shared_ptr<const Connector> CONNECTOR() {
  static const std::shared_ptr<const Connector> c = std::make_shared<const CoinmateConnector>();
  return c;
}

}  // namespace app::connectors::coinmate
