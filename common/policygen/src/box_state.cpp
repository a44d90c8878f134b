/*
 * Builds the warning text for a failed box-state write and implements DeferredBoxState. Reads
 * return the pending value when there is one, writes only set the pending value, and commit passes
 * that value to the wrapped source once.
 */
#include "pexar/policygen/box_state.hpp"

namespace pexar::policygen {

std::string box_state_record_failure(bool enabled, const Error& error) {
  std::string msg = enabled ? "failed to update recorded box status to enable: "
                            : "failed to update recorded box status to disable: ";
  msg.append(error.short_form());
  return msg;
}

Result<bool> DeferredBoxState::get_box_recorded_status() {
  if (pending_) return *pending_;
  return recorded_.get_box_recorded_status();
}

Result<void> DeferredBoxState::set_box_recorded_status(bool enabled) {
  pending_ = enabled;
  return ok();
}

void DeferredBoxState::commit(LogSink& log) {
  if (!pending_) return;
  bool enabled = *pending_;
  // Cleared before the write, so a later commit does nothing even when this write fails.
  pending_.reset();
  auto done = recorded_.set_box_recorded_status(enabled);
  if (!done) log.write(kLogWarning, box_state_record_failure(enabled, done.error()));
}

}  // namespace pexar::policygen
