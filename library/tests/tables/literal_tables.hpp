// What each list, whitelist, kernel-module and check-point export must do, written
// out by hand: module type, scene file, variable and tag, path rule, daemon method,
// audit object and operation, batch rules. Nothing here comes from the product's
// own rows; the unit test holds the product's rows against these tables and the
// sandbox test runs every row against the real daemon.
#pragma once

#include <array>
#include <string_view>

namespace pexar::literal {

// ---- the string-list exports ----

enum class Call {
  Add,          // int f(const char *)
  Remove,       // int f(const char *)
  MultiAdd,     // int f(const char **, count)
  MultiRemove,  // int f(const char **, count)
  Get,          // char **f(int *): NULL and the count untouched for an empty list
  ValueGet,     // char **f(int *): NULL and the count 0 for an empty list
  NoAlarmAdd,   // int f(const char *): the value picks the list
  NoAlarmRemove,
  NoAlarmHas,   // int f(const char *): 1 listed, 0 not
  AdminAdd,     // int f(int index, const char *), or f(const char *) for a fixed index
  AdminRemove,
  AdminGet,     // char **f(int index, int *), or f(int *) for a fixed index
};
enum class Count { None, Int, Size };
// Which scene file: the caller's own (its entry's policy_path, else the default
// scene), its zive scene (policy_zive_path, else the default zive scene), or the
// global scene whatever the caller.
enum class File { Main, Zive, Global };
// Verbatim: stored as given. Normalised: the canonical path (a symbolic link as
// its target); a path that does not exist is refused with -1. WhenExists:
// normalised when the path exists, else compared as given, so that the entry of a
// deleted file stays removable.
enum class PathRule { Verbatim, Normalised, WhenExists };
// A batch whose entries are all NULL.
enum class Empty {
  NotABatch,
  Rejected,          // -1, nothing saved, no line
  RejectedLogged,    // -1 after the line
  PassedOnBefore,    // the line before the scene file is chosen, then saved unchanged
  PassedOnAfter,     // the line after the scene file is chosen, then saved unchanged
  PassedOnSilently,  // saved unchanged, no line
};

struct ListExport {
  std::string_view symbol;
  Call call;
  int module_type;
  File file;
  std::string_view variable;  // dotted path; for a no-alarm export the path list
  std::string_view tag;
  PathRule path;
  std::string_view audit_object;     // empty: no audit record for the edit
  std::string_view audit_operation;  // empty: no audit record
  Count count = Count::None;
  Empty empty = Empty::NotABatch;
  std::string_view empty_line = {};
  bool zero_count_rejected = false;  // a size_t count of 0 gives -1 before any conversion
  int index = -1;                    // admin lists: the fixed index, -1 for the caller's
  std::string_view audit_message = "operation success";  // of a successful call's record
};

// The no-alarm package list, for a value that does not begin with '/'.
inline constexpr std::string_view kNoAlarmPackageVariable = "netctl.netctl_not_alarm_package_list";
inline constexpr std::string_view kNoAlarmPackageTag = "package";
inline constexpr std::string_view kNoAlarmPackageAudit = "netctl pkg";

// The admin command lists of the global scene, by index.
inline constexpr std::array<std::string_view, 4> kAdminLists = {
    "admctl.only_root_cmd_list", "admctl.only_secadm_cmd_list", "admctl.only_auditadm_cmd_list",
    "admctl.deny_all_user_cmd_list"};

namespace detail {
using enum Call;
using enum File;
using enum PathRule;
inline constexpr std::string_view kNone = {};
inline constexpr std::string_view kFiles = "exectl.exectl_file_permissive_list";
inline constexpr std::string_view kPackages = "exectl.exectl_package_permissive_list";
inline constexpr std::string_view kExclude = "exectl.exectl_file_permissive_exclude_list";
inline constexpr std::string_view kFileProtect = "filectl.file_protect_list";
inline constexpr std::string_view kPackageProtect = "filectl.package_protect_list";
inline constexpr std::string_view kKmod = "kmodctl.kmod_protect_list";
inline constexpr std::string_view kNetPaths = "netctl.netctl_path_list";
inline constexpr std::string_view kNetPackages = "netctl.netctl_package_list";
inline constexpr std::string_view kZive = "pblkctl.zive_list";
inline constexpr std::string_view kMeasureFiles = "static_measurement.static_measure_files";
inline constexpr std::string_view kMeasureKmod = "static_measurement.static_measure_kmod_files";
inline constexpr std::string_view kTasks = "taskctl.task_protect_list";
inline constexpr std::string_view kCallers = "accessctl.app_list";
inline constexpr std::string_view kCallees = "accessctl.file_list";
inline constexpr std::string_view kNoAlarmPaths = "netctl.netctl_not_alarm_list";
inline constexpr std::string_view kDenyAll = "admctl.deny_all_user_cmd_list";
}  // namespace detail

// clang-format off
inline constexpr std::array<ListExport, 61> kListExports = [] {
  using namespace detail;
  using C = Count;
  using E = Empty;
  return std::array<ListExport, 61>{{
    {"pexar_scene_exectl_add_file_in_permissive",              Add,         0, Main, kFiles, "path", Normalised, "exectl path permissive", "Add"},
    {"pexar_scene_exectl_remove_file_from_permissive",         Remove,      0, Main, kFiles, "path", WhenExists, "exectl path permissive", "Remove"},
    {"pexar_scene_exectl_multi_add_file_in_permissive",        MultiAdd,    0, Main, kFiles, "path", Normalised, "exectl path permissive", "Add", C::Size, E::Rejected},
    {"pexar_scene_exectl_multi_remove_file_from_permissive",   MultiRemove, 0, Main, kFiles, "path", WhenExists, "exectl path permissive", "Remove", C::Size, E::Rejected},
    {"pexar_scene_exectl_get_policy_for_file_permissive",      Get,         0, Main, kFiles, "path", Verbatim, kNone, kNone},
    {"pexar_scene_exectl_add_package_in_permissive",           Add,         0, Main, kPackages, "package", Verbatim, "exectl pkg permissive", "Add"},
    {"pexar_scene_exectl_remove_package_from_permissive",      Remove,      0, Main, kPackages, "package", Verbatim, "exectl pkg permissive", "Remove"},
    {"pexar_scene_exectl_multi_add_package_in_permissive",     MultiAdd,    0, Main, kPackages, "package", Verbatim, "exectl pkg permissive", "Add", C::Size, E::RejectedLogged, "failed to convert package info", true},
    {"pexar_scene_exectl_multi_remove_package_from_permissive", MultiRemove, 0, Main, kPackages, "package", Verbatim, "exectl pkg permissive", "Remove", C::Size, E::RejectedLogged, "failed to convert package info", true},
    {"pexar_scene_exectl_get_policy_for_package_permissive",   Get,         0, Main, kPackages, "package", Verbatim, kNone, kNone},
    {"pexar_scene_exectl_add_exclude_file_for_permissive",     Add,         0, Main, kExclude, "func", Normalised, "exectl exclude path", "Add"},
    {"pexar_scene_exectl_remove_exclude_file_from_permissive", Remove,      0, Main, kExclude, "func", WhenExists, "exectl exclude path", "Remove"},
    {"pexar_scene_exectl_get_exclude_file_policy_from_permissive", Get,     0, Main, kExclude, "func", Verbatim, kNone, kNone},
    {"pexar_scene_filectl_add_by_path",                        Add,         2, Main, kFileProtect, "path", Normalised, "filectl path", "Add"},
    {"pexar_scene_filectl_multi_add_by_path",                  MultiAdd,    2, Main, kFileProtect, "path", Normalised, "filectl path", "Add", C::Int, E::Rejected},
    {"pexar_scene_filectl_remove_by_path",                     Remove,      2, Main, kFileProtect, "path", WhenExists, "filectl path", "Remove"},
    {"pexar_scene_filectl_multi_remove_by_path",               MultiRemove, 2, Main, kFileProtect, "path", WhenExists, "filectl path", "Remove", C::Int, E::Rejected},
    {"pexar_scene_filectl_get_policy",                         Get,         2, Main, kFileProtect, "path", Verbatim, kNone, kNone},
    {"pexar_scene_filectl_add_by_pkg",                         Add,         2, Main, kPackageProtect, "package", Verbatim, kNone, kNone},
    {"pexar_scene_filectl_remove_by_pkg",                      Remove,      2, Main, kPackageProtect, "package", Verbatim, kNone, kNone},
    {"pexar_scene_filectl_multi_add_by_pkg",                   MultiAdd,    2, Main, kPackageProtect, "package", Verbatim, "filectl pkg", "Add", C::Int, E::PassedOnBefore, "failed to convert data"},
    {"pexar_scene_filectl_multi_remove_by_pkg",                MultiRemove, 2, Main, kPackageProtect, "package", Verbatim, "filectl pkg", "Remove", C::Int, E::PassedOnAfter, "failed to convert data"},
    {"pexar_scene_filectl_get_pkg_policy",                     Get,         2, Main, kPackageProtect, "package", Verbatim, kNone, kNone},
    {"pexar_scene_kmodctl_add_by_name",                        Add,         3, Main, kKmod, "kmod", Verbatim, "kmodctl", "Add"},
    {"pexar_scene_kmodctl_remove_by_name",                     Remove,      3, Main, kKmod, "kmod", Verbatim, "kmodctl", "Remove"},
    {"pexar_scene_kmodctl_get_policy",                         Get,         3, Main, kKmod, "kmod", Verbatim, kNone, kNone},
    {"pexar_scene_netctl_add_by_path",                         Add,         1, Main, kNetPaths, "path", Verbatim, "netctl path", "Add"},
    {"pexar_scene_netctl_remove_by_path",                      Remove,      1, Main, kNetPaths, "path", Verbatim, "netctl path", "Remove"},
    {"pexar_scene_netctl_get_path_policy",                     Get,         1, Main, kNetPaths, "path", Verbatim, kNone, kNone},
    {"pexar_scene_netctl_add_by_package",                      Add,         1, Main, kNetPackages, "package", Verbatim, "netctl pkg", "Add"},
    {"pexar_scene_netctl_remove_by_package",                   Remove,      1, Main, kNetPackages, "package", Verbatim, "netctl pkg", "Remove"},
    {"pexar_scene_netctl_get_package_policy",                  Get,         1, Main, kNetPackages, "package", Verbatim, kNone, kNone},
    {"pexar_scene_pblkctl_add_by_path",                        Add,        10, Zive, kZive, "path", Verbatim, "pblkctl", "Add"},
    {"pexar_scene_pblkctl_remove_by_path",                     Remove,     10, Zive, kZive, "path", Verbatim, "pblkctl", "Remove"},
    {"pexar_scene_pblkctl_get_policy",                         Get,        10, Zive, kZive, "path", Verbatim, kNone, kNone},
    {"pexar_scene_static_measure_add_by_path",                 Add,         9, Main, kMeasureFiles, "path", Verbatim, "static_measure", "Add"},
    {"pexar_scene_static_measure_remove_by_path",              Remove,      9, Main, kMeasureFiles, "path", Verbatim, "static_measure", "Remove"},
    {"pexar_scene_static_measure_get_policy_for_path",         Get,         9, Main, kMeasureFiles, "path", Verbatim, kNone, kNone},
    {"pexar_scene_static_measure_add_by_kmod_file",            Add,         9, Main, kMeasureKmod, "path", Verbatim, "static_measure kernel module", "Add"},
    {"pexar_scene_static_measure_remove_by_kmod_file",         Remove,      9, Main, kMeasureKmod, "path", Verbatim, "static_measure kernel module", "Remove"},
    {"pexar_scene_static_measure_get_policy_for_kmod_file",    Get,         9, Main, kMeasureKmod, "path", Verbatim, kNone, kNone},
    {"pexar_scene_taskctl_add_by_path",                        Add,         5, Main, kTasks, "path", Verbatim, "taskctl", "Add"},
    {"pexar_scene_taskctl_remove_by_path",                     Remove,      5, Main, kTasks, "path", Verbatim, "taskctl", "Remove"},
    {"pexar_scene_taskctl_multi_add_by_path",                  MultiAdd,    5, Main, kTasks, "path", Verbatim, "taskctl", "Add", C::Int, E::PassedOnSilently},
    {"pexar_scene_taskctl_multi_remove_by_path",               MultiRemove, 5, Main, kTasks, "path", Verbatim, "taskctl", "Remove", C::Int, E::PassedOnSilently},
    {"pexar_scene_taskctl_get_policy",                         Get,         5, Main, kTasks, "path", Verbatim, kNone, kNone},
    {"pexar_scene_accessctl_add_caller",                       Add,        12, Main, kCallers, "path", Verbatim, "accessctl caller", "Add"},
    {"pexar_scene_accessctl_remove_caller",                    Remove,     12, Main, kCallers, "path", Verbatim, "accessctl caller", "Remove"},
    {"pexar_scene_accessctl_add_callee",                       Add,        12, Main, kCallees, "path", Verbatim, "accessctl callee", "Add"},
    {"pexar_scene_accessctl_remove_callee",                    Remove,     12, Main, kCallees, "path", Verbatim, "accessctl callee", "Remove"},
    {"pexar_scene_accessctl_get_all_caller",                   ValueGet,   12, Main, kCallers, "path", Verbatim, kNone, kNone},
    {"pexar_scene_accessctl_get_all_callee",                   ValueGet,   12, Main, kCallees, "path", Verbatim, kNone, kNone},
    {"pexar_scene_netctl_add_path_or_pkg_to_no_alarm",         NoAlarmAdd,  1, Main, kNoAlarmPaths, "path", Verbatim, "netctl path", "Add"},
    {"pexar_scene_netctl_remove_path_or_pkg_from_no_alarm",    NoAlarmRemove, 1, Main, kNoAlarmPaths, "path", Verbatim, "netctl path", "Remove"},
    {"pexar_scene_netctl_path_or_pkg_exists_in_no_alarm",      NoAlarmHas,  1, Main, kNoAlarmPaths, "path", Verbatim, kNone, kNone},
    {"pexar_scene_admctl_add_path_for_deny_all_user",          AdminAdd,    4, Global, kDenyAll, "path", Verbatim, "admctl path", "Add", C::None, E::NotABatch, kNone, false, 3},
    {"pexar_scene_admctl_remove_path_from_deny_all_user",      AdminRemove, 4, Global, kDenyAll, "path", Verbatim, kNone, kNone, C::None, E::NotABatch, kNone, false, 3},
    {"pexar_scene_admctl_get_deny_all_policy",                 AdminGet,    4, Global, kDenyAll, "path", Verbatim, "admctl policy", "Get", C::None, E::NotABatch, kNone, false, 3, "deny all policy success"},
    {"pexar_scene_admctl_add_path_for_user",                   AdminAdd,    4, Global, kNone, "path", Verbatim, "admctl path", "Add"},
    {"pexar_scene_admctl_remove_path_from_user",               AdminRemove, 4, Global, kNone, "path", Verbatim, kNone, kNone},
    {"pexar_scene_admctl_get_user_policy",                     AdminGet,    4, Global, kNone, "path", Verbatim, "admctl policy", "Get", C::None, E::NotABatch, kNone, false, -1, "user policy success"},
  }};
}();
// clang-format on

// The permission query of a caller without an entry, by module type (the other
// types are not asked), and the types that the sm state closes to changes.
inline constexpr std::array<int, 14> kPermissionNumber = {1, 7, 4, 5, -1, 6, 3, -1, -1, -1, -1, -1, -1, -1};
inline constexpr std::array<bool, 14> kSmRestricted = {false, false, true,  true,  false, true,  true,
                                                       false, false, false, false, false, false, true};

// ---- the whitelist and attribute exports ----

enum class Argument { Single, Strict, Lenient };  // how the path or the path list is read
enum class Reply {
  Mapped,           // 0 or a code, with an audit record of the outcome
  NumberAudited,    // the daemon's number as it is, with an audit record
  NumberNoAudit,    // the daemon's number as it is, no audit record
};

struct WlistExport {
  std::string_view symbol;
  std::string_view method;    // the daemon's method
  std::string_view platform;  // the platform call it makes: "<library> <function>"
  Argument argument;
  Reply reply;
  std::string_view audit_operation;  // object "exectl wlist"; empty for none
  bool status = false;               // takes a status after the path(s)
};

inline constexpr std::string_view kWlistAuditObject = "exectl wlist";

// clang-format off
inline constexpr std::array<WlistExport, 17> kWlistExports = {{
    {"pexar_scene_exectl_xattr_set",                  "ExectlXattrSet",              "libpexar2_exectl exectl_xattr_set",                  Argument::Single,  Reply::Mapped,        "Add"},
    {"pexar_scene_exectl_xattr_multi_set",            "ExectlXattrMultiSet",         "libpexar2_exectl exectl_xattr_multi_set",            Argument::Strict,  Reply::NumberNoAudit, ""},
    {"pexar_scene_exectl_xattr_set_for_dir",          "ExectlXattrSetForDir",        "libpexar2_exectl exectl_xattr_set_for_dir",          Argument::Single,  Reply::Mapped,        "Add"},
    {"pexar_scene_exectl_xattr_clear",                "ExectlXattrClear",            "libpexar2_exectl exectl_xattr_clear",                Argument::Single,  Reply::Mapped,        "Remove"},
    {"pexar_scene_exectl_xattr_multi_clear",          "ExectlXattrMultiClear",       "libpexar2_exectl exectl_xattr_multi_clear",          Argument::Strict,  Reply::NumberNoAudit, ""},
    {"pexar_scene_exectl_xattr_clear_for_dir",        "ExectlXattrClearForDir",      "libpexar2_exectl exectl_xattr_clear_for_dir",        Argument::Single,  Reply::Mapped,        "Remove"},
    {"pexar_scene_exectl_wlist_add",                  "ExectlWlistAdd",              "libpexar2_exectl_wlist exectl_wlist_add",            Argument::Single,  Reply::Mapped,        "Add"},
    {"pexar_scene_exectl_wlist_multi_add",            "ExectlWlistMultiAdd",         "libpexar2_exectl_wlist exectl_wlist_multi_add",      Argument::Strict,  Reply::NumberAudited, "Add"},
    {"pexar_scene_exectl_wlist_add_by_dir",           "ExectlWlistAddByDir",         "libpexar2_exectl_wlist exectl_wlist_add_by_dir",     Argument::Single,  Reply::NumberAudited, "Add"},
    {"pexar_scene_exectl_wlist_update",               "ExectlWlistUpdate",           "libpexar2_exectl_wlist exectl_wlist_update",         Argument::Single,  Reply::Mapped,        "Update"},
    {"pexar_scene_exectl_wlist_multi_update",         "ExectlWlistMultiUpdate",      "libpexar2_exectl_wlist exectl_wlist_multi_update",   Argument::Lenient, Reply::NumberAudited, "Update"},
    {"pexar_scene_exectl_wlist_update_by_dir",        "ExectlWlistUpdateByDir",      "libpexar2_exectl_wlist exectl_wlist_update_by_dir",  Argument::Single,  Reply::NumberAudited, "Update"},
    {"pexar_scene_exectl_wlist_delete",               "ExectlWlistDelete",           "libpexar2_exectl_wlist exectl_wlist_delete",         Argument::Single,  Reply::Mapped,        "Remove"},
    {"pexar_scene_exectl_wlist_multi_delete",         "ExectlWlistMultiDelete",      "libpexar2_exectl_wlist exectl_wlist_multi_delete",   Argument::Lenient, Reply::NumberAudited, "Remove"},
    {"pexar_scene_exectl_wlist_delete_by_dir",        "ExectlWlistDeleteByDir",      "libpexar2_exectl_wlist exectl_wlist_delete_by_dir",  Argument::Single,  Reply::NumberAudited, "Remove"},
    {"pexar_scene_exectl_wlist_change_status",        "ExectlWlistChangeStatus",     "libpexar2_exectl_wlist exectl_wlist_change_status",  Argument::Single,  Reply::Mapped,        "Update", true},
    {"pexar_scene_exectl_wlist_multi_change_status",  "ExectlWlistMultiChangeStatus", "libpexar2_exectl_wlist exectl_wlist_multi_change_status", Argument::Lenient, Reply::Mapped, "Update", true},
}};
// clang-format on

// The readers: no scene file is chosen, so a caller that may not write reads alike.
inline constexpr std::array<std::string_view, 5> kWlistReaders = {
    "exectl_wlist_item_load_all", "exectl_wlist_item_load", "exectl_wlist_load_item_by_path",
    "pexar_scene_exectl_wlist_get_hash_by_path", "exectl_xattr_get_by_path"};

// ---- the execution-control strategies (module type 0, the caller's scene) ----

struct StrategyExport {
  std::string_view setter;
  std::string_view getter;
  std::array<std::string_view, 2> choices;  // the sub-module each value enables
  std::string_view audit_object;            // operation "Update"
  bool writes_state;                        // "" or "1" to /etc/vdexectl/.control
};
inline constexpr std::array<StrategyExport, 2> kStrategies = {{
    {"pexar_scene_exectl_set_strategy", "pexar_scene_exectl_get_strategy", {"exectl.signature", "exectl.measurement"},
     "exectl strategy", true},
    {"pexar_scene_exectl_set_temporaryctl_strategy", "pexar_scene_exectl_get_temporaryctl_strategy",
     {"exectl.temporary_files.package_temporary_files", "exectl.temporary_files.all_temporary_files"},
     "exectl temporary strategy", false},
}};

// ---- kernel modules by module file and check points ----

// An export of a family that is its own routine: its audit operation (none for a
// reader) and whether it needs the right to change (the authorisation test).
struct RoutineExport {
  std::string_view symbol;
  std::string_view audit_operation;
  bool needs_write;
};

// Module type 3; the name reader needs the same right as changing the list.
inline constexpr std::array<RoutineExport, 3> kKmodExports = {{
    {"pexar_scene_kmodctl_add_by_path", "Add", true},
    {"pexar_scene_kmodctl_remove_by_path", "Remove", true},
    {"pexar_scene_get_module_name_from_ko_path", "", true},
}};
inline constexpr std::string_view kKmodVariable = "kmodctl.kmod_protect_list";
inline constexpr std::string_view kKmodTag = "kmod";
inline constexpr std::string_view kKmodAuditObject = "kmodctl";

// Module type 9.
inline constexpr std::array<RoutineExport, 3> kCheckpointExports = {{
    {"pexar_scene_static_measure_add_by_checkpoint", "Add", true},
    {"pexar_scene_static_measure_remove_by_checkpoint", "Remove", true},
    {"pexar_scene_static_measure_get_policy_for_checkpoint", "", false},
}};

inline constexpr std::string_view kCheckpointModule = "static_measurement";
inline constexpr std::string_view kCheckpointRule = "measure_checkpoint";
inline constexpr std::string_view kCheckpointAuditObject = "static_measure check point";
// The word of each check point number; index 0 is no check point.
inline constexpr std::array<std::string_view, 4> kCheckpointWords = {"", "read", "write", "exec"};

}  // namespace pexar::literal
