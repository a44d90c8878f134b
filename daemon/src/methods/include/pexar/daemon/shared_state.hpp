// The locks that keep overlapping method calls from mixing the data the daemon
// owns. (The sm-enabled flag is the bus service's, <pexar/daemon/bus_service.hpp>.)
//
// Calls run concurrently. Two kinds of work are serialised:
//   - the sm switch (InitSmPolicy, ClearSmPolicy) with itself, so two switches
//     never interleave their scene, policy and device-permission steps;
//   - every read-modify-write of the configuration file (the recorded box state),
//     so overlapping writers never lose each other's change.
// Everything else, readers of the flag and of the configuration included, runs
// without waiting for them.
#pragma once

#include <mutex>

#include <pexar/daemon/config.hpp>
#include <pexar/policygen/box_state.hpp>

namespace pexar::daemon {

// Held for the whole of one sm switch.
std::mutex& sm_switch_mutex();
// Held around every read-modify-write of the configuration file.
std::mutex& config_update_mutex();

// The recorded box state in the configuration, its update serialised with the
// other configuration writers of this process. The daemon's own policy-text
// generation uses it.
class LockedConfigBoxState final : public policygen::BoxStateSource {
 public:
  Result<bool> get_box_recorded_status() override;
  Result<void> set_box_recorded_status(bool enabled) override;
};

}  // namespace pexar::daemon
