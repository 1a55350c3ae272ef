#pragma once
// The per-owner store (app.store): each owner's settings document with encrypted provider
// credentials and read snapshots, the clamped settings views, statement sources, account names,
// manual and market assets, insight seen marks, notes and memories. Every operation acts for the
// running owner; every change of one owner's data runs under that owner's write lock.
#include "app/store/accounts.hpp"
#include "app/store/assets.hpp"
#include "app/store/foundation.hpp"
#include "app/store/getters.hpp"
#include "app/store/insight_seen.hpp"
#include "app/store/memories.hpp"
#include "app/store/notes.hpp"
#include "app/store/owner.hpp"
#include "app/store/ports.hpp"
#include "app/store/settings.hpp"
#include "app/store/snapshot.hpp"
#include "app/store/source_prints.hpp"
#include "app/store/sources.hpp"
#include "app/store/strategy.hpp"
#include "app/store/trade_planning.hpp"
#include "app/store/trade_prefs.hpp"
#include "app/store/trade_rules.hpp"
#include "app/store/values.hpp"
