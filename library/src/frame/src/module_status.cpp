/*
 * Exports the C entry points that read or set a module's status, read or set the framework status,
 * and edit the sm authorized-caller list, each run through int_export. Both setters share
 * status_edit, which converts the module type, resolves the caller's scene file for writing, loads
 * the policy and sets the module's enabled and interactive fields. set_module_status then saves
 * the policy, while set_multi_module_status saves the JSON and then the full converted policy. The
 * readers resolve the scene file for reading and report the module as 0, 1 or 2. Caller-list edits
 * are allowed only when the running program is the sm authorize tool.
 */
#include "pexar/lib/module_status.hpp"

#include <algorithm>

#include "pexar/lib/args.hpp"
#include "pexar/lib/caller.hpp"
#include "pexar/lib/lists.hpp"
#include "pexar/lib/outcome.hpp"
#include "pexar/lib/shapes.hpp"

#include <pexar/scene/scene_json.hpp>

namespace pexar::lib {

namespace {

using scene::Interactive;

constexpr int kStatusAuthorize = 2;
// Valid statuses run from 0 to this value; the cast to unsigned in scene_with_status makes any
// negative status larger than this too.
constexpr unsigned kHighestStatus = 3;

// The caller's scene with the module of `type` set to `status`, and that module.
struct EditedScene {
  // Kept so the save goes back to the same file that was loaded.
  std::string scene_file;
  scene::Policy scene;
  scene::Module* module = nullptr;
};

// Status 0 disables the module with Interactive::Disabled, 1 enables it with Disabled, 2 with
// Authorize and 3 with Notice. Both checks run before loading, so a rejected status never reads
// the file.
Result<EditedScene> scene_with_status(Services& s, const std::string& scene_file, ModuleType type, int status) {
  if (static_cast<unsigned>(status) > kHighestStatus) return Error::message("status invalid");
  if (status == kStatusAuthorize && type != ModuleType::Exectl && type != ModuleType::Netctl &&
      type != ModuleType::Devctl) {
    return SceneError::general("only exectl devctl netctl can set alarm status");
  }
  auto loaded = s.load_policy(scene_file);
  if (!loaded) return std::move(loaded).error();
  EditedScene out{scene_file, std::move(*loaded), nullptr};
  bool missing_nested = false;
  out.module = find_module_path(out.scene, module_keys(type), &missing_nested);
  // The two messages differ only by a trailing space, which separates a missing root from a
  // missing nested module.
  if (out.module == nullptr) return Error::message(missing_nested ? "error when get module" : "error when get module ");
  out.module->enabled = status != 0;
  out.module->interactive = status == kStatusAuthorize ? Interactive::Authorize
                            : status == 3              ? Interactive::Notice
                                                       : Interactive::Disabled;
  return out;
}

// The steps both setters share, in their order: the module type (-1), the scene
// file the caller may change, the status arguments, the load and the edit. A
// failure is the C code to return.
Expected<EditedScene, int> status_edit(Services& s, int module_type, int status) {
  auto type = module_type_from_c(module_type);
  if (!type) return unexpected(kCodeInvalidArgument);
  auto scene_file = scene_file_for_caller(s, *type, true);
  if (!scene_file) return unexpected(result_to_code(s, scene_file));
  auto edited = scene_with_status(s, *scene_file, *type, status);
  if (!edited) return unexpected(to_code(s, edited));
  return std::move(*edited);
}

// Any load or lookup failure gives kCodeInvalidArgument rather than the error's own code, while a
// scene-file failure keeps its own code.
int module_status_of_caller(Services& s, int module_type) {
  auto type = module_type_from_c(module_type);
  if (!type) return kCodeInvalidArgument;
  auto scene_file = scene_file_for_caller(s, *type, false);
  if (!scene_file) return result_to_code(s, scene_file);
  auto status = load_module_status(s, *scene_file, static_cast<std::uint32_t>(*type));
  if (!status) return kCodeInvalidArgument;
  return *status;
}

// A path argument of the sm-caller functions: -1 for NULL, the conversion's code
// for invalid UTF-8.
Expected<std::string, int> path_argument(Services& s, const char* path) {
  if (path == nullptr) return unexpected(kCodeInvalidArgument);
  auto text = c_str_to_string(path);
  if (!text) return unexpected(to_code(s, text));
  return std::move(*text);
}

}  // namespace

// Only this setter sets enable_dyn_changed. The scene goes to keep_list_storage after the save
// whatever the save's outcome.
int set_module_status(Services& s, int module_type, int status) noexcept {
  return int_export(s, [&]() -> int {
    auto edit = status_edit(s, module_type, status);
    if (!edit) return edit.error();
    edit->module->enable_dyn_changed = true;
    auto saved = with_context(save_scene_policy(s, edit->scene_file, edit->scene), "when updating module status");
    scene::keep_list_storage(std::move(edit->scene));
    return error_to_code(s, saved);
  });
}

// The JSON is saved first, and a failure there stops before the converted policy is saved. sync
// counts only when it is exactly 1.
int set_multi_module_status(Services& s, int module_type, int status, int sync) noexcept {
  return int_export(s, [&]() -> int {
    auto edit = status_edit(s, module_type, status);
    if (!edit) return edit.error();
    auto saved = with_context(save_scene_json(s, edit->scene_file, edit->scene), "save data to json error");
    if (!saved) return error_to_code(s, saved);
    saved = save_all_policy(s, edit->scene_file, edit->scene, sync == 1);
    scene::keep_list_storage(std::move(edit->scene));
    return error_to_code(s, saved);
  });
}

// Reports 0 when the framework status cannot be read or is 0, logging only in the second case;
// otherwise it reads the module's status from its scene.
int get_module_status(Services& s, int module_type) noexcept {
  return int_export(
      s,
      [&]() -> int {
        auto framework = s.zorv_get_status();
        if (!framework) return 0;
        if (*framework == 0) {
          s.write_syslog(kLevelInfo, "zorv is disable or not support zorv");
          return 0;
        }
        return module_status_of_caller(s, module_type);
      },
      kCodeInvalidArgument);
}

// The same module read, without consulting the framework status first.
int get_module_status_from_json(Services& s, int module_type) noexcept {
  return int_export(s, [&]() -> int { return module_status_of_caller(s, module_type); }, kCodeInvalidArgument);
}

// A failure to read the sm state is logged as a warning and reported as 0, the same as disabled.
int get_sm_status(Services& s) noexcept {
  return int_export(
      s,
      [&]() -> int {
        auto on = s.is_sm_enabled(false);
        if (!on) {
          s.write_syslog(kLevelWarning, "failed to get sm status: " + on.error().message());
          return 0;
        }
        return *on ? 1 : 0;
      },
      0);
}

// Checks run in order: an authorized caller (a failed check counts as denied), then status 0, 2 or
// 4, then effective_time 1 (permanent) or 2 (temporary).
int set_framework_status(Services& s, int status, int effective_time) noexcept {
  return int_export(s, [&]() -> int {
    auto authorized = is_authorized_caller(s);
    if (!authorized || !*authorized) {
      s.write_syslog(kLevelError, "permission denied");
      return kCodePermissionDenied;
    }
    if (status != 0 && status != 2 && status != 4) {
      s.write_stderr("invalid status parameter\n");
      return kCodeInvalidArgument;
    }
    if (effective_time == 1) return error_to_code(s, s.zorv_set_status_permanent(status));
    if (effective_time == 2) return error_to_code(s, s.zorv_set_status_temporary(status));
    s.write_stderr("invalid effective time  parameter\n");
    return kCodeInvalidArgument;
  });
}

// Any status other than 2 or 4, and any read failure, is reported as 0.
int get_framework_status(Services& s) noexcept {
  return int_export(
      s,
      [&]() -> int {
        auto status = s.zorv_get_status();
        if (!status) return 0;
        return *status == 2 || *status == 4 ? *status : 0;
      },
      0);
}

int compile_init_policy(Services& s) noexcept {
  return int_export(s, [&]() -> int { return error_to_code(s, s.compile_init_policy()); });
}

int sm_add_authorized_caller(Services& s, const char* path) noexcept {
  return int_export(s, [&]() -> int {
    auto text = path_argument(s, path);
    if (!text) return text.error();
    return update_sm_authorized_callers(s, false, *text);
  });
}

int sm_remove_authorized_caller(Services& s, const char* path) noexcept {
  return int_export(s, [&]() -> int {
    auto text = path_argument(s, path);
    if (!text) return text.error();
    // The tool can never remove itself.
    if (*text == kSmAuthorizeTool) return kCodePermissionDenied;
    return update_sm_authorized_callers(s, true, *text);
  });
}

// A path that is already listed on add, or absent on remove, returns 0 without saving. A remove
// erases only the first match.
int update_sm_authorized_callers(Services& s, bool remove, const std::string& path) {
  auto program = s.own_authenticated_program();
  if (!program) {
    Error e = std::move(program).error().context("error when get caller");
    s.write_syslog(kLevelError, "failed to check if is sm caller: " + e.message());
    return scene_error_code(SceneErrorKind::General);
  }
  if (*program != kSmAuthorizeTool) return kCodePermissionDenied;

  // Both the load and the save use the fixed caller policy file, whose entry named kSmEntryName
  // holds the program list.
  const std::string file(kCallerPolicyFile);
  auto callers = s.load_caller_policy(file);
  if (!callers) {
    s.write_syslog(kLevelError, "failed to load caller policy data for sm: " + callers.error().message());
    return error_to_code(s, SceneError::general("failed to load caller policy"));
  }
  scene::PolicyPathItem* entry = callers->find(kSmEntryName);
  if (entry == nullptr) {
    return error_to_code(s, Error::message("scene " + std::string(kSmEntryName) + " not found in caller policy"));
  }
  auto& programs = entry->programs;
  auto it = std::find(programs.begin(), programs.end(), path);
  if (remove) {
    if (it == programs.end()) return 0;
    programs.erase(it);
    return error_to_code(s, with_context(s.save_caller_policy(file, *callers),
                                         "failed to save caller policy when removing caller"));
  }
  if (it != programs.end()) return 0;
  programs.push_back(path);
  return error_to_code(
      s, with_context(s.save_caller_policy(file, *callers), "failed to save caller policy when adding caller"));
}

}  // namespace pexar::lib
