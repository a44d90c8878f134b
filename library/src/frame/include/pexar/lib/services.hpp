// What the library's frame asks of the world: the daemon's methods (each one a
// blocking call over its own bus connection), the system log and the facts about
// the host process (its program, its ids, its environment).
//
// The exported C functions use `system_services()`, which reaches the real daemon
// and the real process; the frame's own tests hand in a stand-in so that every
// path can be driven without a bus. The object holds no state between calls.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <pexar/bus/payloads.hpp>
#include <pexar/error/error.hpp>
#include <pexar/scene/caller_policy.hpp>
#include <pexar/scene/model.hpp>

namespace pexar::lib {

class Services {
 public:
  virtual ~Services() = default;

  // ---- the daemon, one blocking call per method ----
  // LoadJson of a scene file, read as a scene.
  virtual Result<scene::Policy> load_policy(const std::string& scene_file) = 0;
  // LoadJson of the caller policy file, read as a caller policy.
  virtual Result<scene::PolicyPath> load_caller_policy(const std::string& path) = 0;
  // SaveJson of the scene, then SavePolicy of its regenerated policy text.
  virtual Result<void> save_policy(const std::string& scene_file, const std::string& compiled_path,
                                   const scene::Policy& scene) = 0;
  // SaveJson of the scene only.
  virtual Result<void> save_json(const std::string& scene_file, const scene::Policy& scene) = 0;
  // SaveConvertPolicy of the regenerated policy text.
  virtual Result<void> save_convert_policy(const std::string& compiled_path,
                                           const scene::Policy& scene, bool sync) = 0;
  // SaveJson of the caller policy file.
  virtual Result<void> save_caller_policy(const std::string& path,
                                          const scene::PolicyPath& policy) = 0;
  virtual Result<bool> is_sm_enabled(bool need_update) = 0;
  virtual Result<std::int32_t> zorv_get_status() = 0;
  virtual Result<void> zorv_set_status_permanent(std::int32_t status) = 0;
  virtual Result<void> zorv_set_status_temporary(std::int32_t status) = 0;
  virtual Result<void> compile_init_policy() = 0;
  // The daemon's permission answer (1 permitted), unchanged.
  virtual Result<std::int32_t> tdv_get_permission_bypid(std::uint32_t pid,
                                                        std::uint32_t permission_type) = 0;
  // UpdateExectlStrategyState: the daemon writes `data` into the state file `file_path`.
  virtual Result<void> update_exectl_strategy_state(const std::string& file_path, const std::string& data) = 0;
  // ---- the execution whitelist and attributes, one call per method ----
  virtual Result<void> exectl_xattr_set(std::string_view path) = 0;
  virtual Result<std::int32_t> exectl_xattr_multi_set(const std::vector<std::string>& paths) = 0;
  virtual Result<void> exectl_xattr_set_for_dir(std::string_view dir) = 0;
  virtual Result<void> exectl_xattr_clear(std::string_view path) = 0;
  virtual Result<std::int32_t> exectl_xattr_multi_clear(const std::vector<std::string>& paths) = 0;
  virtual Result<void> exectl_xattr_clear_for_dir(std::string_view dir) = 0;
  virtual Result<void> exectl_wlist_add(std::string_view path) = 0;
  virtual Result<std::int32_t> exectl_wlist_multi_add(const std::vector<std::string>& paths) = 0;
  virtual Result<std::int32_t> exectl_wlist_add_by_dir(std::string_view dir) = 0;
  virtual Result<void> exectl_wlist_update(std::string_view path) = 0;
  virtual Result<std::int32_t> exectl_wlist_multi_update(const std::vector<std::string>& paths) = 0;
  virtual Result<std::int32_t> exectl_wlist_update_by_dir(std::string_view dir) = 0;
  virtual Result<void> exectl_wlist_delete(std::string_view path) = 0;
  virtual Result<std::int32_t> exectl_wlist_multi_delete(const std::vector<std::string>& paths) = 0;
  virtual Result<std::int32_t> exectl_wlist_delete_by_dir(std::string_view dir) = 0;
  virtual Result<void> exectl_wlist_change_status(std::string_view path, std::int32_t status) = 0;
  virtual Result<void> exectl_wlist_multi_change_status(const std::vector<std::string>& paths, std::int32_t status) = 0;
  virtual Result<std::vector<bus::FileEntry>> exectl_wlist_load_all() = 0;
  virtual Result<std::vector<bus::FileEntry>> exectl_wlist_load(std::string_view key) = 0;
  virtual Result<bus::FileEntry> exectl_wlist_load_by_path(std::string_view path) = 0;
  virtual Result<std::string> exectl_wlist_get_hash_by_path(std::string_view path) = 0;
  virtual Result<std::string> exectl_xattr_get(std::string_view path) = 0;
  // One audit record (PexarLogV2ForScene).
  virtual Result<void> pexar_log_v2_for_scene(std::int32_t level, std::string_view op,
                                              std::string_view obj, std::string_view msg) = 0;

  // ---- the system log ----
  virtual void write_syslog(int level, std::string_view message) = 0;
  // One line on the process's standard error (the argument errors of the status setter).
  virtual void write_stderr(std::string_view text) = 0;

  // ---- the host process ----
  virtual std::uint32_t own_pid() = 0;
  // The host's program path as process identity rules make it (framework attribute,
  // executable link, script of an interpreter).
  virtual Result<std::string> own_program() = 0;
  virtual uid_t effective_uid() = 0;
  virtual gid_t effective_gid() = 0;
  // Names of the variables of the live environment (not its /proc copy).
  virtual std::vector<std::string> environment_names() = 0;
};

// The services of the product: the daemon over the system bus, syslog, this process.
Services& system_services();

}  // namespace pexar::lib
