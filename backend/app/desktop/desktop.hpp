#pragma once
// Desktop start-up: the service is assembled once, on the main thread, before any port is opened,
// and then served on 127.0.0.1. Assembly order: environment defaults, the launch channel, the
// network guard, logging, the local-mode check, the application with its request-limits and
// session layers, the stored data, GET "/api/session", the routers mounted flat in their fixed
// order, the alerts thread, the agent integration with the launch guard, the front end and the
// security headers. On a request the layers run, outermost first: security headers, the front
// end's cache headers, the launch guard, the agent context, the session, the request limits.
// Any failing step ends the process with status 1. Each step is public so tests can run them one
// by one; `run` is what the entry point calls.
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/routers/sources.hpp"
#include "app/web/app.hpp"

namespace app::desktop {

inline constexpr std::string_view LOCAL_MODE_MESSAGE =
    "the desktop service runs only in local mode: set LOCAL_MODE=1 (or true or yes), or leave it unset";

// A start-up step that cannot go on; the process ends with status 1.
class StartupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Registers the worker kinds this executable can run as a child (called before anything else).
void register_child_workers();

// Writes LOCAL_MODE "1", QV_DESKTOP "1", QV_ROOT the bundle folder and QV_ALEMBIC_DIR the bundle
// folder + backend/alembic into the process environment, each only when absent (a present empty
// value stays). QV_ALEMBIC_DIR never follows a preset QV_ROOT.
void apply_env_defaults();

// Whether LOCAL_MODE, as the environment holds it now, turns local mode on: "1", "true" or "yes"
// in any letter case; an absent variable counts as "1".
bool local_mode_enabled();

// Throws StartupError(LOCAL_MODE_MESSAGE and the value found) when local mode is off.
void check_local_mode();

// A port number read as a decimal integer from 1 to 65535, blanks around it ignored; StartupError
// otherwise (0 included).
int parse_port(std::string_view text);

// QV_PORT (default "8787") parsed by parse_port.
int port_from_env();

// The engine cache as the statement routes use it: a sources change replaces the owner's engine
// (built on the cache's timer), deleting everything installs a fresh one, and the installed
// engine's source labels. assemble() wires it.
routers::sources::EngineSeam engine_seam();

// Every assembly step, in order. Throws on the first failing step.
void assemble();

// The application object that assemble() built (std::logic_error before that).
web::App& application();

// GET "/api/session": {"ephemeral": false, "empty": whether the running owner has no settings row,
// statement source, manual asset or favourite, "user": null, "desktop": true}.
nlohmann::ordered_json session_info();

// Serves the assembled service on 127.0.0.1 at QV_PORT until told to stop. Throws StartupError
// for a bad QV_PORT before anything listens, and for a port another program holds ("port 8787 on
// 127.0.0.1 is in use (QV_PORT chooses another)"). The stop, in order: the port stops accepting,
// the stop is requested process-wide (outbound requests end, builds give up), the handlers still
// running are waited for, the access log is flushed, then stop_background().
void main();

// The rest of the stop, once nothing is served: the background jobs are dropped or joined, the
// access log's writer is flushed and joined, and the database's connections are closed. No thread
// of the service's own outlives it.
void stop_background();

// assemble() then main(); the process's exit status: 0 after serving, 1 when a step failed (the
// error is written to stderr in words, a StartupError as its message alone).
int run() noexcept;

}  // namespace app::desktop
