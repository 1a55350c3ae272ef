#pragma once
// Which keys may go to a market-data source. A market symbol ("AZN", "SXR8.DE", "BTC-USD", "^GSPC",
// "EURUSD=X") may; an internal placeholder key ("UNPRICED:", "MANUAL:", "XPX:", "ECB:" followed by
// its id) never is. Beyond the placeholders, a key with a control character or longer than 64
// bytes is never fetched either: such a key cannot be a listing, and it must not reach a URL or a
// cache file name.
#include <optional>
#include <string>
#include <string_view>

namespace app::market {

// True when the key is empty, begins with a placeholder prefix (case-sensitive, text unchanged),
// holds a control character or is longer than 64 bytes.
bool _unfetchable(std::string_view symbol);
// True when the key may name a cache file: not empty, at most 64 bytes, no control character.
bool _storable_key(std::string_view symbol);

// The cleaned market symbol (trimmed, upper-cased), or nothing when it is refused: empty, a
// placeholder, not of the shape `_SYMBOL_RE` (1 to 40 of A-Z 0-9 . - = ^ &, the first A-Z 0-9 ^),
// or holding "..".
std::optional<std::string> market_symbol(std::string_view symbol);

// True when the text is already a clean market symbol exactly as it stands (what `market_symbol`
// would answer unchanged). Nothing else may be put into a request to a market-data source.
bool _provider_symbol(std::string_view symbol);

}  // namespace app::market
