/*
 * Forwards BusBoxState's reads and writes of the recorded box status to the matching client call
 * functions.
 */
#include <pexar/client/box_state.hpp>
#include <pexar/client/client.hpp>

namespace pexar::client {

Result<bool> BusBoxState::get_box_recorded_status() { return call_get_box_recorded_status(); }

Result<void> BusBoxState::set_box_recorded_status(bool enabled) {
  return call_set_box_recorded_status(enabled);
}

}  // namespace pexar::client
