#include "fakes/fake_binance.hpp"

#include <algorithm>

#include "app/compat/hashing.hpp"
#include "app/connectors/base.hpp"
#include "app/connectors/binance.hpp"
#include "app/net/url.hpp"

namespace qvtest {
namespace {

std::string form_decode(const std::string& s) {
  std::string plus = s;
  std::replace(plus.begin(), plus.end(), '+', ' ');
  return app::net::percent_decode(plus);
}

std::string find(const std::vector<std::pair<std::string, std::string>>& q, const std::string& name,
                 const std::string& otherwise = "0") {
  for (const auto& [k, v] : q)
    if (k == name) return v;
  return otherwise;
}

Reply error(int status, int code, const std::string& msg) {
  return Reply::json(FakeBinance::Json{{"code", code}, {"msg", msg}}.dump(), status);
}

}  // namespace

FakeBinance::FakeBinance(std::string api_key, std::string secret)
    : api_key_(std::move(api_key)), secret_(std::move(secret)) {
  exchange_info = Json{{"timezone", "UTC"}, {"symbols", Json::array()}};
  server_.route("*", "/*", [this](const RecordedRequest& r) { return answer(r); });
  app::connectors::binance::set_settings({server_.base_url()});
}

FakeBinance::~FakeBinance() { app::connectors::binance::set_settings({}); }

void FakeBinance::add_pair(const std::string& symbol, const std::string& base, const std::string& quote) {
  std::lock_guard l(mu_);
  exchange_info["symbols"].push_back(
      Json{{"symbol", symbol}, {"status", "TRADING"}, {"baseAsset", base}, {"quoteAsset", quote}});
}

void FakeBinance::script(const std::string& path, Reply reply) {
  std::lock_guard l(mu_);
  scripts_[path].push_back(std::move(reply));
}

std::vector<RecordedRequest> FakeBinance::requests_to(const std::string& path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : server_.requests())
    if (r.path == path) out.push_back(r);
  return out;
}

int FakeBinance::bad_signatures() const {
  std::lock_guard l(mu_);
  return bad_signatures_;
}

std::vector<std::pair<std::string, std::string>> FakeBinance::parse_query(const std::string& query) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t at = 0;
  while (at <= query.size() && !query.empty()) {
    std::size_t amp = query.find('&', at);
    if (amp == std::string::npos) amp = query.size();
    const std::string part = query.substr(at, amp - at);
    const auto eq = part.find('=');
    out.emplace_back(form_decode(part.substr(0, eq)), eq == std::string::npos ? "" : form_decode(part.substr(eq + 1)));
    at = amp + 1;
  }
  return out;
}

Reply FakeBinance::answer(const RecordedRequest& r) {
  std::lock_guard l(mu_);
  if (auto it = scripts_.find(r.path); it != scripts_.end() && !it->second.empty()) {
    Reply reply = std::move(it->second.front());
    it->second.pop_front();
    return reply;
  }
  const auto now_ms = static_cast<std::int64_t>(app::connectors::now() * 1000.0) + server_time_offset_ms;
  if (r.path == "/api/v3/time") return Reply::json(Json{{"serverTime", now_ms}}.dump());
  if (r.path == "/api/v3/exchangeInfo") return Reply::json(exchange_info.dump());

  // Everything else is private: key, then the signature over the query text before it.
  if (r.header("X-MBX-APIKEY").value_or("") != api_key_)
    return error(401, -2015, "Invalid API-key, IP, or permissions for action.");
  const auto sig_at = r.query.rfind("&signature=");
  const auto q = parse_query(r.query);
  if (sig_at == std::string::npos || q.size() < 3 || q[q.size() - 2].first != "recvWindow" ||
      q[q.size() - 3].first != "timestamp" || q[q.size() - 2].second != "10000") {
    ++bad_signatures_;
    return error(400, -1102, "Mandatory parameter 'signature' was not sent, was empty/null, or malformed.");
  }
  if (app::compat::hashing::hmac_sha256_hex(secret_, r.query.substr(0, sig_at)) != r.query.substr(sig_at + 11)) {
    ++bad_signatures_;
    return error(400, -1022, "Signature for this request is not valid.");
  }

  if (r.path == "/api/v3/account") return Reply::json(account.dump());
  if (r.path == "/sapi/v1/margin/account") return Reply::json(margin.dump());
  if (r.path == "/sapi/v1/simple-earn/flexible/position" || r.path == "/sapi/v1/simple-earn/locked/position") {
    const auto& rows = r.path.find("flexible") != std::string::npos ? flexible : locked;
    const long page = std::stol(find(q, "current", "1"));
    const long size = std::stol(find(q, "size", "10"));
    Json out = Json::array();
    for (long i = (page - 1) * size; i < page * size && i < static_cast<long>(rows.size()); ++i) out.push_back(rows[i]);
    return Reply::json(Json{{"rows", out}, {"total", rows.size()}}.dump());
  }
  if (r.path == "/api/v3/myTrades") {
    const std::string symbol = find(q, "symbol", "");
    auto it = trades.find(symbol);
    bool listed = it != trades.end();
    for (const auto& s : exchange_info["symbols"]) listed = listed || s["symbol"] == symbol;
    if (!listed) return error(400, -1121, "Invalid symbol.");
    const std::int64_t from = std::stoll(find(q, "fromId"));
    const std::size_t limit = std::stoul(find(q, "limit", "500"));
    Json out = Json::array();
    if (it != trades.end())
      for (const auto& t : it->second)
        if (t["id"].get<std::int64_t>() >= from && out.size() < limit) out.push_back(t);
    return Reply::json(out.dump());
  }
  if (auto h = history.find(r.path); h != history.end()) {
    const std::int64_t start = std::stoll(find(q, "startTime"));
    const std::int64_t end = std::stoll(find(q, "endTime"));
    Json rows = Json::array();
    for (const auto& [ms, row] : h->second)
      if (ms >= start && ms <= end) rows.push_back(row);
    if (r.path == "/sapi/v1/convert/tradeFlow")
      return Reply::json(Json{{"list", rows}, {"startTime", start}, {"endTime", end}, {"limit", 1000}, {"moreData", false}}.dump());
    if (r.path == "/sapi/v1/asset/assetDividend") return Reply::json(Json{{"rows", rows}, {"total", rows.size()}}.dump());
    return Reply::json(rows.dump());
  }
  if (r.path == "/sapi/v1/capital/deposit/hisrec" || r.path == "/sapi/v1/capital/withdraw/history") return Reply::json("[]");
  if (r.path == "/sapi/v1/convert/tradeFlow") return Reply::json(R"({"list": [], "moreData": false})");
  if (r.path == "/sapi/v1/asset/assetDividend") return Reply::json(R"({"rows": [], "total": 0})");
  return error(404, -1000, "Unknown path.");
}

}  // namespace qvtest
