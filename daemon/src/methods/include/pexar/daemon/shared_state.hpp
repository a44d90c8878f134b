// The state the daemon's method calls share: the sm-enabled flag, and the locks
// that keep overlapping method calls from mixing the data the daemon owns.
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

// The sm-enabled flag: true when /etc/zorv/policy/sm.json.policy exists.
void refresh_sm_flag();
bool sm_enabled();
void set_sm_enabled(bool enabled);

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
