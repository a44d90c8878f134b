/*
 * Keeps the state the method handlers share: an atomic sm-enabled flag, which is set directly or
 * refreshed from whether the sm policy file exists, and two process-wide mutexes, one of which
 * serialises box-status writes to the configuration.
 */
#include "pexar/daemon/shared_state.hpp"

#include <atomic>
#include <string>

#include <pexar/fs/file.hpp>

#include "pexar/daemon/checks.hpp"

namespace pexar::daemon {

namespace {
std::atomic<bool> g_sm_enabled{false};
}  // namespace

void refresh_sm_flag() { g_sm_enabled = fs::exists(std::string(kSmPolicyFile)); }
bool sm_enabled() { return g_sm_enabled; }
void set_sm_enabled(bool enabled) { g_sm_enabled = enabled; }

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
  // Only the write takes the lock; a read goes to the configuration without it.
  std::lock_guard lock(config_update_mutex());
  return ConfigBoxState().set_box_recorded_status(enabled);
}

}  // namespace pexar::daemon
