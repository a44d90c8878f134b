// The product's services: the daemon through the library's client, the system
// log, and this process.
#include <unistd.h>

#include <cstdio>

#include <pexar/client/box_state.hpp>
#include <pexar/client/client.hpp>
#include <pexar/log/syslog.hpp>
#include <pexar/policygen/generator.hpp>
#include <pexar/proc/identity.hpp>

#include "pexar/lib/services.hpp"

extern char** environ;

namespace pexar::lib {

namespace {

// Saves a scene's policy with `save`, which generates the text in this process
// through the generator it is handed. The box state of the security-centre
// scene is read through the daemon and recorded there only once the save has
// succeeded, so a failed save leaves the recorded state matching the policy in
// force.
template <class Save>
Result<void> save_generated(Save&& save) {
  client::BusBoxState recorded;
  policygen::DeferredBoxState box_state(recorded);
  auto generate = [&box_state](const scene::Policy& policy) {
    return policygen::gen_scene_policy(policy, box_state);
  };
  auto saved = save(client::PolicyGenerator(generate));
  if (saved) box_state.commit();
  return saved;
}

class SystemServices final : public Services {
 public:
  Result<scene::Policy> load_policy(const std::string& scene_file) override {
    return client::call_load_policy(scene_file);
  }
  Result<scene::PolicyPath> load_caller_policy(const std::string& path) override {
    return client::call_load_caller_policy(path);
  }
  Result<void> save_policy(const std::string& scene_file, const std::string& compiled_path,
                           const scene::Policy& scene) override {
    return save_generated([&](const client::PolicyGenerator& generate) {
      return client::call_save_policy(scene_file, compiled_path, scene, generate);
    });
  }
  Result<void> save_json(const std::string& scene_file, const scene::Policy& scene) override {
    return client::call_save_json(scene_file, scene);
  }
  Result<void> save_convert_policy(const std::string& compiled_path, const scene::Policy& scene,
                                   bool sync) override {
    return save_generated([&](const client::PolicyGenerator& generate) {
      return client::call_save_convert_policy(compiled_path, scene, sync, generate);
    });
  }
  Result<void> save_caller_policy(const std::string& path, const scene::PolicyPath& policy) override {
    return client::call_save_caller_policy(path, policy);
  }
  Result<bool> is_sm_enabled(bool need_update) override { return client::call_is_sm_enabled(need_update); }
  Result<std::int32_t> zorv_get_status() override { return client::call_zorv_get_status(); }
  Result<void> zorv_set_status_permanent(std::int32_t status) override {
    return client::call_zorv_set_status_permanent(status);
  }
  Result<void> zorv_set_status_temporary(std::int32_t status) override {
    return client::call_zorv_set_status_temporary(status);
  }
  Result<void> compile_init_policy() override { return client::call_compile_init_policy(); }
  Result<std::int32_t> tdv_get_permission_bypid(std::uint32_t pid, std::uint32_t permission_type) override {
    return client::call_tdv_get_permission_bypid(pid, permission_type);
  }
  Result<void> update_exectl_strategy_state(const std::string& file_path, const std::string& data) override {
    return client::call_update_exectl_strategy_state(file_path, data);
  }
  Result<void> exectl_xattr_set(std::string_view path) override { return client::call_exectl_xattr_set(path); }
  Result<std::int32_t> exectl_xattr_multi_set(const std::vector<std::string>& paths) override { return client::call_exectl_xattr_multi_set(paths); }
  Result<void> exectl_xattr_set_for_dir(std::string_view dir) override { return client::call_exectl_xattr_set_for_dir(dir); }
  Result<void> exectl_xattr_clear(std::string_view path) override { return client::call_exectl_xattr_clear(path); }
  Result<std::int32_t> exectl_xattr_multi_clear(const std::vector<std::string>& paths) override { return client::call_exectl_xattr_multi_clear(paths); }
  Result<void> exectl_xattr_clear_for_dir(std::string_view dir) override { return client::call_exectl_xattr_clear_for_dir(dir); }
  Result<void> exectl_wlist_add(std::string_view path) override { return client::call_exectl_wlist_add(path); }
  Result<std::int32_t> exectl_wlist_multi_add(const std::vector<std::string>& paths) override { return client::call_exectl_wlist_multi_add(paths); }
  Result<std::int32_t> exectl_wlist_add_by_dir(std::string_view dir) override { return client::call_exectl_wlist_add_by_dir(dir); }
  Result<void> exectl_wlist_update(std::string_view path) override { return client::call_exectl_wlist_update(path); }
  Result<std::int32_t> exectl_wlist_multi_update(const std::vector<std::string>& paths) override { return client::call_exectl_wlist_multi_update(paths); }
  Result<std::int32_t> exectl_wlist_update_by_dir(std::string_view dir) override { return client::call_exectl_wlist_update_by_dir(dir); }
  Result<void> exectl_wlist_delete(std::string_view path) override { return client::call_exectl_wlist_delete(path); }
  Result<std::int32_t> exectl_wlist_multi_delete(const std::vector<std::string>& paths) override { return client::call_exectl_wlist_multi_delete(paths); }
  Result<std::int32_t> exectl_wlist_delete_by_dir(std::string_view dir) override { return client::call_exectl_wlist_delete_by_dir(dir); }
  Result<void> exectl_wlist_change_status(std::string_view path, std::int32_t status) override { return client::call_exectl_wlist_change_status(path, status); }
  Result<void> exectl_wlist_multi_change_status(const std::vector<std::string>& paths, std::int32_t status) override { return client::call_exectl_wlist_multi_change_status(paths, status); }
  Result<std::vector<bus::FileEntry>> exectl_wlist_load_all() override { return client::call_exectl_wlist_load_all(); }
  Result<std::vector<bus::FileEntry>> exectl_wlist_load(std::string_view key) override { return client::call_exectl_wlist_load(key); }
  Result<bus::FileEntry> exectl_wlist_load_by_path(std::string_view path) override { return client::call_exectl_wlist_load_by_path(path); }
  Result<std::string> exectl_wlist_get_hash_by_path(std::string_view path) override { return client::call_exectl_wlist_get_hash_by_path(path); }
  Result<std::string> exectl_xattr_get(std::string_view path) override { return client::call_exectl_xattr_get(path); }
  Result<void> pexar_log_v2_for_scene(std::int32_t level, std::string_view op, std::string_view obj,
                                      std::string_view msg) override {
    return client::call_pexar_log_v2_for_scene(level, op, obj, msg);
  }

  void write_syslog(int level, std::string_view message) override { log::write_syslog(level, message); }
  void write_stderr(std::string_view text) override {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  }

  std::uint32_t own_pid() override { return static_cast<std::uint32_t>(::getpid()); }
  Result<std::string> own_program() override {
    return proc::exe_path_of_pid(static_cast<std::uint32_t>(::getpid()));
  }
  uid_t effective_uid() override { return ::geteuid(); }
  gid_t effective_gid() override { return ::getegid(); }
  std::vector<std::string> environment_names() override {
    std::vector<std::string> names;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      std::string_view text(*entry);
      names.emplace_back(text.substr(0, text.find('=')));
    }
    return names;
  }
};

}  // namespace

Services& system_services() {
  static SystemServices services;
  return services;
}

}  // namespace pexar::lib
