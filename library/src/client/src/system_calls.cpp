// Add-on records, the execution-control strategy, framework status, the
// initial policy, permission queries, audit records, the sm state and the
// recorded box state.
#include <cstdint>
#include <string_view>

#include "call.hpp"
#include "methods.hpp"

namespace pexar::client {

using namespace detail;
namespace m = detail::methods;

Result<void> call_save_addon(std::string_view file_path, AddonAction action, bus::ByteView data) {
  // The action goes on the bus as its variant index, a `u`.
  return status_call(m::kSaveAddon, file_path, static_cast<std::uint32_t>(action), data);
}

Result<void> call_update_exectl_strategy_state(std::string_view file_path, std::string_view data) {
  return status_call(m::kUpdateExectlStrategyState, file_path, data);
}

Result<void> call_zorv_set_status_permanent(std::int32_t status) {
  return status_call(m::kZorvSetStatusPermanent, status);
}

Result<void> call_zorv_set_status_temporary(std::int32_t status) {
  return status_call(m::kZorvSetStatusTemporary, status);
}

Result<std::int32_t> call_zorv_get_status() { return number_call(m::kZorvGetStatus); }

Result<void> call_compile_init_policy() { return status_call(m::kCompileInitPolicy); }

Result<std::int32_t> call_tdv_get_permission_bypid(std::uint32_t pid, std::uint32_t module) {
  return number_call(m::kTdvGetPermissionBypid, pid, module);
}

Result<void> call_pexar_log_v2_for_scene(std::int32_t level, std::string_view op, std::string_view obj,
                                         std::string_view msg) {
  // The reply carries nothing; its arrival is the success.
  return call_once<void>(m::kPexarLogV2ForScene, level, op, obj, msg);
}

Result<bool> call_is_sm_enabled(bool need_update) { return call_once<bool>(m::kIsSmEnabled, need_update); }

Result<bool> call_get_box_recorded_status() { return call_once<bool>(m::kGetBoxRecordedStatus); }

Result<void> call_set_box_recorded_status(bool enable) { return status_call(m::kSetBoxRecordedStatus, enable); }

}  // namespace pexar::client
