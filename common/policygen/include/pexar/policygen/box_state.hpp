// The recorded box state that the box rules of the security-centre scene
// compare with the boxctl module's switch.
//
// The daemon keeps the state in its configuration. The library reaches it
// over the bus (GetBoxRecordedStatus / SetBoxRecordedStatus); the daemon
// answers from its configuration directly, since a service that calls its own
// bus methods from inside a method call can deadlock.
#pragma once

#include <pexar/error/error.hpp>

namespace pexar::policygen {

class BoxStateSource {
 public:
  virtual ~BoxStateSource() = default;
  // The recorded state: true when boxes were last recorded as enabled.
  virtual Result<bool> get_box_recorded_status() = 0;
  // Records a new state.
  virtual Result<void> set_box_recorded_status(bool enabled) = 0;
};

}  // namespace pexar::policygen
