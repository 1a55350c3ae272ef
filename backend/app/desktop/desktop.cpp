#include "app/desktop/desktop.hpp"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <iostream>

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "app/connectors/base.hpp"
#include "app/connectors/connectors.hpp"
#include "app/core/bg.hpp"
#include "app/core/shutdown.hpp"
#include "app/instruments/asset_ids.hpp"
#include "app/desktop/bootstrap.hpp"
#include "app/db/db.hpp"
#include "app/filings/edgar.hpp"
#include "app/imports/degiro_files.hpp"
#include "app/market/fx.hpp"
#include "app/market/metrics.hpp"
#include "app/market/marketstack.hpp"
#include "app/security/desktop_security.hpp"
#include "app/imports/document_limits.hpp"
#include "app/portfolio/engines.hpp"
#include "app/formats/catalogue.hpp"
#include "app/core/logging.hpp"
#include "app/netguard/netguard.hpp"
#include "app/limits/identity.hpp"
#include "app/limits/request_limits.hpp"
#include "app/parsers/common.hpp"
#include "app/core/paths.hpp"
#include "app/portfolio/engines.hpp"
#include "app/refdata/fxrates.hpp"
#include "app/refdata/historical_data.hpp"
#include "app/refdata/inflation.hpp"
#include "app/routers/asof_api.hpp"
#include "app/routers/divuruvav_api.hpp"
#include "app/routers/divuruvav_simulate.hpp"
#include "app/analytics/analytics.hpp"
#include "app/routers/sources.hpp"
#include "app/security/headers.hpp"
#include "app/security/urlguard.hpp"
#include "app/session/middleware.hpp"
#include "app/session/client.hpp"
#include "app/session/record.hpp"
#include "app/store/owner.hpp"
#include "app/store/ports.hpp"
#include "app/store/settings.hpp"
#include "app/web/access_log.hpp"
#include "app/web/schema.hpp"
#include "app/web/server.hpp"

namespace app::desktop {
namespace {

void set_if_absent(const char* name, const std::string& value) {
  if (::setenv(name, value.c_str(), /*overwrite=*/0) != 0)
    throw StartupError(std::string("cannot set ") + name);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::unique_ptr<web::App> the_app;

// The desktop's routers, mounted flat in exactly this order. A subsystem puts its router into its
// line when it lands; until then the line mounts an empty router.
using RouterFactory = std::function<web::Router()>;
web::Router empty_router() { return {}; }
const std::pair<const char*, RouterFactory> DESKTOP_ROUTERS[] = {
    {"settings_api", empty_router},
    {"llm_settings", empty_router},
    {"network_api.router", empty_router},
    {"network_api.desktop_router", empty_router},
    {"telemetry_api", empty_router},
    {"divuruvav_api", routers::divuruvav_api::router},
    {"asof_api", routers::asof_api::router},
    {"assistant", empty_router},
    {"assistant_read", empty_router},
    {"skills_api", empty_router},
    {"reports", empty_router},
    {"sources", routers::sources::router},
    {"connectors_api", empty_router},
    {"market_assets", empty_router},
    {"explore", empty_router},
    {"macro_api", empty_router},
    {"trades", empty_router},
    {"fair_value_api", empty_router},
    {"taxes_remote", empty_router},
    {"social_remote", empty_router},
    {"interacted_remote", empty_router},
    {"briefings_api", empty_router},
    {"alerts_api", empty_router},
    {"docs", empty_router},
    {"skins", empty_router},
};

// ---- Slots of subsystems that are not part of the service yet. Each does nothing until its
// subsystem fills it; the assembly calls them at their place in the order.

// The alert scheduler thread.
void start_alerts() {}

// The agent integration: the agent-access, dashboard-relay and portfolio-sync routes (mounted
// flat), the agent-context layer and the start and stop hooks of portfolio sync. The launch guard
// itself is added by the assembly right after, so that it always wraps the agent context.
void install_agent_integration(web::App&) {}

}  // namespace

void register_child_workers() {
  // Each module that runs as a child worker registers its kind here.
  document_limits::register_all();
}

void apply_env_defaults() {
  set_if_absent("LOCAL_MODE", "1");
  set_if_absent("QV_DESKTOP", "1");
  const auto& bundle = paths::bundle_dir();
  set_if_absent("QV_ROOT", bundle.string());
  set_if_absent("QV_ALEMBIC_DIR", (bundle / "backend" / "alembic").string());
}

bool local_mode_enabled() {
  const char* v = std::getenv("LOCAL_MODE");
  if (!v) return true;
  auto s = ascii_lower(v);
  return s == "1" || s == "true" || s == "yes";
}

void check_local_mode() {
  if (!local_mode_enabled()) {
    const char* v = std::getenv("LOCAL_MODE");
    throw StartupError(std::string(LOCAL_MODE_MESSAGE) + " (it is '" + (v ? v : "") + "')");
  }
}

int parse_port(std::string_view text) {
  auto bad = [&] { return StartupError("QV_PORT is not a decimal port number: '" + std::string(text) + "'"); };
  std::string_view s = text;
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Digits, with single underscores allowed between them ("8_787").
  if (s.empty() || s.front() == '_' || s.back() == '_') throw bad();
  long value = 0;
  char prev = 0;
  for (char c : s) {
    if (c == '_') {
      if (prev == '_') throw bad();
    } else if (c >= '0' && c <= '9') {
      value = value * 10 + (c - '0');
      if (value > 65535) throw bad();
    } else {
      throw bad();
    }
    prev = c;
  }
  if (negative && value != 0) throw bad();
  // Port 0 would listen on a port the kernel picks while the launch guard expects the origin of
  // the configured one: every request would be refused.
  if (value == 0) throw StartupError("QV_PORT must be a port from 1 to 65535: '" + std::string(text) + "'");
  return static_cast<int>(value);
}

int port_from_env() {
  const char* v = std::getenv("QV_PORT");
  return parse_port(v ? v : "8787");
}

namespace {

// Whether an owner has stored anything changes only with a write, and the front end asks on every
// start: each owner's answer is kept with the engine's commit count it was read under, and read
// again once a write has been committed since (or the engine was rebuilt).
struct EmptinessMemo {
  std::uint64_t engine = 0;
  std::uint64_t changes = 0;
  bool empty = false;
};
std::shared_mutex g_emptiness_mu;
std::unordered_map<std::string, EmptinessMemo> g_emptiness;
constexpr std::size_t kEmptinessOwners = 4096;  // hosted guests come and go: never grow without bound

bool owner_is_empty(const db::Engine& engine, const std::string& owner) {
  // Taken before reading: a write that commits while the probes run leaves the memo stale-marked.
  const EmptinessMemo now{engine.serial(), engine.change_count(), false};
  {
    std::shared_lock lock(g_emptiness_mu);
    auto it = g_emptiness.find(owner);
    if (it != g_emptiness.end() && it->second.engine == now.engine && it->second.changes == now.changes)
      return it->second.empty;
  }
  const bool empty = db::with_session(engine, [&](db::Session& s) {
    const db::Params p{owner};
    return !(s.query_one("SELECT owner_sid FROM settings WHERE owner_sid = ?", p) ||
             s.query_one("SELECT id FROM sources WHERE owner_sid = ? LIMIT 1", p) ||
             s.query_one("SELECT id FROM manual_assets WHERE owner_sid = ? LIMIT 1", p) ||
             s.query_one("SELECT symbol FROM favourites WHERE owner_sid = ? LIMIT 1", p));
  });
  std::unique_lock lock(g_emptiness_mu);
  if (g_emptiness.size() >= kEmptinessOwners && !g_emptiness.count(owner)) g_emptiness.clear();
  auto& memo = g_emptiness[owner];
  if (memo.engine != now.engine || memo.changes <= now.changes) memo = EmptinessMemo{now.engine, now.changes, empty};
  return empty;
}

nlohmann::ordered_json session_json(bool empty) {
  return nlohmann::ordered_json{{"ephemeral", false}, {"empty", empty}, {"user", nullptr}, {"desktop", true}};
}

bool current_owner_is_empty() {
  const std::string owner = store::_owner_sid();
  return owner_is_empty(*db::get_engine(), owner);
}

// GET /api/session has two possible answers; both are made once and copied.
web::Response session_answer() {
  static const web::Response answers[2] = {web::Response::json(session_json(false)),
                                           web::Response::json(session_json(true))};
  return answers[current_owner_is_empty() ? 1 : 0];
}
}  // namespace

nlohmann::ordered_json session_info() { return session_json(current_owner_is_empty()); }

web::App& application() {
  if (!the_app) throw std::logic_error("the desktop application is not assembled");
  return *the_app;
}

routers::sources::EngineSeam engine_seam() {
  routers::sources::EngineSeam seam;
  seam.rebuild_from_sources = [] { engines::invalidate(); };
  seam.rebuild_fresh = [] { engines::_rebuild_fresh(); };
  seam.slot_labels = []() -> std::optional<std::vector<std::string>> {
    auto e = engines::_slot_engine(*session::current_session());
    if (!e) return std::nullopt;
    std::vector<std::string> labels;
    for (const auto& s : e->sources()) labels.push_back(s.label);
    return labels;
  };
  return seam;
}

// Modules that need answers of modules built after them get them here, once, in start-up order.
static void connect_modules() {
  store::set_owner_id_hook([](const session::Session& s) { return s.id; });
  store::set_ephemeral_hook([] { return session::EPHEMERAL(); });
  store::set_netguard_invalidate([] { netguard::invalidate(); });
  netguard::set_settings_provider([] { return store::load_settings_without_credentials(); });
  limits::identity::Provider who;
  who.current = [] {
    auto s = session::current_session();
    return limits::identity::Caller{s->id, s->is_auth, s->user_id};
  };
  who.client_key = [] { return session::client_key(); };
  limits::identity::install(std::move(who));
  security::urlguard::install();
  // Before any statement is read: coin codes ("XXBT", "XBT") become their one canonical code, so
  // every reader keys a coin the same way and the market data finds it.
  parsers::set_coin_resolver([](std::string_view code, parsers::Date when, std::string_view venue) {
    return asset_ids::canonical(code, when, venue);
  });
  // Before any DEGIRO statement is read: parse_degiro hands account envelopes to this module.
  degiro_files::install();
  // DEGIRO uploads join or stay apart from the owner's stored accounts through the envelope module.
  routers::sources::DegiroFilesSeam degiro;
  degiro.decode = [](const std::string& content) {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& f : degiro_files::decode(content))
      out.push_back({{"part", f.part}, {"name", f.name}, {"text", f.text}});
    return out;
  };
  degiro.file_ids = [](const std::string& content, const std::string& filename) {
    return degiro_files::file_ids(content, filename);
  };
  degiro.plan_join = [](const std::string& content, const std::string& filename,
                        const std::vector<nlohmann::ordered_json>& targets,
                        bool confirmed) -> std::optional<routers::sources::JoinPlan> {
    const auto plan = degiro_files::plan_join(content, filename, targets, confirmed);
    if (const auto* j = std::get_if<degiro_files::Join>(&plan))
      return routers::sources::JoinPlan{true, j->label, j->content, j->summary};
    if (const auto* s = std::get_if<degiro_files::Separate>(&plan))
      return routers::sources::JoinPlan{false, s->label, "", s->summary};
    return std::nullopt;
  };
  routers::sources::set_degiro_files_seam(std::move(degiro));
  // Company facts reach the SEC through the one paced client and its ticker map.
  historical_data::set_edgar(historical_data::EdgarSeam{
      [](const std::string& symbol) { return edgar::cik_for(symbol); },
      [](const std::string& path) { return edgar::_get(edgar::data_url() + path).body; }});
  // A change of an owner's sources replaces the owner's engine through the engine cache.
  routers::sources::set_engine_seam(engine_seam());
  // The savings plan's rows get their diversification scores from the allocation analytics; the
  // what-if keeps its basic snapshot until its own analysis exists.
  routers::divuruvav_api::SimulationNeighbours sim;
  sim.dca_diversification = [](nlohmann::ordered_json& record) { analytics::_dca_diversification(record); };
  routers::divuruvav_api::set_simulation_neighbours(std::move(sim));
  // Metrics convert to dollars through the FX rates.
  market::set_usd_rate([](const std::optional<std::string>& ccy) { return market::usd_rate(ccy); });
  // FX comes from the ECB reference rates, with the quote provider's pairs as the fallback.
  fxrates::install();
  // The metered end-of-day feed; without a key it answers "off" and the quote provider serves.
  marketstack::install();
  // The consumer-price series' FRED ids go to the macro data module (none is installed yet).
  inflation::register_all();
}

void assemble() {
  apply_env_defaults();
  // The shell's descriptor is taken while this is the only thread, and closed to every child.
  desktop_security::take_control_channel();
  // Before any module that could open a connection starts.
  netguard::install();
  // Local mode and the hosting mode are resolved once, now that the defaults are in place.
  const bool ephemeral = session::EPHEMERAL();
  logging::configure_from_env();
  check_local_mode();
  connect_modules();
  // Every statement format is registered before any caller copies the catalogue's tables.
  formats::register_all();
  // The connectors, in their fixed order, before any route can look one up.
  connectors::register_all();
  // A sync still waiting out a pause or a rate limit ends at the stop instead of holding the exit.
  shutdown::on_request([] { connectors::request_stop(); });

  web::AppOptions base;
  base.title = "Quorvella (desktop)";
  // The documentation pages send the launch header the user types into their authorize step.
  base.api_key_header = desktop_security::SECRET_HEADER;
  // The front end mounted at "/" never answers an API path: those get JSON 404s and 405s.
  base.api_prefix = "/api";
  the_app = std::make_unique<web::App>(security::headers::docs_kwargs(ephemeral, std::nullopt, base));
  web::App& app = *the_app;
  // Added first, so it runs innermost: body caps before any route reads a body.
  limits::request_limits::install(app);
  app.add_layer(session::SessionMiddleware{});

  bootstrap::init_stores();
  // The saved metrics snapshot is read back once the data folders exist.
  market::_info_load();
  // The local owner's engine slot is filled now (unbuilt), so the build-status poll, answered on
  // the I/O thread, never reads the store.
  engines::load();

  app.get("/api/session", [](web::Request&) { return session_answer(); }, "session_info")
      .answers(web::schema::object({{"ephemeral", web::schema::boolean()},
                                    {"empty", web::schema::boolean()},
                                    {"user", web::schema::nullable(web::schema::any())},
                                    {"desktop", web::schema::boolean()}}));
  for (const auto& [name, factory] : DESKTOP_ROUTERS) bootstrap::include_flat(app, factory());

  start_alerts();
  install_agent_integration(app);
  app.add_layer(desktop_security::DesktopSecurityMiddleware{});
  // The same decision, made by the server on the headers: a refused request's body is never read.
  desktop_security::install_head_check(app);
  bootstrap::install_frontend(app);
  // Outermost, so every answer, refusals of the inner layers included, carries the headers.
  security::headers::install(app);
}

void main() {
  const int port = port_from_env();
  web::ServerOptions options;
  options.host = "127.0.0.1";
  options.port = static_cast<unsigned short>(port);
  // Every thread that serves requests may hold a connection at once: the I/O threads (one per
  // hardware thread), the handler workers, and the background threads.
  db::set_pool_size(std::max(1u, std::thread::hardware_concurrency()) + options.workers + 8);
  // The stop wakes what the handlers still running wait on (outbound requests, builds), so the
  // server's wait for them is short.
  options.on_stopping = [] { shutdown::request(); };
  web::Server server(application(), options);
  try {
    server.run(/*handle_signals=*/true);
  } catch (const web::AddressInUse& e) {
    throw StartupError(std::string(e.what()) + " (QV_PORT chooses another)");
  }
  stop_background();
}

void stop_background() {
  shutdown::request();
  // Background builds, rebases and refreshes: their waits were woken, the job in hand gives up
  // and the workers are joined; what was still waiting is dropped.
  bg::shutdown();
  access_log::close();
  // Last: nothing that could still reach the database runs any more.
  db::get_engine()->dispose();
}

int run() noexcept {
  try {
    assemble();
    main();
    return 0;
  } catch (const StartupError& e) {
    std::cerr << e.what() << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "start-up failed: " << e.what() << std::endl;
  } catch (...) {
    std::cerr << "start-up failed: unknown error" << std::endl;
  }
  return 1;
}

}  // namespace app::desktop
