#include "app/market/search.hpp"

#include <algorithm>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app/market/foundation.hpp"
#include "app/market/quote_service.hpp"

namespace app::market {

namespace {

using nlohmann::ordered_json;

std::mutex hook_mu;
std::shared_ptr<const SearchHook> installed;

std::optional<std::string> text_of(const ordered_json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

SearchAnswer own_search_quotes(const std::string& query, int limit, const std::vector<std::string>& types) {
  SearchAnswer out;
  if (limit <= 0) {
    out.answered = true;
    return out;
  }
  try {
    YF_REQUESTS().inc({"search"});
    const QuoteSearch answer = quote_service()->search(query, limit, 0);
    if (!answer.answered) return out;
    for (const auto& q : answer.quotes) {
      if (static_cast<int>(out.hits.size()) >= limit) break;
      if (!q.is_object()) continue;
      SearchHit hit;
      hit.type = text_of(q, "quoteType");
      if (!hit.type || std::find(types.begin(), types.end(), *hit.type) == types.end()) continue;
      hit.symbol = text_of(q, "symbol");
      hit.name = text_of(q, "shortname");  // an empty short name falls back to the long one
      if (!hit.name || hit.name->empty()) hit.name = text_of(q, "longname");
      hit.exchange = text_of(q, "exchange");
      hit.exchangeName = text_of(q, "exchDisp");
      out.hits.push_back(std::move(hit));
    }
    out.answered = true;
  } catch (const std::exception&) {
    out.hits.clear();
    out.answered = false;
  }
  return out;
}

SearchAnswer search_quotes_answer(const std::string& query, int limit, const std::vector<std::string>& types) {
  std::shared_ptr<const SearchHook> hook;
  {
    std::lock_guard l(hook_mu);
    hook = installed;
  }
  try {
    if (hook && *hook) return (*hook)(query, limit, types);
    return own_search_quotes(query, limit, types);
  } catch (const std::exception&) {
    return {};
  }
}

std::vector<SearchHit> search_quotes(const std::string& query, int limit, const std::vector<std::string>& types) {
  return search_quotes_answer(query, limit, types).hits;
}

SearchHook install_search_hook(SearchHook hook) {
  std::lock_guard l(hook_mu);
  auto previous = installed;
  installed = hook ? std::make_shared<const SearchHook>(std::move(hook)) : nullptr;
  return previous ? *previous : SearchHook{};
}

nlohmann::ordered_json search_quotes_json(const std::string& query, int limit, const std::vector<std::string>& types) {
  if (auto h = hooks(); h->search_quotes_json) return h->search_quotes_json(query, limit, types);
  auto text = [](const std::optional<std::string>& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(); };
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& hit : search_quotes(query, limit, types))
    out.push_back({{"symbol", text(hit.symbol)},
                   {"name", text(hit.name)},
                   {"exchange", text(hit.exchange)},
                   {"exchangeName", text(hit.exchangeName)},
                   {"type", text(hit.type)}});
  return out;
}

}  // namespace app::market
