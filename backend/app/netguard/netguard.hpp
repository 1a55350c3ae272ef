#pragma once
// The network guard: Offline mode inside the service's own process. The owner switches every
// outside service off, or chosen groups of them; every outbound connection is judged before any
// name is resolved or socket connected, a refusal carries one uniform message, is counted, and is
// reported to the front end and the assistant. The guard acts only in the desktop build.
#include "app/netguard/catalogue.hpp"
#include "app/netguard/decision.hpp"
#include "app/netguard/hosts.hpp"
#include "app/netguard/install.hpp"
#include "app/netguard/state.hpp"
#include "app/netguard/status.hpp"
