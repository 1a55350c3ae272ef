#pragma once
// URL handling for every outbound request: splitting and resolving URLs, percent-encoding of the
// pieces that come from statements, settings or requests (so such text can never change the path
// or the query it is sent to), building a URL from a configured base, and redacting secrets from a
// URL before it appears in an error text or a log line.
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace app::net {

// A URL that cannot be split, or whose scheme or port is unusable.
class BadUrl : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

struct Url {
  std::string scheme;    // lower case
  std::string host;      // lower case, IPv6 literal without brackets
  int port = 0;          // the explicit port or the scheme's default
  bool explicit_port = false;
  bool has_userinfo = false;
  std::string path;      // as written (percent-encoding kept), "/" when empty
  std::string query;     // without "?", as written
  std::string text;      // the whole URL in normal form, fragment dropped
};

// Splits an absolute http/https/smtp/smtps URL. Throws BadUrl.
Url parse_url(std::string_view url);

// Resolves a (possibly relative) reference against a base URL, RFC 3986 section 5. Throws BadUrl.
std::string resolve_reference(std::string_view base, std::string_view reference);

// (scheme, host, port): two URLs are of the same origin when these are equal.
bool same_origin(const Url& a, const Url& b);

// One path segment: everything outside the unreserved set is encoded ("/", "?", "#", "%", spaces,
// non-ASCII bytes), and the segments "." and ".." are written as "%2E" and "%2E%2E".
// Percent-encodes every byte but the unreserved characters (letters, digits, "-", "_", ".", "~")
// and those in `also_keep`, with upper-case hexadecimal digits.
std::string percent_encode(std::string_view text, std::string_view also_keep = "");
// The same, appended to `out` (for callers that reuse one buffer).
void percent_encode_to(std::string& out, std::string_view text, std::string_view also_keep = "");
std::string encode_path_segment(std::string_view segment);

// One query name or value: everything outside the unreserved set is encoded.
std::string encode_query_value(std::string_view value);

// Inverse of the encoders ("+" stays "+"); malformed escapes are kept as written.
std::string percent_decode(std::string_view text);

using QueryParams = std::vector<std::pair<std::string, std::string>>;

// "name=value&..." with both sides encoded; empty text for no parameters.
std::string encode_query(const QueryParams& params);

// The same in HTML form encoding (application/x-www-form-urlencoded): a blank becomes "+", every
// other byte outside the unreserved set "%XX". Signed requests sign exactly this text, so the
// query or body on the wire must be written by it too.
std::string encode_form(const QueryParams& params);

// base + "/" + each encoded segment + "?" + encoded query. The base's own path is kept (a trailing
// "/" is not doubled) and its own query, if any, comes first.
std::string build_url(std::string_view base, const std::vector<std::string>& segments,
                      const QueryParams& query = {});

// Appends encoded parameters to a URL's query.
std::string with_query(std::string_view url, const QueryParams& query);

// True for query or form names that carry secrets (key, api_key, token, password, signature, ...).
bool is_secret_name(std::string_view name);

// True for header names that carry credentials (Authorization, Cookie, X-Api-Key, ...).
bool is_secret_header(std::string_view name);

// The URL with any password of its user information and the values of secret query names replaced
// by "***". Text that does not look like a URL is returned with secret query values redacted as
// far as they can be recognised.
std::string redact_url(std::string_view url);

}  // namespace app::net
