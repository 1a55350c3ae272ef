#include "app/parsers/transaction.hpp"

#include "app/compat/json.hpp"
#include "app/compat/text.hpp"

namespace app::parsers {

bool json_equal(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b) {
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !json_equal(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!json_equal(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

bool operator==(const Transaction& a, const Transaction& b) {
  return a.date == b.date && a.source == b.source && a.broker == b.broker && a.kind == b.kind &&
         a.instrument_key == b.instrument_key && a.name == b.name && a.quantity == b.quantity &&
         a.amount_eur == b.amount_eur && a.amount == b.amount && a.currency == b.currency &&
         a.price == b.price && a.fee_eur == b.fee_eur && json_equal(a.raw, b.raw);
}

namespace {

ParserOptions pick(const std::vector<std::string>& keys, const nlohmann::ordered_json& map) {
  ParserOptions out;
  if (!map.is_object()) return out;
  for (const auto& k : keys) {
    auto it = map.find(k);
    if (it == map.end() || !it->is_string()) continue;
    auto v = compat::text::strip_view(it->get_ref<const std::string&>());
    if (!v.empty()) out[k] = std::string(v);
  }
  return out;
}

ParserOptions from_text(const std::vector<std::string>& keys, std::string_view text) {
  if (text.empty()) return {};
  nlohmann::ordered_json decoded;
  try {
    decoded = compat::json::loads(text);
  } catch (const std::exception&) {
    return {};
  }
  return pick(keys, decoded);
}

}  // namespace

ParserOptions options_from(const std::vector<std::string>* keys, const nlohmann::ordered_json* options) {
  if (keys == nullptr || keys->empty() || options == nullptr || options->is_null()) return {};
  if (options->is_string()) return from_text(*keys, options->get_ref<const std::string&>());
  if (options->is_object() && options->empty()) return {};
  return pick(*keys, *options);
}

ParserOptions options_from(const std::vector<std::string>& keys, std::string_view options_text) {
  if (keys.empty()) return {};
  return from_text(keys, options_text);
}

}  // namespace app::parsers
