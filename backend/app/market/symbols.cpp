#include "app/market/symbols.hpp"

#include "app/compat/text.hpp"
#include "app/market/foundation.hpp"

namespace app::market {

namespace {
bool has_control(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

bool symbol_shape(std::string_view s) {
  if (s.empty() || s.size() > 40) return false;
  auto admitted = [](char c, bool first) {
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '^') return true;
    return !first && (c == '.' || c == '-' || c == '=' || c == '&');
  };
  for (std::size_t i = 0; i < s.size(); ++i)
    if (!admitted(s[i], i == 0)) return false;
  return true;
}
}  // namespace

bool _storable_key(std::string_view symbol) {
  return !symbol.empty() && symbol.size() <= _KEY_MAX_BYTES && !has_control(symbol);
}

bool _unfetchable(std::string_view symbol) {
  if (!_storable_key(symbol)) return true;
  for (auto prefix : _PLACEHOLDER_PREFIXES)
    if (symbol.starts_with(prefix)) return true;
  return false;
}

std::optional<std::string> market_symbol(std::string_view symbol) {
  // Only the first bytes matter for the shape test: a longer text is refused whatever it holds,
  // and upper-casing it whole would cost time proportional to hostile input.
  if (symbol.size() > 4 * _KEY_MAX_BYTES) return std::nullopt;
  std::string sym;
  try {
    sym = compat::text::upper(compat::text::strip_view(symbol));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (sym.empty() || _unfetchable(sym) || !symbol_shape(sym) || sym.find("..") != std::string::npos)
    return std::nullopt;
  return sym;
}

bool _provider_symbol(std::string_view symbol) {
  return !_unfetchable(symbol) && symbol_shape(symbol) && symbol.find("..") == std::string_view::npos;
}

}  // namespace app::market
