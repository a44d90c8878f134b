// The recorded box state as the library's policy generator reaches it: over the
// bus, GetBoxRecordedStatus and SetBoxRecordedStatus of the daemon, each a call
// on a connection of its own that waits for the daemon's answer.
//
// Only for the library: the daemon answers the generator from its own
// configuration and never calls its own service from inside a method call.
#pragma once

#include <pexar/error/error.hpp>
#include <pexar/policygen/box_state.hpp>

namespace pexar::client {

class BusBoxState final : public policygen::BoxStateSource {
 public:
  Result<bool> get_box_recorded_status() override;
  Result<void> set_box_recorded_status(bool enabled) override;
};

}  // namespace pexar::client
