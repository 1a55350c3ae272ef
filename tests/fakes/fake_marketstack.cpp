#include "fakes/fake_marketstack.hpp"

#include <algorithm>

#include "app/net/url.hpp"

namespace qvtest {

namespace {

std::map<std::string, std::string> decode_query(const std::string& q) {
  std::map<std::string, std::string> out;
  std::size_t pos = 0;
  while (pos < q.size()) {
    std::size_t amp = q.find('&', pos);
    if (amp == std::string::npos) amp = q.size();
    const std::string pair = q.substr(pos, amp - pos);
    const std::size_t eq = pair.find('=');
    if (eq != std::string::npos)
      out[app::net::percent_decode(pair.substr(0, eq))] = app::net::percent_decode(pair.substr(eq + 1));
    pos = amp + 1;
  }
  return out;
}

long number_or(const std::map<std::string, std::string>& q, const std::string& name, long fallback) {
  auto it = q.find(name);
  if (it == q.end()) return fallback;
  try {
    return std::stol(it->second);
  } catch (const std::exception&) {
    return fallback;
  }
}

}  // namespace

FakeMarketstack::FakeMarketstack(std::string key) : key_(std::move(key)) {
  for (const std::string path : {"/eod", "/intraday"})
    server_.route("GET", "/v2" + path, [this, path](const RecordedRequest& r) { return answer(path, r); });
}

std::string FakeMarketstack::base_url() const { return server_.base_url() + "/v2"; }

nlohmann::json FakeMarketstack::eod_row(const std::string& day, double close, double adj_close,
                                        double split_factor, double dividend) {
  return {{"open", close},
          {"high", close},
          {"low", close},
          {"close", close},
          {"volume", 1000.0},
          {"adj_close", adj_close < 0 ? close : adj_close},
          {"split_factor", split_factor},
          {"dividend", dividend},
          {"symbol", "X"},
          {"exchange", "XNAS"},
          {"date", day + "T00:00:00+0000"}};
}

void FakeMarketstack::set_eod(const std::string& symbol, std::vector<nlohmann::json> rows) {
  std::lock_guard l(lock_);
  eod_[symbol] = std::move(rows);
}

void FakeMarketstack::set_intraday(const std::string& symbol, std::vector<nlohmann::json> rows) {
  std::lock_guard l(lock_);
  intraday_[symbol] = std::move(rows);
}

void FakeMarketstack::script(const std::string& path, Reply reply) {
  std::lock_guard l(lock_);
  scripted_.emplace_back(path, std::move(reply));
}

Reply FakeMarketstack::error(const std::string& code, int status) {
  return Reply::json(nlohmann::json{{"error", {{"code", code}, {"message", "scripted " + code}}}}.dump(), status);
}

std::vector<FakeMarketstack::Call> FakeMarketstack::calls() const {
  std::lock_guard l(lock_);
  return calls_;
}

std::size_t FakeMarketstack::count(const std::string& path) const {
  std::lock_guard l(lock_);
  return static_cast<std::size_t>(
      std::count_if(calls_.begin(), calls_.end(), [&](const Call& c) { return path.empty() || c.path == path; }));
}

Reply FakeMarketstack::answer(const std::string& path, const RecordedRequest& r) {
  std::lock_guard l(lock_);
  auto q = decode_query(r.query);
  calls_.push_back({path, q, r.query});
  for (auto it = scripted_.begin(); it != scripted_.end(); ++it) {
    if (it->first.empty() || it->first == path) {
      Reply reply = std::move(it->second);
      scripted_.erase(it);
      return reply;
    }
  }
  if (q["access_key"] != key_) return error("invalid_access_key", 401);
  const auto& table = path == "/eod" ? eod_ : intraday_;
  auto found = table.find(q["symbols"]);
  if (found == table.end()) return error("no_valid_symbols_provided", 422);
  std::vector<nlohmann::json> rows;
  const std::string from = q["date_from"], to = q["date_to"];
  for (const auto& row : found->second) {
    const std::string day = row.value("date", std::string()).substr(0, 10);
    if (!from.empty() && day < from) continue;
    if (!to.empty() && day > to) continue;
    rows.push_back(row);
  }
  if (q["sort"] != "ASC") std::reverse(rows.begin(), rows.end());
  const long limit = std::clamp(number_or(q, "limit", 100), 1L, 1000L);
  const long offset = std::max(0L, number_or(q, "offset", 0));
  nlohmann::json data = nlohmann::json::array();
  for (long i = offset; i < static_cast<long>(rows.size()) && i < offset + limit; ++i) data.push_back(rows[i]);
  nlohmann::json body = {
      {"pagination", {{"limit", limit}, {"offset", offset}, {"count", data.size()}, {"total", rows.size()}}},
      {"data", data}};
  return Reply::json(body.dump());
}

}  // namespace qvtest
