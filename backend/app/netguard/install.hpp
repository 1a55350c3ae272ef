#pragma once
// Puts the network guard into the process: every outbound connection goes through `app::net`, so
// the guard sits at its hook points. For each hop of a request it judges the host name before
// anything is resolved, then every address the name resolved to before any socket is opened
// (addresses resolved from a name it let through are remembered, so in full Offline mode the
// connect to them passes), and every redirect before it is followed. A refusal reaches the caller
// of `app::net` as `Unreachable` carrying the refusal text. PostgreSQL connections are the
// service's own storage, not outbound calls, and stay outside the guard.
//
// The desktop start-up calls `install()` before any module can open a connection.

namespace app::netguard {

// Installs the guard once; later calls do nothing.
void install();

// Removes it again (tests).
void uninstall();

bool installed();

// Tests: forgets the cached state, the last state-file write, the remembered addresses and the
// refusal ledger, as if the process had just started.
void reset_for_tests();

}  // namespace app::netguard
