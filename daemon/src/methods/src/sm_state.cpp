// IsSmEnabled, GetBoxRecordedStatus and SetBoxRecordedStatus.
#include <cstdint>
#include <mutex>

#include <pexar/bus/payloads.hpp>
#include <pexar/daemon/config.hpp>
#include <pexar/log/syslog.hpp>

#include "pexar/daemon/shared_state.hpp"
#include "pexar/daemon/method_handlers.hpp"
#include "pexar/daemon/shared_state.hpp"

namespace pexar::daemon {

ReplyValue handle_is_sm_enabled(CallContext& ctx) {
  if (ctx.flag(0)) refresh_sm_flag();
  return sm_enabled();
}

ReplyValue handle_get_box_recorded_status(CallContext&) {
  auto recorded = ConfigBoxState().get_box_recorded_status();
  if (!recorded) {
    log::log_error("failed to check box status: " + recorded.error().long_form());
    return false;
  }
  return *recorded;
}

// Loads, changes and saves the configuration under the configuration lock; a
// configuration that cannot be loaded (a missing file included) is not created.
ReplyValue handle_set_box_recorded_status(CallContext& ctx) {
  auto saved = LockedConfigBoxState().set_box_recorded_status(ctx.flag(0));
  return static_cast<std::int32_t>(saved ? bus::ReplyCode::Success : bus::ReplyCode::IoError);
}

}  // namespace pexar::daemon
