#pragma once
// Owners and sessions (app.session): the current owner, the resident sessions of the hosted server,
// the session layer of the HTTP application, cookies, the idle sweep, guest visits and client keys.
#include "app/session/client.hpp"
#include "app/session/cookies.hpp"
#include "app/session/gate.hpp"
#include "app/session/hooks.hpp"
#include "app/session/middleware.hpp"
#include "app/session/record.hpp"
#include "app/session/registry.hpp"
#include "app/session/sweep.hpp"
#include "app/session/visits.hpp"
#include "app/session/website.hpp"
