#include "app/store/ports.hpp"

#include "app/txstore/txstore.hpp"

#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "app/compat/text.hpp"
#include "app/db/session.hpp"

namespace app::store {

namespace {

// Hooks are installed at start-up and read on every call; a reader copies the hook under the lock
// so a hook replaced later never changes under a running call.
std::mutex g_lock;
OwnerIdHook g_owner_id;
std::function<bool()> g_ephemeral;
std::function<void()> g_invalidate;
std::shared_ptr<const Ledger> g_ledger;
std::function<std::optional<std::string>(std::string_view)> g_detect;
std::function<std::optional<std::string>(const std::string&)> g_platform;

bool env_ephemeral() {
  static const bool value = [] {
    const char* v = std::getenv("LOCAL_MODE");
    std::string s = app::compat::text::lower(v ? v : "");
    return !(s == "1" || s == "true" || s == "yes");
  }();
  return value;
}

// The real ledger; tests replace it with set_ledger.
Ledger default_ledger() { return app::txstore::store_ledger(); }

}  // namespace

void set_owner_id_hook(OwnerIdHook hook) {
  std::lock_guard lk(g_lock);
  g_owner_id = std::move(hook);
}

namespace detail {
std::optional<std::string> owner_id_of(const app::session::Session& s) {
  OwnerIdHook hook;
  {
    std::lock_guard lk(g_lock);
    hook = g_owner_id;
  }
  if (!hook) return std::nullopt;
  return hook(s);
}
}  // namespace detail

void set_ephemeral_hook(std::function<bool()> hook) {
  std::lock_guard lk(g_lock);
  g_ephemeral = std::move(hook);
}

bool ephemeral() {
  std::function<bool()> hook;
  {
    std::lock_guard lk(g_lock);
    hook = g_ephemeral;
  }
  return hook ? hook() : env_ephemeral();
}

void set_netguard_invalidate(std::function<void()> hook) {
  std::lock_guard lk(g_lock);
  g_invalidate = std::move(hook);
}

void netguard_invalidate() {
  std::function<void()> hook;
  {
    std::lock_guard lk(g_lock);
    hook = g_invalidate;
  }
  if (hook) hook();
}

void set_ledger(Ledger ledger) {
  Ledger d = default_ledger();
  if (!ledger.parse_content) ledger.parse_content = d.parse_content;
  if (!ledger.replace_for_source) ledger.replace_for_source = d.replace_for_source;
  if (!ledger.insert_for_source) ledger.insert_for_source = d.insert_for_source;
  if (!ledger.reanchor_live_sources) ledger.reanchor_live_sources = d.reanchor_live_sources;
  auto p = std::make_shared<const Ledger>(std::move(ledger));
  std::lock_guard lk(g_lock);
  g_ledger = std::move(p);
}

std::shared_ptr<const Ledger> ledger() {
  std::lock_guard lk(g_lock);
  if (!g_ledger) g_ledger = std::make_shared<const Ledger>(default_ledger());
  return g_ledger;
}

void set_format_detect(std::function<std::optional<std::string>(std::string_view)> hook) {
  std::lock_guard lk(g_lock);
  g_detect = std::move(hook);
}

void set_format_platform(std::function<std::optional<std::string>(const std::string&)> hook) {
  std::lock_guard lk(g_lock);
  g_platform = std::move(hook);
}

std::optional<std::string> format_detect(std::string_view first_line) {
  std::function<std::optional<std::string>(std::string_view)> hook;
  {
    std::lock_guard lk(g_lock);
    hook = g_detect;
  }
  return hook ? hook(first_line) : std::nullopt;
}

std::optional<std::string> format_platform(const std::string& kind) {
  std::function<std::optional<std::string>(const std::string&)> hook;
  {
    std::lock_guard lk(g_lock);
    hook = g_platform;
  }
  return hook ? hook(kind) : std::nullopt;
}

}  // namespace app::store
