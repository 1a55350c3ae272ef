#include "app/net/url.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>

namespace app::net {
namespace {

struct UrlHandleFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlHandleFree>;

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool get_part(CURLU* u, CURLUPart part, std::string& out, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(u, part, &value, flags) != CURLUE_OK || value == nullptr) return false;
  out = value;
  curl_free(value);
  return true;
}

bool unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

}  // namespace

void percent_encode_to(std::string& out, std::string_view text, std::string_view also_keep) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  out.reserve(out.size() + text.size());
  for (unsigned char c : text) {
    if (unreserved(c) || (c != 0 && also_keep.find(static_cast<char>(c)) != std::string_view::npos)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 15]);
    }
  }
}

std::string percent_encode(std::string_view text, std::string_view also_keep) {
  std::string out;
  percent_encode_to(out, text, also_keep);
  return out;
}

namespace {

std::string encode(std::string_view text) { return percent_encode(text); }

const std::array<std::string_view, 12> SECRET_NAMES = {
    "key",    "api_key",      "apikey",    "api-key",       "token",         "access_token",
    "secret", "client_secret", "password", "refresh_token", "signature",     "sig"};

// Redacts secret values in a "name=value&name=value" text.
std::string redact_query(std::string_view query) {
  std::string out;
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view pair = query.substr(pos, amp - pos);
    size_t eq = pair.find('=');
    if (eq != std::string_view::npos && is_secret_name(percent_decode(pair.substr(0, eq)))) {
      out.append(pair.substr(0, eq + 1));
      out.append("***");
    } else {
      out.append(pair);
    }
    if (amp == query.size()) break;
    out.push_back('&');
    pos = amp + 1;
  }
  return out;
}

}  // namespace

Url parse_url(std::string_view text) {
  UrlHandle u(curl_url());
  if (!u) throw std::bad_alloc();
  std::string s(text);
  if (curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_PATH_AS_IS | CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    throw BadUrl("Invalid URL");
  }
  Url url;
  std::string port;
  if (!get_part(u.get(), CURLUPART_SCHEME, url.scheme) || !get_part(u.get(), CURLUPART_HOST, url.host)) {
    throw BadUrl("Invalid URL");
  }
  url.scheme = lower(url.scheme);
  if (url.scheme != "http" && url.scheme != "https" && url.scheme != "smtp" && url.scheme != "smtps") {
    throw BadUrl("Unsupported URL scheme");
  }
  url.host = lower(url.host);
  if (url.host.size() >= 2 && url.host.front() == '[' && url.host.back() == ']') {
    url.host = url.host.substr(1, url.host.size() - 2);
  }
  if (url.host.empty()) throw BadUrl("Invalid URL");
  std::string ignored;
  url.has_userinfo = get_part(u.get(), CURLUPART_USER, ignored) ||
                     get_part(u.get(), CURLUPART_PASSWORD, ignored);
  url.explicit_port = get_part(u.get(), CURLUPART_PORT, port);
  if (!url.explicit_port && !get_part(u.get(), CURLUPART_PORT, port, CURLU_DEFAULT_PORT)) {
    throw BadUrl("Invalid URL");
  }
  url.port = std::stoi(port);
  get_part(u.get(), CURLUPART_PATH, url.path);
  if (url.path.empty()) url.path = "/";
  get_part(u.get(), CURLUPART_QUERY, url.query);
  // The normal form sent on the wire: lower-case host, no fragment, path and query as written.
  curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0);
  std::string host_text = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  curl_url_set(u.get(), CURLUPART_HOST, host_text.c_str(), 0);
  if (!get_part(u.get(), CURLUPART_URL, url.text)) throw BadUrl("Invalid URL");
  return url;
}

std::string resolve_reference(std::string_view base, std::string_view reference) {
  UrlHandle u(curl_url());
  if (!u) throw std::bad_alloc();
  std::string b(base), r(reference);
  if (curl_url_set(u.get(), CURLUPART_URL, b.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, r.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    throw BadUrl("Invalid URL");
  }
  std::string out;
  if (!get_part(u.get(), CURLUPART_URL, out)) throw BadUrl("Invalid URL");
  return out;
}

bool same_origin(const Url& a, const Url& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

std::string encode_path_segment(std::string_view segment) {
  if (segment == ".") return "%2E";
  if (segment == "..") return "%2E%2E";
  return encode(segment);
}

std::string encode_query_value(std::string_view value) { return encode(value); }

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() &&
        std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string encode_query(const QueryParams& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out.push_back('&');
    out += encode_query_value(name);
    out.push_back('=');
    out += encode_query_value(value);
  }
  return out;
}

namespace {
void form_encode_to(std::string& out, std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 15]);
    }
  }
}
}  // namespace

std::string encode_form(const QueryParams& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out.push_back('&');
    form_encode_to(out, name);
    out.push_back('=');
    form_encode_to(out, value);
  }
  return out;
}

std::string with_query(std::string_view url, const QueryParams& query) {
  std::string out(url);
  if (query.empty()) return out;
  size_t hash = out.find('#');
  if (hash != std::string::npos) out.resize(hash);
  if (out.find('?') == std::string::npos) {
    out.push_back('?');
  } else if (out.back() != '?' && out.back() != '&') {
    out.push_back('&');
  }
  return out + encode_query(query);
}

std::string build_url(std::string_view base, const std::vector<std::string>& segments,
                      const QueryParams& query) {
  std::string b(base);
  std::string base_query;
  size_t hash = b.find('#');
  if (hash != std::string::npos) b.resize(hash);
  size_t q = b.find('?');
  if (q != std::string::npos) {
    base_query = b.substr(q);
    b.resize(q);
  }
  for (const auto& segment : segments) {
    if (b.empty() || b.back() != '/') b.push_back('/');
    b += encode_path_segment(segment);
  }
  return with_query(b + base_query, query);
}

bool is_secret_name(std::string_view name) {
  std::string n = lower(name);
  if (std::find(SECRET_NAMES.begin(), SECRET_NAMES.end(), n) != SECRET_NAMES.end()) return true;
  for (std::string_view suffix : {"_key", "-key", "_token", "-token", "_secret", "password"}) {
    if (n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return true;
    }
  }
  return false;
}

bool is_secret_header(std::string_view name) {
  std::string n = lower(name);
  for (std::string_view h : {"authorization", "proxy-authorization", "cookie", "set-cookie",
                             "x-api-key", "api-key", "x-auth-token", "x-goog-api-key"}) {
    if (n == h) return true;
  }
  return is_secret_name(n);
}

std::string redact_url(std::string_view url) {
  std::string text(url);
  std::string fragment;
  size_t hash = text.find('#');
  if (hash != std::string::npos) {
    fragment = text.substr(hash);
    text.resize(hash);
  }
  std::string query;
  size_t q = text.find('?');
  if (q != std::string::npos) {
    query = text.substr(q + 1);
    text.resize(q);
  }
  // user:password@ in the authority
  size_t scheme_end = text.find("://");
  if (scheme_end != std::string::npos) {
    size_t auth_start = scheme_end + 3;
    size_t auth_end = text.find('/', auth_start);
    if (auth_end == std::string::npos) auth_end = text.size();
    size_t at = text.rfind('@', auth_end);
    if (at != std::string::npos && at >= auth_start) {
      size_t colon = text.find(':', auth_start);
      if (colon != std::string::npos && colon < at) {
        text.replace(colon + 1, at - colon - 1, "***");
      }
    }
  }
  if (q != std::string::npos) text += "?" + redact_query(query);
  return text + (fragment.empty() ? "" : "#" + redact_query(fragment.substr(1)));
}

}  // namespace app::net
