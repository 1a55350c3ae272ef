#include "app/market/prepost.hpp"

#include <cmath>
#include <deque>
#include <unordered_map>

#include "app/compat/numbers.hpp"
#include "app/market/metrics.hpp"
#include "app/market/quote_service.hpp"
#include "app/market/symbols.hpp"

namespace app::market {

namespace {

using nlohmann::ordered_json;

std::unordered_map<std::string, std::pair<double, Shared>> prepost_cache;
std::deque<std::string> prepost_order;  // first insertion order; replacing keeps the place

void put_locked(const std::string& symbol, double stamp, Shared record) {
  auto [it, inserted] = prepost_cache.try_emplace(symbol);
  if (inserted) prepost_order.push_back(symbol);
  it->second = {stamp, std::move(record)};
  while (prepost_cache.size() > _PREPOST_MAX && !prepost_order.empty()) {
    prepost_cache.erase(prepost_order.front());
    prepost_order.pop_front();
  }
}

const ordered_json& at(const ordered_json& m, std::string_view key) {
  static const ordered_json null;
  if (!m.is_object()) return null;
  auto it = m.find(std::string(key));
  return it == m.end() ? null : *it;
}

}  // namespace

Shared _prepost_store(const std::string& symbol, const ordered_json& info) {
  ordered_json rec = ordered_json::object();
  for (auto key : _PREPOST_KEYS) rec[std::string(key)] = at(info, key);
  auto record = std::make_shared<const ordered_json>(std::move(rec));
  std::lock_guard l(_lock());
  put_locked(symbol, now_seconds(), record);
  return record;
}

Shared get_prepost(const std::string& symbol) {
  auto h = hooks();
  return h->get_prepost ? h->get_prepost(symbol) : own_get_prepost(symbol);
}

Shared own_get_prepost(const std::string& symbol) {
  static const Shared empty = std::make_shared<const ordered_json>(ordered_json::object());
  if (_unfetchable(symbol)) return empty;
  {
    std::lock_guard l(_lock());
    if (auto it = prepost_cache.find(symbol);
        it != prepost_cache.end() && now_seconds() - it->second.first < _PREPOST_TTL)
      return it->second.second;
  }
  ordered_json info = ordered_json::object();
  try {
    YF_REQUESTS().inc({"prepost"});
    ordered_json answer = quote_service()->summary(symbol);
    if (answer.is_object()) info = std::move(answer);
  } catch (...) {
  }
  if (!_non_empty(at(info, "marketState"))) {
    std::lock_guard l(_lock());
    auto it = prepost_cache.find(symbol);
    if (it == prepost_cache.end()) return empty;
    it->second.first = now_seconds() - _PREPOST_TTL / 2;
    return it->second.second;
  }
  return _prepost_store(symbol, info);
}

ordered_json prepost_fields(const std::string& symbol, const std::optional<std::string>& original_currency) {
  ordered_json out = ordered_json::object();
  const Shared pp = get_prepost(symbol);
  if (!pp || !_non_empty(at(*pp, "marketState"))) return out;
  std::optional<double> rate = 1.0;
  if (original_currency && !original_currency->empty()) rate = _usd_rate(*original_currency);
  const bool known = rate && *rate != 0.0 && std::isfinite(*rate);
  out["marketState"] = at(*pp, "marketState");
  for (const std::string side : {"preMarket", "postMarket"}) {
    const auto& price = at(*pp, side + "Price");
    if (!price.is_number() || !known) continue;
    const double v = price.get<double>() * *rate;
    if (!std::isfinite(v)) continue;
    out[side + "Price"] = compat::numbers::round(v, 4);
    out[side + "ChangePercent"] = at(*pp, side + "ChangePercent");
    out[side + "Time"] = at(*pp, side + "Time");
  }
  return out;
}

std::optional<std::pair<double, Shared>> _prepost_get_locked(const std::string& symbol) {
  auto it = prepost_cache.find(symbol);
  if (it == prepost_cache.end()) return std::nullopt;
  return it->second;
}

std::size_t _prepost_size_locked() { return prepost_cache.size(); }

void _clear_prepost() {
  std::lock_guard l(_lock());
  prepost_cache.clear();
  prepost_order.clear();
}

}  // namespace app::market
