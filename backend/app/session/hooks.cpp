#include "app/session/hooks.hpp"

#include <memory>
#include <mutex>

#include "app/session/latin1.hpp"

namespace app::session {
namespace {

std::mutex& hooks_mu() {
  static std::mutex m;
  return m;
}

std::shared_ptr<const Hooks>& registered() {
  static std::shared_ptr<const Hooks> h;
  return h;
}

Hooks with_fallbacks(Hooks h) {
  if (!h.is_bot)
    h.is_bot = [](std::string_view ua) { return latin1::strip(ua).empty(); };
  if (!h.guest_kind)
    h.guest_kind = [](const std::string&, bool tester, bool bot) -> std::string {
      if (tester) return "tester";
      if (bot) return "bot";
      return "guest";
    };
  if (!h.record_guest) h.record_guest = [](const std::string&) {};
  if (!h.ad_sweep) h.ad_sweep = [](app::db::Session&, const std::set<std::string>&) {};
  if (!h.ttl_days) h.ttl_days = [] { return 30.0; };
  return h;
}

}  // namespace

void set_hooks(Hooks h) {
  auto filled = std::make_shared<const Hooks>(with_fallbacks(std::move(h)));
  std::lock_guard g(hooks_mu());
  registered() = std::move(filled);
}

Hooks hooks() {
  std::shared_ptr<const Hooks> h;
  {
    std::lock_guard g(hooks_mu());
    h = registered();
  }
  return h ? *h : with_fallbacks({});
}

}  // namespace app::session
