// The library's client of the daemon com.vardo.PexarScene: one blocking call
// per daemon method that the library uses.
//
// Every call opens a new connection to the system bus (DBUS_SYSTEM_BUS_ADDRESS,
// else the standard system socket), makes its one method call on the calling
// thread, waits for the reply with a finite timeout and closes the connection on
// every path. Only call_save_policy makes two calls (SaveJson, then SavePolicy)
// on one connection. Nothing is cached, shared or retried, and no lock is
// taken, so any thread may call at any time: a plain thread, a worker of the
// host's thread pool, an event-loop thread, many at once.
//
// Failures are error values with a chain of texts:
//   - no connection:           "when initializing session" over the bus error;
//   - a failed call (no owner of the name, an error reply, a reply of another
//     type, a timeout):         the call's transport context over the bus error
//                              (none for SavePolicy and SaveConvertPolicy);
//   - a nonzero status reply:  the call's reply context over the SceneError
//                              DBusReplyFailure with the text of reply_code_text.
// A bus error is not a SceneError, so it maps to the C code 1; a reply failure
// maps to -100.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <pexar/bus/payloads.hpp>
#include <pexar/error/error.hpp>
#include <pexar/policygen/builder.hpp>
#include <pexar/scene/caller_policy.hpp>
#include <pexar/scene/model.hpp>

namespace pexar::client {

using bus::AddonAction;
using bus::FileEntry;

// How long a call waits for the bus and for its reply: the bus's customary
// 25 s, and 120 s for the methods that compile policy (SavePolicy,
// SaveConvertPolicy, CompileInitPolicy). A call that runs out of time fails as
// a bus failure.
inline constexpr std::chrono::microseconds kCallTimeout = std::chrono::seconds(25);
inline constexpr std::chrono::microseconds kCompileTimeout = std::chrono::seconds(120);

// ---- status replies ----

// The text of a nonzero status reply: 1 "io error", 2 "sync command error",
// 4 "invalid parameter", 5 "invalid dyn var data", 6 "invalid section changes
// data"; any other value (3, the refusal, included) "unknown err code <value>".
std::string reply_code_text(std::int32_t code);

// 0 is success; any other value a DBusReplyFailure under `reply_context`.
Result<void> map_status_reply(std::int32_t code, std::string_view reply_context);

// ---- scene and caller-policy files ----

// The generator step of the policy saves: a scene becomes its policy text
// builder (declarations, rules, changed dynamic variables and sections).
using PolicyGenerator = std::function<Result<policygen::PolicyTextBuilder>(const scene::Policy&)>;

// The bytes of a LoadJson reply: the file, or LoadJsonFailed under "when
// loading policy"; a malformed reply fails under "failed to deserialize dbus reply".
Result<bus::Bytes> decode_load_json_reply(std::string_view file_path, bus::ByteView reply);

// LoadJson: the file's bytes.
Result<bus::Bytes> call_load_json(std::string_view file_path);
// LoadJson read as a scene / as the caller policy ("when deserializing loaded
// json bytes to policy") / as a JSON object ("... to map").
Result<scene::Policy> call_load_policy(std::string_view file_path);
Result<scene::PolicyPath> call_load_caller_policy(std::string_view file_path);
Result<nlohmann::json> call_load_json_value(std::string_view file_path);

// SaveJson of a scene ("when saving json") / of the caller policy ("when
// saveing caller policy").
Result<void> call_save_json(std::string_view file_path, const scene::Policy& policy);
Result<void> call_save_caller_policy(std::string_view file_path, const scene::PolicyPath& policy);

// SaveJson of the scene, then, on the same connection, SavePolicy of the text
// that `generate` makes of it with the encoded lists of changed dynamic
// variables and sections ("when saving policy").
Result<void> call_save_policy(std::string_view scene_path, std::string_view policy_path,
                              const scene::Policy& policy, const PolicyGenerator& generate);
// SaveConvertPolicy of the generated text alone ("when saving all policy").
Result<void> call_save_convert_policy(std::string_view policy_path, const scene::Policy& policy,
                                      bool sync, const PolicyGenerator& generate);

// ---- add-on records and the execution-control strategy ----

Result<void> call_save_addon(std::string_view file_path, AddonAction action, bus::ByteView data);
Result<void> call_update_exectl_strategy_state(std::string_view file_path, std::string_view data);

// ---- execution whitelist and attributes ----
// Status calls map the reply; number calls hand back the daemon's integer,
// whatever it is.

Result<void> call_exectl_xattr_set(std::string_view file_path);
Result<std::int32_t> call_exectl_xattr_multi_set(const std::vector<std::string>& file_paths);
Result<void> call_exectl_xattr_set_for_dir(std::string_view dir_path);
Result<void> call_exectl_xattr_clear(std::string_view file_path);
Result<std::int32_t> call_exectl_xattr_multi_clear(const std::vector<std::string>& file_paths);
Result<void> call_exectl_xattr_clear_for_dir(std::string_view dir_path);
Result<void> call_exectl_wlist_add(std::string_view file_path);
Result<std::int32_t> call_exectl_wlist_multi_add(const std::vector<std::string>& file_paths);
Result<std::int32_t> call_exectl_wlist_add_by_dir(std::string_view dir_path);
Result<void> call_exectl_wlist_update(std::string_view file_path);
Result<std::int32_t> call_exectl_wlist_multi_update(const std::vector<std::string>& file_paths);
Result<std::int32_t> call_exectl_wlist_update_by_dir(std::string_view dir_path);
Result<void> call_exectl_wlist_delete(std::string_view file_path);
Result<std::int32_t> call_exectl_wlist_multi_delete(const std::vector<std::string>& file_paths);
Result<std::int32_t> call_exectl_wlist_delete_by_dir(std::string_view dir_path);
Result<void> call_exectl_wlist_change_status(std::string_view file_path, std::int32_t status);
Result<void> call_exectl_wlist_multi_change_status(const std::vector<std::string>& file_paths,
                                                   std::int32_t status);
// Never empty: an empty reply is a DBusReplyFailure.
Result<std::vector<FileEntry>> call_exectl_wlist_load_all();
Result<std::vector<FileEntry>> call_exectl_wlist_load(std::string_view key);
Result<FileEntry> call_exectl_wlist_load_by_path(std::string_view fpath);
Result<std::string> call_exectl_wlist_get_hash_by_path(std::string_view fpath);
Result<std::string> call_exectl_xattr_get(std::string_view fpath);

// ---- framework status, initial policy, permission, audit, sm and boxes ----

Result<void> call_zorv_set_status_permanent(std::int32_t status);
Result<void> call_zorv_set_status_temporary(std::int32_t status);
Result<std::int32_t> call_zorv_get_status();
Result<void> call_compile_init_policy();
Result<std::int32_t> call_tdv_get_permission_bypid(std::uint32_t pid, std::uint32_t module);
Result<void> call_pexar_log_v2_for_scene(std::int32_t level, std::string_view op, std::string_view obj,
                                         std::string_view msg);
Result<bool> call_is_sm_enabled(bool need_update);
Result<bool> call_get_box_recorded_status();
Result<void> call_set_box_recorded_status(bool enable);

}  // namespace pexar::client
