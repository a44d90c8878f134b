// Whose share of the service's call threads a connection's calls take: the
// owner that the caller checks charge its descriptor copies to, learnt from what
// the bus daemon recorded when the connection joined (its process and user),
// never from what the caller shows later.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <systemd/sd-bus.h>

namespace pexar::daemon {

// The owner of the calls of a connection that cannot be charged to a user: its
// process ended, or another user's process has got its pid since, or the bus
// daemon did not tell who opened it (the question failed or timed out, or the
// answer named no process or user). Such calls share this one owner's share of
// the threads and its bounds, and are served as any call is: the caller checks
// identify the caller afresh and refuse one whose process cannot be told, while
// a method that checks no caller (the audit record) is made for it.
inline constexpr std::string_view kUnidentifiedCallOwner = "unidentified";

// The owner of the calls of a connection that process `pid`, running as `uid`,
// opened: `uid`, or, for a process in a user namespace of its own, the user who
// made the outermost namespace below this daemon's (so the subordinate ids a user
// runs as stay that user's), or such a namespace that root made.
std::string call_owner(std::uint32_t pid, std::uint32_t uid);

// The owner of root's calls.
std::string root_call_owner();

// The owner of the calls of the connection that `credentials`, the bus daemon's
// answer to GetConnectionCredentials, describes; nothing for an error or an
// answer without the process and the user.
std::optional<std::string> call_owner_of(sd_bus_message* credentials);

}  // namespace pexar::daemon
