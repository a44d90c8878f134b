#include "pexar/daemon/shared_state.hpp"

namespace pexar::daemon {

std::mutex& sm_switch_mutex() {
  static std::mutex m;
  return m;
}

std::mutex& config_update_mutex() {
  static std::mutex m;
  return m;
}

Result<bool> LockedConfigBoxState::get_box_recorded_status() {
  return ConfigBoxState().get_box_recorded_status();
}

Result<void> LockedConfigBoxState::set_box_recorded_status(bool enabled) {
  std::lock_guard lock(config_update_mutex());
  return ConfigBoxState().set_box_recorded_status(enabled);
}

}  // namespace pexar::daemon
