// The handlers of the daemon's methods: the scene files and the audit record,
// policy saves, add-on records and the strategy state, the execution whitelist
// and its attributes, framework status and permission queries, the sm switch and
// the sm and box state.
//
// The method table (<pexar/daemon/methods.hpp>) names each of them. Each handler
// runs after the common frame has run the checks of its method's entry (sender,
// own environment, trusted-caller rules) and finds the identified sender in
// `ctx.sender`. It runs its method's own checks,
// does the work and yields exactly one reply value of its method's form.
#pragma once

#include <chrono>

#include "pexar/daemon/call_context.hpp"
#include "pexar/daemon/platform_call.hpp"

namespace pexar::daemon {

// Scene and caller-policy files, and the audit record.
ReplyValue handle_load_json(CallContext& ctx);
ReplyValue handle_save_json(CallContext& ctx);
ReplyValue handle_pexar_log_v2_for_scene(CallContext& ctx);

// Policy saves.
ReplyValue handle_save_policy(CallContext& ctx);
ReplyValue handle_save_convert_policy(CallContext& ctx);

// Device add-on record and the execution-control strategy state.
ReplyValue handle_save_addon(CallContext& ctx);
// SaveAddon's action must name an add-on action.
std::optional<std::string> check_save_addon_args(const std::vector<Arg>& args);
ReplyValue handle_update_exectl_strategy_state(CallContext& ctx);

// How long the execution whitelist and attribute methods wait for their library
// call: about one file or entry (and every query), and about a directory tree or
// a list of files. The daemon keeps the defaults; tests shorten them to see a
// call outlive its wait.
struct ExectlLimits {
  std::chrono::milliseconds one_file = kExectlCallLimit;
  std::chrono::milliseconds tree = kExectlTreeCallLimit;
};
void set_exectl_limits(const ExectlLimits& limits);
ExectlLimits exectl_limits();

// Execution whitelist and attribute changes: the library function's result, or
// kPlatformCallDidNotReturn for a call that outlived its wait.
ReplyValue handle_exectl_xattr_set(CallContext& ctx);
ReplyValue handle_exectl_xattr_multi_set(CallContext& ctx);
ReplyValue handle_exectl_xattr_set_for_dir(CallContext& ctx);
ReplyValue handle_exectl_xattr_clear(CallContext& ctx);
ReplyValue handle_exectl_xattr_multi_clear(CallContext& ctx);
ReplyValue handle_exectl_xattr_clear_for_dir(CallContext& ctx);
ReplyValue handle_exectl_wlist_add(CallContext& ctx);
ReplyValue handle_exectl_wlist_multi_add(CallContext& ctx);
ReplyValue handle_exectl_wlist_add_by_dir(CallContext& ctx);
ReplyValue handle_exectl_wlist_update(CallContext& ctx);
ReplyValue handle_exectl_wlist_multi_update(CallContext& ctx);
ReplyValue handle_exectl_wlist_update_by_dir(CallContext& ctx);
ReplyValue handle_exectl_wlist_delete(CallContext& ctx);
ReplyValue handle_exectl_wlist_multi_delete(CallContext& ctx);
ReplyValue handle_exectl_wlist_delete_by_dir(CallContext& ctx);
ReplyValue handle_exectl_wlist_change_status(CallContext& ctx);
ReplyValue handle_exectl_wlist_multi_change_status(CallContext& ctx);

// Execution whitelist queries: whitelist items or a text.
ReplyValue handle_exectl_wlist_load_all(CallContext& ctx);
ReplyValue handle_exectl_wlist_load(CallContext& ctx);
ReplyValue handle_exectl_wlist_load_by_path(CallContext& ctx);
ReplyValue handle_exectl_wlist_get_hash_by_path(CallContext& ctx);
ReplyValue handle_exectl_xattr_get(CallContext& ctx);

// Framework status, initial compile and permission query: the library's result.
ReplyValue handle_zorv_set_status_permanent(CallContext& ctx);
ReplyValue handle_zorv_set_status_temporary(CallContext& ctx);
ReplyValue handle_zorv_get_status(CallContext& ctx);
ReplyValue handle_compile_init_policy(CallContext& ctx);
ReplyValue handle_tdv_get_permission_bypid(CallContext& ctx);

// The sm switch, for the platform's sm authorisation tool only.
ReplyValue handle_init_sm_policy(CallContext& ctx);
ReplyValue handle_clear_sm_policy(CallContext& ctx);

// sm and box state.
ReplyValue handle_is_sm_enabled(CallContext& ctx);
ReplyValue handle_get_box_recorded_status(CallContext& ctx);
ReplyValue handle_set_box_recorded_status(CallContext& ctx);

}  // namespace pexar::daemon
