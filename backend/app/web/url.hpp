#pragma once
// Text forms of the request target: percent- and form-decoding, the one canonical path that every
// layer and the router see, and the parsed query. Kept free of the server so guards, the router and
// the access log share exactly the same reading of a target.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace app::web {

// Bytes that are not valid UTF-8 become U+FFFD (one per maximal ill-formed subpart).
std::string utf8_replace_invalid(std::string_view bytes);

// "%XX" becomes the byte; a "%" not followed by two hex digits stays literal. No "+" handling.
std::string percent_decode(std::string_view s);

// Form decoding of a query name or value: "+" is a space, then percent-decoding, then UTF-8 with
// invalid sequences replaced.
std::string form_decode(std::string_view s);

// Percent-encodes everything but unreserved characters and "/" (for Location headers).
std::string percent_encode_path(std::string_view path);

// The canonical path of a raw request path (the target without its query): percent-decoded, runs of
// "/" collapsed, "." and ".." segments resolved (never above the root), a trailing "/" kept. Returns
// nullopt when the path must be refused: not starting with "/", holding a NUL byte (raw or encoded),
// an encoded "/" (which would let one segment pose as two) or decoding to bytes that are not UTF-8.
std::optional<std::string> canonical_path(std::string_view raw_path);

// Query parameters in their order, blank values kept ("a&b=" gives ("a","") and ("b","")). Names
// and values are form-decoded to bytes, not repaired: the typed query readers refuse a value that
// is not UTF-8 instead of answering with a silently altered one.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);

}  // namespace app::web
