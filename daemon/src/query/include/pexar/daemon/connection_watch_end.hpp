// The end of the connection watch (follow_connections in sender.hpp), which the
// service loop waits for beside its bus: without the watch no program grant
// can be judged, so the service ends as it does on a lost bus connection, and
// its service manager starts it afresh.
#pragma once

#include <optional>
#include <string>

namespace pexar::daemon {

// A descriptor that polls readable once the connection watch has ended, for
// good (-1 while the connections are not followed). It belongs to the watch and
// stays open until the process ends; never read from it.
int connection_watch_end_fd();

// Why the watch ended, its level-4 line ("lost the connection that follows the
// bus: ..."); nothing while it runs.
std::optional<std::string> connection_watch_end();

}  // namespace pexar::daemon
