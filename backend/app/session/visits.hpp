#pragma once
// Guest visit records: each hosted guest owner has one `guest_sessions` row whose last_seen lets the
// idle sweep find guests that left (also after a restart) and whose kind tells real guests from
// testers, bots and the operator's own visits. A new guest is counted once in the daily statistics.
#include "app/session/record.hpp"

namespace app::session {

// Seconds between two visit writes of one session.
inline constexpr double TOUCH_EVERY = 60.0;

// Records a visit of a guest session: refreshes its row's last_seen, or inserts the row with the
// guest's kind (from the running request's address and guest flags) and counts the new guest.
// Local and signed-in sessions, and a session written less than TOUCH_EVERY ago, write nothing.
// Never throws for database or statistics failures (they are logged).
void touch(Session& s);

}  // namespace app::session
