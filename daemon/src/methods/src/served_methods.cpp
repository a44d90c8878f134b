/*
 * Holds the daemon's table of served bus methods, in which each entry pairs the method name a
 * caller uses with the handler function that serves it. The table is built once, on the first call
 * of served_methods, as a const function-local static. Every later call returns a reference to
 * that same vector, so the table is never rebuilt and the reference stays valid for the rest of
 * the program.
 */
#include "pexar/daemon/method_handlers.hpp"

namespace pexar::daemon {

const std::vector<ServedMethod>& served_methods() {
  // C++ initialises a function-local static exactly once, even when several threads make the first
  // call together, so building the table needs no lock; being const, it never changes afterwards.
  static const std::vector<ServedMethod> table = {
      {"SavePolicy", handle_save_policy},
      {"SaveConvertPolicy", handle_save_convert_policy},
      {"SaveAddon", handle_save_addon},
      {"UpdateExectlStrategyState", handle_update_exectl_strategy_state},
      {"ExectlXattrSet", handle_exectl_xattr_set},
      {"ExectlXattrMultiSet", handle_exectl_xattr_multi_set},
      {"ExectlXattrSetForDir", handle_exectl_xattr_set_for_dir},
      {"ExectlXattrClear", handle_exectl_xattr_clear},
      {"ExectlXattrMultiClear", handle_exectl_xattr_multi_clear},
      {"ExectlXattrClearForDir", handle_exectl_xattr_clear_for_dir},
      {"ExectlWlistAdd", handle_exectl_wlist_add},
      {"ExectlWlistMultiAdd", handle_exectl_wlist_multi_add},
      {"ExectlWlistAddByDir", handle_exectl_wlist_add_by_dir},
      {"ExectlWlistUpdate", handle_exectl_wlist_update},
      {"ExectlWlistMultiUpdate", handle_exectl_wlist_multi_update},
      {"ExectlWlistUpdateByDir", handle_exectl_wlist_update_by_dir},
      {"ExectlWlistDelete", handle_exectl_wlist_delete},
      {"ExectlWlistMultiDelete", handle_exectl_wlist_multi_delete},
      {"ExectlWlistDeleteByDir", handle_exectl_wlist_delete_by_dir},
      {"ExectlWlistChangeStatus", handle_exectl_wlist_change_status},
      {"ExectlWlistMultiChangeStatus", handle_exectl_wlist_multi_change_status},
      {"ExectlWlistLoadAll", handle_exectl_wlist_load_all},
      {"ExectlWlistLoad", handle_exectl_wlist_load},
      {"ExectlWlistLoadByPath", handle_exectl_wlist_load_by_path},
      {"ExectlWlistGetHashByPath", handle_exectl_wlist_get_hash_by_path},
      {"ExectlXattrGet", handle_exectl_xattr_get},
      {"ZorvSetStatusPermanent", handle_zorv_set_status_permanent},
      {"ZorvSetStatusTemporary", handle_zorv_set_status_temporary},
      {"ZorvGetStatus", handle_zorv_get_status},
      {"CompileInitPolicy", handle_compile_init_policy},
      {"TdvGetPermissionBypid", handle_tdv_get_permission_bypid},
      {"InitSmPolicy", handle_init_sm_policy},
      {"ClearSmPolicy", handle_clear_sm_policy},
      {"IsSmEnabled", handle_is_sm_enabled},
      {"GetBoxRecordedStatus", handle_get_box_recorded_status},
      {"SetBoxRecordedStatus", handle_set_box_recorded_status},
  };
  return table;
}

}  // namespace pexar::daemon
