// The daemon's watch of the connections joining and leaving the bus.
#pragma once

#include <pexar/error/error.hpp>

namespace pexar::daemon {

// Waits, until this thread's CheckDeadline at most (a wait it ends fails with
// CheckDeadline::ran_out), until the watch has heard every join and departure
// the bus daemon announced before this call, and has asked which process opened
// each connection that joined: one round trip on the watch's connection, shared
// by the checks that wait at the same time. A connection whose first call the
// daemon has received joined before that call arrived, so its join is heard by
// then. Nothing to wait for while the connections are not followed.
Result<void> await_bus_announcements();

}  // namespace pexar::daemon
