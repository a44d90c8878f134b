// The modules of the record tree, one description each, and the one list that
// the builder, the merger, the pointer check and the free function all walk.
//
// A description names the module's key, its pointer in the root, its string
// lists (each filled from and merged into the module's variable of the same
// name) and, where the module has more, the parts only it has: `build_extra`
// (false drops the whole record), `merge_extra` and `extra_parts` (the pointers
// the record owns besides its string lists).
#pragma once

#include <array>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <pexar/lib/services.hpp>
#include <pexar/scene/model.hpp>
#include <pexar_scene.h>

namespace pexar::migration::detail {

// One string list of a record and the variable it carries.
template <class R>
struct TextListField {
  // owned_parts copies this name into OwnedPart::field, so the variable name also names the list
  // wherever parts are reported.
  std::string_view variable;
  // These are pointers to members, read as record.*field.list and record.*field.count.
  // merge_record skips a list whose count is 0 or below.
  char** R::*list;
  int R::*count;
};

// A pointer a record owns, with its count: a string list (each string is freed
// too) or an array of element records.
struct OwnedPart {
  std::string_view field;
  // The pointer is held as const void* so that arrays of different element types fit in one
  // vector. `strings` tells whether it is a list of char pointers.
  const void* data;
  int count;
  bool strings;
};

template <class R, std::size_t N>
using TextLists = std::array<TextListField<R>, N>;

// Admctl has only string lists and no build_extra or merge_extra. merge_record's `if constexpr`
// skips the extra step for it, and owned_parts reports just its five lists.
struct Admctl {
  using Record = AdmctlMigrationRecord;
  static constexpr std::string_view key = "admctl";
  static constexpr auto root = &MigrationPolicyRecord::admctl;
  // merge_record looks each entry's variable up by name in the module. A list whose variable is
  // missing is passed over.
  static constexpr TextLists<Record, 5> lists = {{
      {"only_root_cmd_list", &Record::only_root_cmd_list, &Record::only_root_cmd_list_count},
      {"only_secadm_cmd_list", &Record::only_secadm_cmd_list, &Record::only_secadm_cmd_list_count},
      {"only_auditadm_cmd_list", &Record::only_auditadm_cmd_list, &Record::only_auditadm_cmd_list_count},
      {"deny_all_user_cmd_list", &Record::deny_all_user_cmd_list, &Record::deny_all_user_cmd_list_count},
      {"permissive_3adm_soft_list", &Record::permissive_3adm_soft_list, &Record::permissive_3adm_soft_list_count},
  }};
};

struct Devctl {
  using Record = DevctlMigrationRecord;
  static constexpr std::string_view key = "devctl";
  static constexpr auto root = &MigrationPolicyRecord::devctl;
  // With no string lists, the generic loop over D::lists runs zero times. All of this record's
  // data goes through build_extra, merge_extra and extra_parts.
  static constexpr TextLists<Record, 0> lists = {};
  static bool build_extra(const scene::Module& module, Record& record);
  static void merge_extra(lib::Services& s, const Record& record, scene::Policy& policy, scene::Module& module);
  // These are element arrays, so `strings` is false. Their counts are taken from the record as
  // they stand.
  static std::vector<OwnedPart> extra_parts(const Record& r) {
    return {{"type_items", r.type_items, r.type_item_count, false},
            {"pvid_items", r.pvid_items, r.pvid_item_count, false},
            {"netcard_items", r.netcard_items, r.netcard_item_count, false}};
  }
};

struct Exectl {
  using Record = ExectlMigrationRecord;
  static constexpr std::string_view key = "exectl";
  static constexpr auto root = &MigrationPolicyRecord::exectl;
  static constexpr TextLists<Record, 0> lists = {};
  // Exectl declares no extra_parts, so owned_parts returns an empty vector for it.
  static bool build_extra(const scene::Module& module, Record& record);
  static void merge_extra(lib::Services& s, const Record& record, scene::Policy& policy, scene::Module& module);
};

struct Filectl {
  using Record = FilectlMigrationRecord;
  static constexpr std::string_view key = "filectl";
  static constexpr auto root = &MigrationPolicyRecord::filectl;
  static constexpr TextLists<Record, 4> lists = {{
      {"file_protect_list", &Record::file_protect_list, &Record::file_protect_list_count},
      {"filectl_no_any_perms_list", &Record::filectl_no_any_perms_list, &Record::filectl_no_any_perms_list_count},
      {"allow_trust_process_filectl", &Record::allow_trust_process_filectl,
       &Record::allow_trust_process_filectl_count},
      {"allow_trust_app_filectl", &Record::allow_trust_app_filectl, &Record::allow_trust_app_filectl_count},
  }};
};

struct Kidctl {
  using Record = KidctlMigrationRecord;
  static constexpr std::string_view key = "kidctl";
  static constexpr auto root = &MigrationPolicyRecord::kidctl;
  static constexpr TextLists<Record, 0> lists = {};
  static bool build_extra(const scene::Module& module, Record& record);
  static void merge_extra(lib::Services& s, const Record& record, scene::Policy& policy, scene::Module& module);
  static std::vector<OwnedPart> extra_parts(const Record& r) {
    // `resources` is a list of strings (merge reads it with c_str_array_to_vec), so it alone is
    // marked true. The other three are arrays of element records.
    return {{"policies", r.policies, r.policy_count, false},
            {"subjects", r.subjects, r.subject_count, false},
            {"resources", r.resources, r.resource_count, true},
            {"device_blacklist", r.device_blacklist, r.device_blacklist_count, false}};
  }
};

struct Kmodctl {
  using Record = KmodctlMigrationRecord;
  static constexpr std::string_view key = "kmodctl";
  static constexpr auto root = &MigrationPolicyRecord::kmodctl;
  static constexpr TextLists<Record, 1> lists = {{
      {"kmod_protect_list", &Record::kmod_protect_list, &Record::kmod_protect_list_count},
  }};
};

struct Netctl {
  using Record = NetctlMigrationRecord;
  static constexpr std::string_view key = "netctl";
  static constexpr auto root = &MigrationPolicyRecord::netctl;
  static constexpr TextLists<Record, 4> lists = {{
      {"netctl_path_list", &Record::netctl_path_list, &Record::netctl_path_list_count},
      {"netctl_package_list", &Record::netctl_package_list, &Record::netctl_package_list_count},
      {"netctl_not_alarm_list", &Record::netctl_not_alarm_list, &Record::netctl_not_alarm_list_count},
      {"netctl_not_alarm_package_list", &Record::netctl_not_alarm_package_list,
       &Record::netctl_not_alarm_package_list_count},
  }};
};

struct Pblkctl {
  using Record = PblkctlMigrationRecord;
  static constexpr std::string_view key = "pblkctl";
  static constexpr auto root = &MigrationPolicyRecord::pblkctl;
  static constexpr TextLists<Record, 1> lists = {{
      {"zive_list", &Record::zive_list, &Record::zive_list_count},
  }};
};

// This module uses both mechanisms. Its three lists are merged generically first, then merge_extra
// replaces the permissions of the check-point rule.
struct StaticMeasurement {
  using Record = StaticMeasurementMigrationRecord;
  static constexpr std::string_view key = "static_measurement";
  static constexpr auto root = &MigrationPolicyRecord::static_measurement;
  static constexpr TextLists<Record, 3> lists = {{
      {"static_measure_files", &Record::static_measure_files, &Record::static_measure_files_count},
      {"static_measure_kmod_files", &Record::static_measure_kmod_files, &Record::static_measure_kmod_files_count},
      {"no_measure_filesystem", &Record::no_measure_filesystem, &Record::no_measure_filesystem_count},
  }};
  static bool build_extra(const scene::Module& module, Record& record);
  static void merge_extra(lib::Services& s, const Record& record, scene::Policy& policy, scene::Module& module);
  static std::vector<OwnedPart> extra_parts(const Record& r) {
    // The check points are plain strings, so each entry is owned too.
    return {{"check_points", r.check_points, r.check_point_count, true}};
  }
};

struct Taskctl {
  using Record = TaskctlMigrationRecord;
  static constexpr std::string_view key = "taskctl";
  static constexpr auto root = &MigrationPolicyRecord::taskctl;
  static constexpr TextLists<Record, 3> lists = {{
      {"task_protect_list", &Record::task_protect_list, &Record::task_protect_list_count},
      {"allow_trust_process_taskctl", &Record::allow_trust_process_taskctl,
       &Record::allow_trust_process_taskctl_count},
      {"allow_trust_app_taskctl", &Record::allow_trust_app_taskctl, &Record::allow_trust_app_taskctl_count},
  }};
};

// The modules in the order of the tree: built, checked, merged and freed in it.
using Modules = std::tuple<Admctl, Devctl, Exectl, Filectl, Kidctl, Kmodctl, Netctl, Pblkctl, StaticMeasurement,
                           Taskctl>;

// Each description is default-constructed and passed to `f`; only its type carries meaning. A
// generic lambda such as `[]<class D>(D)` recovers the description type.
template <class F>
void for_each_module(F&& f) {
  // The comma fold runs the calls left to right, so Admctl always comes first and Taskctl last.
  std::apply([&](auto... module) { (f(module), ...); }, Modules{});
}

// Every pointer a record owns, its string lists first.
template <class D>
std::vector<OwnedPart> owned_parts(const typename D::Record& r) {
  // Example: for StaticMeasurement this yields static_measure_files, static_measure_kmod_files and
  // no_measure_filesystem, then check_points. For Kidctl, which has no lists, it yields policies,
  // subjects, resources and device_blacklist.
  std::vector<OwnedPart> parts;
  for (const auto& field : D::lists) parts.push_back({field.variable, r.*field.list, r.*field.count, true});
  // The requires-expression detects whether the description declares extra_parts. Modules without
  // it add nothing after their string lists.
  if constexpr (requires { D::extra_parts(r); }) {
    for (const OwnedPart& part : D::extra_parts(r)) parts.push_back(part);
  }
  return parts;
}

}  // namespace pexar::migration::detail
