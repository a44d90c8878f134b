// Service mode, the daemon's life on the system bus.
#pragma once

#include <pexar/error/error.hpp>

namespace pexar::daemon {

// Runs the bus service after the entry has recorded the system namespaces: builds
// the multi-thread runtime (worker threads named "pexar-scene-daemon") and runs
// the service on it, the calling thread blocking until it ends. It ends only when
// the start fails; the error then carries the runtime's context, or
// "failed to run dbus server" over the service's own contexts.
//
// Defined by the bus service (daemon/src/server, target pexar_daemon_server). A
// daemon built without it refuses service mode.
Error run_service();

}  // namespace pexar::daemon
