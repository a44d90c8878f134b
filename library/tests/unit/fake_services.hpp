// A stand-in for the world the frame talks to: scene files held in memory, a
// scripted daemon, and one ordered record of everything the frame did (daemon
// calls, audit records, syslog and stderr lines), so tests can check what was
// sent, what was not, and in which order.
#pragma once

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <pexar/lib/services.hpp>

namespace pexar::lib::testing {

class FakeServices final : public Services {
 public:
  // ---- state ----
  std::map<std::string, scene::Policy> scenes;
  std::optional<scene::PolicyPath> callers = scene::PolicyPath{};
  Result<bool> sm_enabled = false;
  Result<std::int32_t> framework_status = 2;
  Result<std::int32_t> permission = 1;
  Result<std::string> program = std::string("/usr/bin/some-client");
  uid_t euid = 0;
  gid_t egid = 0;
  std::vector<std::string> env_names{"PATH", "HOME"};
  // Methods that fail with this error ("save_policy", "save_json", "audit", ...).
  std::map<std::string, Error> failures;
  // Methods that throw.
  std::map<std::string, bool> throws;

  // ---- what happened, in order ----
  std::vector<std::string> events;
  struct Audit {
    int level;
    std::string op, obj, msg;
  };
  std::vector<Audit> audits;
  std::vector<std::string> syslog(int level = -1) const {
    std::vector<std::string> out;
    for (const auto& [l, m] : lines_)
      if (level < 0 || l == level) out.push_back(m);
    return out;
  }
  bool logged(const std::string& line) const {
    for (const auto& [l, m] : lines_)
      if (m == line) return true;
    return false;
  }
  std::vector<std::string> daemon_calls() const {
    std::vector<std::string> out;
    for (const auto& e : events)
      if (e.rfind("syslog ", 0) != 0 && e.rfind("stderr ", 0) != 0) out.push_back(e);
    return out;
  }
  bool called(const std::string& prefix) const {
    for (const auto& e : events)
      if (e.rfind(prefix, 0) == 0) return true;
    return false;
  }

  // ---- Services ----
  Result<scene::Policy> load_policy(const std::string& scene_file) override {
    if (auto e = enter("load_policy " + scene_file, "load_policy")) return *e;
    auto it = scenes.find(scene_file);
    if (it == scenes.end())
      return Error(SceneError::load_json_failed(scene_file, "No such file or directory (os error 2)"))
          .context("when loading policy");
    return it->second;
  }
  Result<scene::PolicyPath> load_caller_policy(const std::string& path) override {
    if (auto e = enter("load_caller_policy " + path, "load_caller_policy")) return *e;
    if (!callers)
      return Error(SceneError::load_json_failed(path, "No such file or directory (os error 2)"))
          .context("when loading policy");
    return *callers;
  }
  Result<void> save_policy(const std::string& scene_file, const std::string& compiled_path,
                           const scene::Policy& scene) override {
    if (auto e = enter("save_policy " + scene_file + " " + compiled_path, "save_policy")) return *e;
    last_saved = scene;
    scenes[scene_file] = clean(scene);
    return {};
  }
  Result<void> save_json(const std::string& scene_file, const scene::Policy& scene) override {
    if (auto e = enter("save_json " + scene_file, "save_json")) return *e;
    last_saved = scene;
    scenes[scene_file] = clean(scene);
    return {};
  }
  Result<void> save_convert_policy(const std::string& compiled_path, const scene::Policy& scene,
                                   bool sync) override {
    if (auto e = enter("save_convert_policy " + compiled_path + (sync ? " sync" : " nosync"),
                       "save_convert_policy"))
      return *e;
    last_saved = scene;
    return {};
  }
  Result<void> save_caller_policy(const std::string& path, const scene::PolicyPath& policy) override {
    if (auto e = enter("save_caller_policy " + path, "save_caller_policy")) return *e;
    callers = policy;
    return {};
  }
  Result<bool> is_sm_enabled(bool need_update) override {
    if (auto e = enter(std::string("is_sm_enabled ") + (need_update ? "true" : "false"), "is_sm_enabled"))
      return *e;
    return sm_enabled;
  }
  Result<std::int32_t> zorv_get_status() override {
    if (auto e = enter("zorv_get_status", "zorv_get_status")) return *e;
    return framework_status;
  }
  Result<void> zorv_set_status_permanent(std::int32_t status) override {
    if (auto e = enter("zorv_set_status_permanent " + std::to_string(status), "zorv_set_status")) return *e;
    return {};
  }
  Result<void> zorv_set_status_temporary(std::int32_t status) override {
    if (auto e = enter("zorv_set_status_temporary " + std::to_string(status), "zorv_set_status")) return *e;
    return {};
  }
  Result<void> compile_init_policy() override {
    if (auto e = enter("compile_init_policy", "compile_init_policy")) return *e;
    return {};
  }
  Result<std::int32_t> tdv_get_permission_bypid(std::uint32_t pid, std::uint32_t type) override {
    if (auto e = enter("tdv " + std::to_string(pid) + " " + std::to_string(type), "tdv")) return *e;
    return permission;
  }
  Result<void> update_exectl_strategy_state(const std::string& file_path, const std::string& data) override {
    if (auto e = enter("update_exectl_strategy_state " + file_path + " '" + data + "'", "update_exectl_strategy_state"))
      return *e;
    return {};
  }
  Result<void> pexar_log_v2_for_scene(std::int32_t level, std::string_view op, std::string_view obj,
                                      std::string_view msg) override {
    const std::string text = "audit " + std::to_string(level) + " " + std::string(op) + " | " +
                             std::string(obj) + " | " + std::string(msg);
    audits.push_back({level, std::string(op), std::string(obj), std::string(msg)});
    if (auto e = enter(text, "audit")) return *e;
    return {};
  }
  // ---- the execution whitelist and attributes ----
  // Each call is recorded as "<method> <arguments>" (a list as [a,b], a status
  // after it). A method answers replies[<method>] (0 when unset): the status
  // methods fail for a nonzero one as the client does, the number methods hand
  // it back; the loads answer `entries`, the text queries `texts[<method>]`
  // (empty: the client's empty-reply failures).
  std::map<std::string, std::int32_t> replies;
  std::vector<bus::FileEntry> entries;
  std::map<std::string, std::string> texts;
  Result<void> exectl_xattr_set(std::string_view path) override { return status_call("exectl_xattr_set", {std::string(path)}); }
  Result<std::int32_t> exectl_xattr_multi_set(const std::vector<std::string>& paths) override { return number_call("exectl_xattr_multi_set", {list_text(paths)}); }
  Result<void> exectl_xattr_set_for_dir(std::string_view dir) override { return status_call("exectl_xattr_set_for_dir", {std::string(dir)}); }
  Result<void> exectl_xattr_clear(std::string_view path) override { return status_call("exectl_xattr_clear", {std::string(path)}); }
  Result<std::int32_t> exectl_xattr_multi_clear(const std::vector<std::string>& paths) override { return number_call("exectl_xattr_multi_clear", {list_text(paths)}); }
  Result<void> exectl_xattr_clear_for_dir(std::string_view dir) override { return status_call("exectl_xattr_clear_for_dir", {std::string(dir)}); }
  Result<void> exectl_wlist_add(std::string_view path) override { return status_call("exectl_wlist_add", {std::string(path)}); }
  Result<std::int32_t> exectl_wlist_multi_add(const std::vector<std::string>& paths) override { return number_call("exectl_wlist_multi_add", {list_text(paths)}); }
  Result<std::int32_t> exectl_wlist_add_by_dir(std::string_view dir) override { return number_call("exectl_wlist_add_by_dir", {std::string(dir)}); }
  Result<void> exectl_wlist_update(std::string_view path) override { return status_call("exectl_wlist_update", {std::string(path)}); }
  Result<std::int32_t> exectl_wlist_multi_update(const std::vector<std::string>& paths) override { return number_call("exectl_wlist_multi_update", {list_text(paths)}); }
  Result<std::int32_t> exectl_wlist_update_by_dir(std::string_view dir) override { return number_call("exectl_wlist_update_by_dir", {std::string(dir)}); }
  Result<void> exectl_wlist_delete(std::string_view path) override { return status_call("exectl_wlist_delete", {std::string(path)}); }
  Result<std::int32_t> exectl_wlist_multi_delete(const std::vector<std::string>& paths) override { return number_call("exectl_wlist_multi_delete", {list_text(paths)}); }
  Result<std::int32_t> exectl_wlist_delete_by_dir(std::string_view dir) override { return number_call("exectl_wlist_delete_by_dir", {std::string(dir)}); }
  Result<void> exectl_wlist_change_status(std::string_view path, std::int32_t status) override { return status_call("exectl_wlist_change_status", {std::string(path), std::to_string(status)}); }
  Result<void> exectl_wlist_multi_change_status(const std::vector<std::string>& paths, std::int32_t status) override { return status_call("exectl_wlist_multi_change_status", {list_text(paths), std::to_string(status)}); }
  Result<std::vector<bus::FileEntry>> exectl_wlist_load_all() override { return entries_call("exectl_wlist_load_all", {}); }
  Result<std::vector<bus::FileEntry>> exectl_wlist_load(std::string_view key) override { return entries_call("exectl_wlist_load", {std::string(key)}); }
  Result<bus::FileEntry> exectl_wlist_load_by_path(std::string_view path) override { return entry_call("exectl_wlist_load_by_path", {std::string(path)}); }
  Result<std::string> exectl_wlist_get_hash_by_path(std::string_view path) override { return text_call("exectl_wlist_get_hash_by_path", {std::string(path)}); }
  Result<std::string> exectl_xattr_get(std::string_view path) override { return text_call("exectl_xattr_get", {std::string(path)}); }
  void write_syslog(int level, std::string_view message) override {
    lines_.emplace_back(level, std::string(message));
    events.push_back("syslog " + std::to_string(level) + " " + std::string(message));
  }
  void write_stderr(std::string_view text) override { events.push_back("stderr " + std::string(text)); }
  std::uint32_t own_pid() override { return 4242; }
  Result<std::string> own_program() override { return program; }
  uid_t effective_uid() override { return euid; }
  gid_t effective_gid() override { return egid; }
  std::vector<std::string> environment_names() override {
    events.push_back("environment");
    return env_names;
  }

  std::optional<scene::Policy> last_saved;

 private:
  static std::string list_text(const std::vector<std::string>& list) {
    std::string out = "[";
    for (std::size_t i = 0; i < list.size(); ++i) out += (i ? "," : "") + list[i];
    return out + "]";
  }
  // The execution-control calls: the event "<method> <arguments>", then the reply.
  std::optional<Error> exectl_enter(const std::string& method, const std::vector<std::string>& args) {
    std::string event = method;
    for (const auto& a : args) event += " " + a;
    return enter(std::move(event), method);
  }
  static Error empty_reply(const char* text) {
    return Error(SceneError::dbus_reply_failure(text)).context("failed to load exectl data");
  }
  Result<void> status_call(const std::string& method, const std::vector<std::string>& args) {
    if (auto e = exectl_enter(method, args)) return *e;
    const std::int32_t code = replies[method];
    if (code == 0) return {};
    return Error(SceneError::dbus_reply_failure("reply " + std::to_string(code))).context("when " + method);
  }
  Result<std::int32_t> number_call(const std::string& method, const std::vector<std::string>& args) {
    if (auto e = exectl_enter(method, args)) return *e;
    return replies[method];
  }
  Result<std::vector<bus::FileEntry>> entries_call(const std::string& method, const std::vector<std::string>& args) {
    if (auto e = exectl_enter(method, args)) return *e;
    if (entries.empty()) return empty_reply("empty file entry data");
    return entries;
  }
  Result<bus::FileEntry> entry_call(const std::string& method, const std::vector<std::string>& args) {
    if (auto e = exectl_enter(method, args)) return *e;
    if (entries.empty()) return empty_reply("empty data");
    return entries.front();
  }
  Result<std::string> text_call(const std::string& method, const std::vector<std::string>& args) {
    if (auto e = exectl_enter(method, args)) return *e;
    if (texts[method].empty()) return empty_reply("empty text data");
    return texts[method];
  }
  std::optional<Error> enter(std::string event, const std::string& method) {
    events.push_back(std::move(event));
    if (throws.count(method)) throw std::runtime_error("thrown by " + method);
    auto it = failures.find(method);
    if (it != failures.end()) return it->second;
    return std::nullopt;
  }
  // The markers are not written to a file.
  static scene::Policy clean(scene::Policy p) {
    clear_markers(p.modules);
    return p;
  }
  static void clear_markers(scene::ModuleMap& modules) {
    for (auto& [key, m] : modules) {
      m.enable_dyn_changed = false;
      m.section_changed = false;
      clear_markers(m.modules);
    }
  }
  std::vector<std::pair<int, std::string>> lines_;
};

}  // namespace pexar::lib::testing
