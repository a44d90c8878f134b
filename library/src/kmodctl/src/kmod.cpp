/*
 * Adds the name that a module file declares to the protection list in the caller's scene file,
 * removes it from that list, or hands it to the C caller as a malloc'ed string. Both changing
 * exports go through update_by_path inside change_export. The getter takes the same steps inside
 * guarded, but every failure there gives NULL instead of a code.
 */
#include "pexar/kmodctl/kmod.hpp"

#include <cstdlib>
#include <cstring>
#include <string>

#include <pexar/lib/args.hpp>
#include <pexar/lib/caller.hpp>
#include <pexar/lib/lists.hpp>
#include <pexar/lib/outcome.hpp>
#include <pexar/lib/shapes.hpp>

#include "pexar/kmodctl/module_file.hpp"

namespace pexar::kmodctl {

using namespace pexar::lib;

namespace {

// The order is null path, then text, then extension, then scene file, then file read, so a path
// with the wrong extension or a caller with no scene file never gets its file opened.
int update_by_path(Services& s, const char* path, Edit edit) noexcept {
  const bool remove = edit == Edit::Remove;
  const LogOperation operation = remove ? LogOperation::Remove : LogOperation::Add;
  return change_export(s, LogObject::Kmodctl, operation, [&]() -> ChangeOutcome {
    if (path == nullptr) return early(kCodeInvalidArgument);
    auto text = c_str_to_string(path);
    if (!text) return early(to_code(s, text));
    if (!has_module_extension(*text)) {
      s.write_syslog(kLevelError, std::string("Invalid kernel module file extension for ") +
                                      (remove ? "remove: " : "add: ") + *text);
      return early(kCodeInvalidArgument);
    }
    auto scene_file = scene_file_for_caller(s, ModuleType::Kmodctl, true);
    if (!scene_file) return early(result_to_code(s, scene_file));
    auto name = read_kmod_name(*text);
    // An unreadable module is logged, written as a failure audit record with " failed" after the
    // fault text, and ends with the General scene error code.
    if (!name) {
      const std::string fault = name.error().text();
      s.write_syslog(kLevelError, fault);
      (void)s.pexar_log_v2_for_scene(kAuditFailure, log_operation_name(operation),
                                     log_object_name(LogObject::Kmodctl), fault + " failed");
      return early(scene_error_code(SceneErrorKind::General));
    }
    // The remove flag picks between taking the name out and adding it, both in kProtectList.
    return update_str_list(s, *scene_file, kProtectList, *name, ValueKind::Kmod, remove);
  });
}

}  // namespace

int add_by_path(Services& s, const char* path) noexcept { return update_by_path(s, path, Edit::Add); }
int remove_by_path(Services& s, const char* path) noexcept { return update_by_path(s, path, Edit::Remove); }

// NULL comes back for a refused host, a null or unconvertible path, a wrong extension, a scene
// file that cannot be chosen, an unreadable module or a failed allocation. The caller releases the
// result with free.
char* module_name_from_ko_path(Services& s, const char* path) noexcept {
  return guarded(s, static_cast<char*>(nullptr), [&]() -> char* {
    if (host_refused(s) || path == nullptr) return nullptr;
    auto text = c_str_to_string(path);
    if (!text) return nullptr;
    if (!has_module_extension(*text)) {
      s.write_syslog(kLevelError, "Invalid kernel module file extension: " + *text);
      return nullptr;
    }
    auto scene_file = scene_file_for_caller(s, ModuleType::Kmodctl, true);
    if (!scene_file) {
      (void)result_to_code(s, scene_file);
      return nullptr;
    }
    auto name = read_kmod_name(*text);
    if (!name) {
      s.write_syslog(kLevelError, "error when getting module name: " + name.error().debug_form());
      return nullptr;
    }
    auto* copy = static_cast<char*>(std::malloc(name->size() + 1));
    if (copy == nullptr) {
      s.write_syslog(kLevelError, "error alloc");
      return nullptr;
    }
    // Copying size + 1 bytes includes the terminating NUL of c_str.
    std::memcpy(copy, name->c_str(), name->size() + 1);
    return copy;
  });
}

}  // namespace pexar::kmodctl
