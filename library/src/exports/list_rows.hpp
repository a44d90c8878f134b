// The protection lists and the rows of their exports.
//
// Each list is one constant below: module type, dotted variable path, the value
// kind its variable must carry, and how a path is stored. Each export is one row
// over a list, named after the export without "pexar_scene_", with what is its
// own: the audit object (or none), the edit, and for batches the count type, the
// zero-count rule and what an empty converted list does. The export itself is one
// line (lists.cpp, accessctl.cpp, netctl.cpp, admctl.cpp) that names its row; the
// unit tests run every row against the in-memory daemon.
//
// Adding a list: one constant and a row per export here, a line per export there.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <type_traits>

#include <pexar/lib/caller.hpp>
#include <pexar/lib/list_choice.hpp>
#include <pexar/scene/paths.hpp>
#include <pexar/lib/scene_value.hpp>
#include <pexar/lib/shapes.hpp>

namespace pexar::lib::rows {

// ---- the lists ----

inline constexpr PathForm kNormalised = PathForm::Normalised;

namespace list {
using enum ModuleType;
inline constexpr StrList ExectlFilePermissive{Exectl, "exectl.exectl_file_permissive_list", ValueKind::Path,
                                              kNormalised};
inline constexpr StrList ExectlPackagePermissive{Exectl, "exectl.exectl_package_permissive_list", ValueKind::Package};
// Paths, under the func tag.
inline constexpr StrList ExectlExclude{Exectl, "exectl.exectl_file_permissive_exclude_list", ValueKind::Func,
                                       kNormalised};
inline constexpr StrList FileProtect{Filectl, "filectl.file_protect_list", ValueKind::Path, kNormalised};
inline constexpr StrList PackageProtect{Filectl, "filectl.package_protect_list", ValueKind::Package};
inline constexpr StrList KmodProtect{Kmodctl, "kmodctl.kmod_protect_list", ValueKind::Kmod};
inline constexpr StrList NetctlPath{Netctl, "netctl.netctl_path_list", ValueKind::Path};
inline constexpr StrList NetctlPackage{Netctl, "netctl.netctl_package_list", ValueKind::Package};
inline constexpr StrList NetctlNoAlarmPath{Netctl, "netctl.netctl_not_alarm_list", ValueKind::Path};
inline constexpr StrList NetctlNoAlarmPackage{Netctl, "netctl.netctl_not_alarm_package_list", ValueKind::Package};
// In the caller's zive scene file.
inline constexpr StrList Zive{Pblkctl, "pblkctl.zive_list", ValueKind::Path};
inline constexpr StrList MeasureFiles{StaticMeasurement, "static_measurement.static_measure_files", ValueKind::Path};
inline constexpr StrList MeasureKmodFiles{StaticMeasurement, "static_measurement.static_measure_kmod_files",
                                          ValueKind::Path};
inline constexpr StrList TaskProtect{Taskctl, "taskctl.task_protect_list", ValueKind::Path};
inline constexpr StrList AccessCallers{Accessctl, "accessctl.app_list", ValueKind::Path};
inline constexpr StrList AccessCallees{Accessctl, "accessctl.file_list", ValueKind::Path};
// The admin command lists of the global scene, by the index the C caller gives.
inline constexpr std::array<StrList, 4> AdminCommands{{
    {Admctl, "admctl.only_root_cmd_list", ValueKind::Path},
    {Admctl, "admctl.only_secadm_cmd_list", ValueKind::Path},
    {Admctl, "admctl.only_auditadm_cmd_list", ValueKind::Path},
    {Admctl, "admctl.deny_all_user_cmd_list", ValueKind::Path},
}};
// The self-protection lists: the programs and packages that may act on the
// protection system itself, in the fixed self-protection scene.
inline constexpr StrList FilectlSelfProtectPrograms{Filectl, "filectl.allow_exception_process_filectl",
                                                    ValueKind::Path};
inline constexpr StrList FilectlSelfProtectPackages{Filectl, "filectl.allow_exception_app_filectl",
                                                    ValueKind::Package};
inline constexpr StrList KmodctlSelfProtectPrograms{Kmodctl, "kmodctl.allow_exception_process_kmodctl",
                                                    ValueKind::Path};
inline constexpr StrList KmodctlSelfProtectPackages{Kmodctl, "kmodctl.allow_exception_app_kmodctl",
                                                    ValueKind::Package};
inline constexpr StrList TaskctlSelfProtectPrograms{Taskctl, "taskctl.allow_exception_process_taskctl",
                                                    ValueKind::Path};
inline constexpr StrList TaskctlSelfProtectPackages{Taskctl, "taskctl.allow_exception_app_taskctl",
                                                    ValueKind::Package};
}  // namespace list

// ---- rows ----

struct ChangeRow {
  std::string_view name;
  StrList list;
  Edit edit;
};

enum class Count { Int, Size };

struct BatchRow {
  std::string_view name;
  StrList list;
  Edit edit;
  Count count;
  bool zero_count_rejected;  // Size counts only: a count of 0 gives -1 at once
  EmptyBatch empty;
};

struct GetterRow {
  std::string_view name;
  StrList list;
};

// The list as an export edits it. A remove normalises a path only when it still
// exists and else compares the text as given, so that the entry of a deleted file
// stays removable.
constexpr StrList edited(StrList list, std::optional<LogObject> audit, Edit edit) {
  list.audit = audit;
  if (edit == Edit::Remove && list.form == PathForm::Normalised) list.form = PathForm::NormalisedWhenExists;
  return list;
}
constexpr ChangeRow add(std::string_view name, const StrList& list, std::optional<LogObject> audit) {
  return {name, edited(list, audit, Edit::Add), Edit::Add};
}
constexpr ChangeRow remove(std::string_view name, const StrList& list, std::optional<LogObject> audit) {
  return {name, edited(list, audit, Edit::Remove), Edit::Remove};
}
constexpr BatchRow batch(std::string_view name, const StrList& list, LogObject audit, Edit edit, Count count,
                         bool zero_count_rejected, EmptyBatch empty) {
  return {name, edited(list, audit, edit), edit, count, zero_count_rejected, empty};
}

inline constexpr std::nullopt_t kNoAudit = std::nullopt;
inline constexpr EmptyBatch kEmptyRejected{true};
inline constexpr EmptyBatch kEmptyPassedOn{false};
using O = LogObject;
using enum Edit;
using enum Count;

inline constexpr std::array kChanges{
    add("exectl_add_file_in_permissive", list::ExectlFilePermissive, O::ExectlPathPermissive),
    remove("exectl_remove_file_from_permissive", list::ExectlFilePermissive, O::ExectlPathPermissive),
    add("exectl_add_package_in_permissive", list::ExectlPackagePermissive, O::ExectlPkgPermissive),
    remove("exectl_remove_package_from_permissive", list::ExectlPackagePermissive, O::ExectlPkgPermissive),
    add("exectl_add_exclude_file_for_permissive", list::ExectlExclude, O::ExectlExcludePath),
    remove("exectl_remove_exclude_file_from_permissive", list::ExectlExclude, O::ExectlExcludePath),
    add("filectl_add_by_path", list::FileProtect, O::FilectlPath),
    remove("filectl_remove_by_path", list::FileProtect, O::FilectlPath),
    add("filectl_add_by_pkg", list::PackageProtect, kNoAudit),
    remove("filectl_remove_by_pkg", list::PackageProtect, kNoAudit),
    add("kmodctl_add_by_name", list::KmodProtect, O::Kmodctl),
    remove("kmodctl_remove_by_name", list::KmodProtect, O::Kmodctl),
    add("netctl_add_by_path", list::NetctlPath, O::NetctlPath),
    remove("netctl_remove_by_path", list::NetctlPath, O::NetctlPath),
    add("netctl_add_by_package", list::NetctlPackage, O::NetctlPkg),
    remove("netctl_remove_by_package", list::NetctlPackage, O::NetctlPkg),
    add("pblkctl_add_by_path", list::Zive, O::Pblkctl),
    remove("pblkctl_remove_by_path", list::Zive, O::Pblkctl),
    add("static_measure_add_by_path", list::MeasureFiles, O::StaticMeasure),
    remove("static_measure_remove_by_path", list::MeasureFiles, O::StaticMeasure),
    add("static_measure_add_by_kmod_file", list::MeasureKmodFiles, O::StaticMeasureKernelModule),
    remove("static_measure_remove_by_kmod_file", list::MeasureKmodFiles, O::StaticMeasureKernelModule),
    add("taskctl_add_by_path", list::TaskProtect, O::Taskctl),
    remove("taskctl_remove_by_path", list::TaskProtect, O::Taskctl),
    add("accessctl_add_caller", list::AccessCallers, O::AccessctlCaller),
    remove("accessctl_remove_caller", list::AccessCallers, O::AccessctlCaller),
    add("accessctl_add_callee", list::AccessCallees, O::AccessctlCallee),
    remove("accessctl_remove_callee", list::AccessCallees, O::AccessctlCallee),
};

inline constexpr EmptyBatch kPackageInfo{true, "failed to convert package info"};
inline constexpr EmptyBatch kConvertDataBefore{false, "failed to convert data"};
inline constexpr EmptyBatch kConvertDataAfter{false, "failed to convert data", true};

inline constexpr std::array kBatches{
    batch("exectl_multi_add_file_in_permissive", list::ExectlFilePermissive, O::ExectlPathPermissive, Add, Size, false,
          kEmptyRejected),
    batch("exectl_multi_remove_file_from_permissive", list::ExectlFilePermissive, O::ExectlPathPermissive, Remove, Size,
          false, kEmptyRejected),
    batch("exectl_multi_add_package_in_permissive", list::ExectlPackagePermissive, O::ExectlPkgPermissive, Add, Size,
          true, kPackageInfo),
    batch("exectl_multi_remove_package_from_permissive", list::ExectlPackagePermissive, O::ExectlPkgPermissive, Remove,
          Size, true, kPackageInfo),
    batch("filectl_multi_add_by_path", list::FileProtect, O::FilectlPath, Add, Int, false, kEmptyRejected),
    batch("filectl_multi_remove_by_path", list::FileProtect, O::FilectlPath, Remove, Int, false, kEmptyRejected),
    batch("filectl_multi_add_by_pkg", list::PackageProtect, O::FilectlPkg, Add, Int, false, kConvertDataBefore),
    batch("filectl_multi_remove_by_pkg", list::PackageProtect, O::FilectlPkg, Remove, Int, false, kConvertDataAfter),
    batch("taskctl_multi_add_by_path", list::TaskProtect, O::Taskctl, Add, Int, false, kEmptyPassedOn),
    batch("taskctl_multi_remove_by_path", list::TaskProtect, O::Taskctl, Remove, Int, false, kEmptyPassedOn),
};

inline constexpr std::array kGetters{
    GetterRow{"exectl_get_policy_for_file_permissive", list::ExectlFilePermissive},
    GetterRow{"exectl_get_policy_for_package_permissive", list::ExectlPackagePermissive},
    GetterRow{"exectl_get_exclude_file_policy_from_permissive", list::ExectlExclude},
    GetterRow{"filectl_get_policy", list::FileProtect},
    GetterRow{"filectl_get_pkg_policy", list::PackageProtect},
    GetterRow{"kmodctl_get_policy", list::KmodProtect},
    GetterRow{"netctl_get_path_policy", list::NetctlPath},
    GetterRow{"netctl_get_package_policy", list::NetctlPackage},
    GetterRow{"pblkctl_get_policy", list::Zive},
    GetterRow{"static_measure_get_policy_for_path", list::MeasureFiles},
    GetterRow{"static_measure_get_policy_for_kmod_file", list::MeasureKmodFiles},
    GetterRow{"taskctl_get_policy", list::TaskProtect},
};

// Access control: the readers take the list from the scene read as a JSON document.
inline constexpr std::array kValueGetters{
    ValueListRow{"accessctl_get_all_caller", list::AccessCallers, "failed to get accessctl all caller: ",
                 "when getting accessctl"},
    ValueListRow{"accessctl_get_all_callee", list::AccessCallees, "failed to get accessctl all callee: ",
                 "when getting accessctl"},
};

// Network no-alarm lists: the value chooses the list.
inline constexpr ListPair kNoAlarm{edited(list::NetctlNoAlarmPath, O::NetctlPath, Add),
                                   edited(list::NetctlNoAlarmPackage, O::NetctlPkg, Add)};

struct PairChangeRow {
  std::string_view name;
  Edit edit;
};
inline constexpr std::array kNoAlarmChanges{
    PairChangeRow{"netctl_add_path_or_pkg_to_no_alarm", Add},
    PairChangeRow{"netctl_remove_path_or_pkg_from_no_alarm", Remove},
};

// Admin command lists: in the global scene, by index; the deny-all exports are
// fixed to index 3.
inline constexpr std::uint32_t kDenyAllIndex = 3;
inline constexpr IndexedLists kAdmin{ModuleType::Admctl, kGlobalSceneFile, list::AdminCommands,
                                     O::AdmctlPath,      O::Admctl,        O::AdmctlPolicy};

inline constexpr std::array kAdminChanges{
    IndexedChangeRow{"admctl_add_path_for_deny_all_user", &kAdmin, Add, O::AdmctlPath},
    IndexedChangeRow{"admctl_remove_path_from_deny_all_user", &kAdmin, Remove, kNoAudit},
    IndexedChangeRow{"admctl_add_path_for_user", &kAdmin, Add, O::AdmctlPath},
    IndexedChangeRow{"admctl_remove_path_from_user", &kAdmin, Remove, kNoAudit},
};
inline constexpr std::array kAdminGetters{
    IndexedGetRow{"admctl_get_deny_all_policy", &kAdmin, "deny all policy success"},
    IndexedGetRow{"admctl_get_user_policy", &kAdmin, "user policy success"},
};

// Self-protection: the type chooses the list (1 programs, 3 packages), always in
// the self-protection scene; each module audits with its exception object.
constexpr TypedLists self_protect(const StrList& programs, const StrList& packages, LogObject audit) {
  return {scene::kSelfProtectScene.scene_json, edited(programs, audit, Add), edited(packages, audit, Add)};
}
inline constexpr TypedLists kFilectlSelfProtect = self_protect(
    list::FilectlSelfProtectPrograms, list::FilectlSelfProtectPackages, O::FilectlException);
inline constexpr TypedLists kKmodctlSelfProtect = self_protect(
    list::KmodctlSelfProtectPrograms, list::KmodctlSelfProtectPackages, O::KmodctlException);
inline constexpr TypedLists kTaskctlSelfProtect = self_protect(
    list::TaskctlSelfProtectPrograms, list::TaskctlSelfProtectPackages, O::TaskctlException);

inline constexpr std::array kSelfProtectChanges{
    TypedChangeRow{"filectl_self_protect_exception_add", &kFilectlSelfProtect, Add},
    TypedChangeRow{"filectl_self_protect_exception_remove", &kFilectlSelfProtect, Remove},
    TypedChangeRow{"kmodctl_self_protect_exception_add", &kKmodctlSelfProtect, Add},
    TypedChangeRow{"kmodctl_self_protect_exception_remove", &kKmodctlSelfProtect, Remove},
    TypedChangeRow{"taskctl_self_protect_exception_add", &kTaskctlSelfProtect, Add},
    TypedChangeRow{"taskctl_self_protect_exception_remove", &kTaskctlSelfProtect, Remove},
};

// Task protection by process id: the program path of the process is the value.
// The single forms send no audit record.
struct ByPidRow {
  std::string_view name;
  StrList list;
  Edit edit;
};
inline constexpr std::array kByPidChanges{
    ByPidRow{"taskctl_add_by_pid", edited(list::TaskProtect, kNoAudit, Add), Add},
    ByPidRow{"taskctl_remove_by_pid", edited(list::TaskProtect, kNoAudit, Remove), Remove},
    ByPidRow{"taskctl_multi_add_by_pid", edited(list::TaskProtect, O::Taskctl, Add), Add},
    ByPidRow{"taskctl_multi_remove_by_pid", edited(list::TaskProtect, O::Taskctl, Remove), Remove},
};

// ---- finding a row by its export's name, while compiling ----

template <std::size_t N>
struct Name {
  char text[N];
  constexpr Name(const char (&s)[N]) {  // NOLINT: implicit, so that row<"...">() reads as the name
    for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
  }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

template <class Row, std::size_t M>
constexpr const Row& find(const std::array<Row, M>& rows, std::string_view name) {
  for (const Row& r : rows) {
    if (r.name == name) return r;
  }
  throw std::logic_error("no row of that name");  // in a constant expression: a build error
}

}  // namespace pexar::lib::rows
