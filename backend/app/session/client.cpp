#include "app/session/client.hpp"

#include <cstdlib>
#include <memory>

#include "app/security/ipaddr.hpp"
#include "app/session/latin1.hpp"

namespace app::session {
namespace {
std::string_view trim(std::string_view s) { return latin1::strip(s); }
}  // namespace

bool trust_proxy_headers() {
  const char* v = std::getenv("TRUST_PROXY_HEADERS");
  if (!v) return false;
  std::string t(v);
  for (char& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return t == "1" || t == "true" || t == "yes";
}

std::string request_ip(const app::web::Headers& headers, std::string_view peer) {
  if (trust_proxy_headers()) {
    auto fly = headers.last("fly-client-ip");
    if (fly) {
      auto v = trim(*fly);
      if (!v.empty()) return std::string(v);
    }
    auto xff = headers.last("x-forwarded-for");
    if (xff) {
      std::string_view v(*xff);
      auto comma = v.find(',');
      if (comma != std::string_view::npos) v = v.substr(0, comma);
      v = trim(v);
      if (!v.empty()) return std::string(v);
    }
  }
  return std::string(peer);
}

std::string request_ip(const app::web::Request& req) { return request_ip(req.headers, req.client_host); }

std::string ip_bucket(std::string_view ip) {
  // The address may come from a header, read byte by byte.
  std::string text(trim(ip));
  auto addr = app::ipaddr::parse(text);
  if (!addr) return text.empty() ? "unknown" : text;
  if (!addr->v6) return addr->text();
  if (addr->is_v4_mapped()) return addr->embedded_v4().text();
  app::ipaddr::Address net = *addr;
  for (std::size_t i = 8; i < 16; ++i) net.bytes[i] = 0;
  net.zone.clear();
  return net.text() + "/64";
}

std::string client_key_for(const app::web::Headers& headers, std::string_view peer) {
  return ip_bucket(request_ip(headers, peer));
}

std::string client_key(const app::web::Request& req) { return client_key_for(req.headers, req.client_host); }

std::string client_key() { return ip_bucket(client_ip()); }

std::string client_ip() { return app::ctx::current().client_ip; }

bool guest_tester() {
  auto f = app::ctx::current().slot<GuestFlags>(GUEST_FLAGS_SLOT);
  return f && f->tester;
}

bool guest_bot() {
  auto f = app::ctx::current().slot<GuestFlags>(GUEST_FLAGS_SLOT);
  return f && f->bot;
}

app::ctx::Context with_request_values(std::string ip, GuestFlags flags) {
  app::ctx::Context c = app::ctx::current();
  c.client_ip = std::move(ip);
  c.slots[GUEST_FLAGS_SLOT] = std::make_shared<GuestFlags>(flags);
  return c;
}

}  // namespace app::session
