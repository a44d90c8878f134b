// What every exception, task-by-pid and device-control export must do, written
// out by hand: one row per export. The tests run these rows against the product
// (the sandbox tests end to end, the unit tests against the product's own rows);
// nothing here is taken from the product, so a wrong product row cannot agree
// with itself.
#pragma once

#include <array>
#include <string_view>

namespace pexar::expected {

inline constexpr std::string_view kDefaultScene = "/etc/pexar-scene/scene/wyb-defender.json";
inline constexpr std::string_view kDefaultPolicy = "/etc/zorv/policy/wyb-defender.json.policy";
inline constexpr std::string_view kSelfProtectScene = "/etc/pexar-scene/scene/pexar-self-protect.json";
inline constexpr std::string_view kSelfProtectPolicy = "/etc/zorv/policy/pexar-self-protect.json.policy";

// An audit record's object and operation; an empty object: the export sends none.
struct Audit {
  std::string_view object;
  std::string_view operation;
  bool sent() const { return !object.empty(); }
};
inline constexpr Audit kNoAudit{};

// ---- exceptions, self-protection and task protection by process id ----

enum class ExceptionShape {
  Edit,           // (resource_type, resource, exception_type, value)
  MultiEdit,      // (resource_type, resource, exception_type, values, count)
  EditByPid,      // (pid, exception_type, value)
  MultiEditByPid, // (pid, exception_type, values, count)
  Clear,          // filectl: (resource_type, resource); taskctl: (resource)
  ClearByPid,     // (pid)
  Get,            // (count) -> ExceptionPolicyRecord*
  Free,           // (records, count)
  SelfProtect,    // (type, value): type 1 programs, 3 packages
  ListByPid,      // (pid)
  ListMultiByPid, // (pids, count)
};

enum class Op { Add, Remove, Clear, Update, Read, Release };

// How the stored text is formed from what the caller gave.
enum class PathRule {
  Exception,     // the resource: canonical for resource types 1 and 2 (a missing path of type 2 gets "/*");
                 // the values: canonical for exception types 1 and 2, else as given
  ProgramOfPid,  // the program path of the process, as read
  AsGiven,       // stored unchanged
  None,          // nothing stored
};

struct ExceptionExport {
  std::string_view name;  // without "pexar_scene_"
  ExceptionShape shape;
  std::string_view module;      // the module key in the scene
  std::string_view scene_file;  // the caller's default scene, or the fixed self-protection scene
  // The variable changed: "<module>_<hex of the resource>" for an exception, else
  // the dotted path (type 1 for the self-protection rows); its JSON tag.
  std::string_view variable;
  std::string_view tag;
  std::string_view package_variable;  // self-protection type 3, tag "package"
  PathRule path_rule;
  Op op;
  Audit audit;
  bool count_zero_refused;  // the multi forms: a count of 0 or less gives -1, nothing sent
};

inline constexpr std::string_view kException = "<module>_<hex of the resource>";

inline constexpr std::array<ExceptionExport, 29> kExceptionExports{{
    {"filectl_exception_add", ExceptionShape::Edit, "filectl", kDefaultScene, kException, "path_package", "",
     PathRule::Exception, Op::Add, {"filectl exception", "Add"}, false},
    {"filectl_exception_remove", ExceptionShape::Edit, "filectl", kDefaultScene, kException, "path_package", "",
     PathRule::Exception, Op::Remove, {"filectl exception", "Remove"}, false},
    {"filectl_exception_multi_add", ExceptionShape::MultiEdit, "filectl", kDefaultScene, kException, "path_package",
     "", PathRule::Exception, Op::Add, {"filectl exception", "Add"}, true},
    {"filectl_exception_multi_remove", ExceptionShape::MultiEdit, "filectl", kDefaultScene, kException,
     "path_package", "", PathRule::Exception, Op::Remove, {"filectl exception", "Remove"}, true},
    {"filectl_exception_clear_resource_policy", ExceptionShape::Clear, "filectl", kDefaultScene, kException,
     "path_package", "", PathRule::Exception, Op::Clear, {"filectl exception", "Remove"}, false},
    {"filectl_exception_get_policy", ExceptionShape::Get, "filectl", kDefaultScene, kException, "path_package", "",
     PathRule::None, Op::Read, kNoAudit, false},
    {"filectl_exception_policy_free", ExceptionShape::Free, "filectl", "", "", "", "", PathRule::None, Op::Release,
     kNoAudit, false},
    {"taskctl_exception_add", ExceptionShape::Edit, "taskctl", kDefaultScene, kException, "path_package", "",
     PathRule::Exception, Op::Add, kNoAudit, false},
    {"taskctl_exception_remove", ExceptionShape::Edit, "taskctl", kDefaultScene, kException, "path_package", "",
     PathRule::Exception, Op::Remove, kNoAudit, false},
    {"taskctl_exception_multi_add", ExceptionShape::MultiEdit, "taskctl", kDefaultScene, kException, "path_package",
     "", PathRule::Exception, Op::Add, kNoAudit, true},
    {"taskctl_exception_multi_remove", ExceptionShape::MultiEdit, "taskctl", kDefaultScene, kException,
     "path_package", "", PathRule::Exception, Op::Remove, kNoAudit, true},
    {"taskctl_exception_add_by_pid", ExceptionShape::EditByPid, "taskctl", kDefaultScene, kException,
     "path_package", "", PathRule::ProgramOfPid, Op::Add, {"taskctl exception", "Add"}, false},
    {"taskctl_exception_remove_by_pid", ExceptionShape::EditByPid, "taskctl", kDefaultScene, kException,
     "path_package", "", PathRule::ProgramOfPid, Op::Remove, {"taskctl exception", "Remove"}, false},
    {"taskctl_exception_multi_add_by_pid", ExceptionShape::MultiEditByPid, "taskctl", kDefaultScene, kException,
     "path_package", "", PathRule::ProgramOfPid, Op::Add, {"taskctl exception", "Add"}, true},
    {"taskctl_exception_multi_remove_by_pid", ExceptionShape::MultiEditByPid, "taskctl", kDefaultScene, kException,
     "path_package", "", PathRule::ProgramOfPid, Op::Remove, {"taskctl exception", "Remove"}, true},
    {"taskctl_exception_clear_resource_policy", ExceptionShape::Clear, "taskctl", kDefaultScene, kException,
     "path_package", "", PathRule::Exception, Op::Clear, {"taskctl exception", "Remove"}, false},
    {"taskctl_exception_clear_resource_policy_by_pid", ExceptionShape::ClearByPid, "taskctl", kDefaultScene,
     kException, "path_package", "", PathRule::ProgramOfPid, Op::Clear, {"taskctl exception", "Remove"}, false},
    {"taskctl_exception_get_policy", ExceptionShape::Get, "taskctl", kDefaultScene, kException, "path_package", "",
     PathRule::None, Op::Read, kNoAudit, false},
    {"taskctl_exception_policy_free", ExceptionShape::Free, "taskctl", "", "", "", "", PathRule::None, Op::Release,
     kNoAudit, false},
    {"filectl_self_protect_exception_add", ExceptionShape::SelfProtect, "filectl", kSelfProtectScene,
     "filectl.allow_exception_process_filectl", "path", "filectl.allow_exception_app_filectl", PathRule::AsGiven,
     Op::Add, {"filectl exception", "Add"}, false},
    {"filectl_self_protect_exception_remove", ExceptionShape::SelfProtect, "filectl", kSelfProtectScene,
     "filectl.allow_exception_process_filectl", "path", "filectl.allow_exception_app_filectl", PathRule::AsGiven,
     Op::Remove, {"filectl exception", "Remove"}, false},
    {"kmodctl_self_protect_exception_add", ExceptionShape::SelfProtect, "kmodctl", kSelfProtectScene,
     "kmodctl.allow_exception_process_kmodctl", "path", "kmodctl.allow_exception_app_kmodctl", PathRule::AsGiven,
     Op::Add, {"kmodctl exception", "Add"}, false},
    {"kmodctl_self_protect_exception_remove", ExceptionShape::SelfProtect, "kmodctl", kSelfProtectScene,
     "kmodctl.allow_exception_process_kmodctl", "path", "kmodctl.allow_exception_app_kmodctl", PathRule::AsGiven,
     Op::Remove, {"kmodctl exception", "Remove"}, false},
    {"taskctl_self_protect_exception_add", ExceptionShape::SelfProtect, "taskctl", kSelfProtectScene,
     "taskctl.allow_exception_process_taskctl", "path", "taskctl.allow_exception_app_taskctl", PathRule::AsGiven,
     Op::Add, {"taskctl exception", "Add"}, false},
    {"taskctl_self_protect_exception_remove", ExceptionShape::SelfProtect, "taskctl", kSelfProtectScene,
     "taskctl.allow_exception_process_taskctl", "path", "taskctl.allow_exception_app_taskctl", PathRule::AsGiven,
     Op::Remove, {"taskctl exception", "Remove"}, false},
    {"taskctl_add_by_pid", ExceptionShape::ListByPid, "taskctl", kDefaultScene, "taskctl.task_protect_list", "path",
     "", PathRule::ProgramOfPid, Op::Add, kNoAudit, false},
    {"taskctl_remove_by_pid", ExceptionShape::ListByPid, "taskctl", kDefaultScene, "taskctl.task_protect_list",
     "path", "", PathRule::ProgramOfPid, Op::Remove, kNoAudit, false},
    {"taskctl_multi_add_by_pid", ExceptionShape::ListMultiByPid, "taskctl", kDefaultScene,
     "taskctl.task_protect_list", "path", "", PathRule::ProgramOfPid, Op::Add, {"taskctl", "Add"}, true},
    {"taskctl_multi_remove_by_pid", ExceptionShape::ListMultiByPid, "taskctl", kDefaultScene,
     "taskctl.task_protect_list", "path", "", PathRule::ProgramOfPid, Op::Remove, {"taskctl", "Remove"}, true},
}};

// ---- device control ----

enum class DeviceShape {
  TypeBatch,     // (DevctlTypeItem*, count)
  PvidBatch,     // (DevctlPvidItem*, count): add-on record per item
  NetcardBatch,  // (DevctlNetcardItem*, count): add-on record per item
  TypeGetter,    // -> DevctlTypeItem*, count
  PvidGetter,    // -> DevctlPvidItem*, count
  NetcardGetter, // -> DevctlNetcardItem*, count
  Predicate,     // 1, 0 or a failure's code
  Setter,        // (int) -> code
  Reader,        // () -> value or a failure's code
  DeviceInfo,    // the framework's file, not the scene
};

struct DeviceExport {
  std::string_view name;  // without "pexar_scene_"
  DeviceShape shape;
  // The variable of the devctl module the row works on (for the type rows the
  // list of the example item: usb type mass_storage, disable), "interactive" for
  // the module's field; its JSON tag ("" for the field and the device file).
  std::string_view variable;
  std::string_view tag;
  Op op;
  bool needs_right_to_change;  // the authorisation test of the scene-file choice
  Audit audit;
  // A valid array with a count of 0: -1; this audit record is sent with it
  // (level 3, message "invalid param"), or none.
  Audit empty_batch_audit;
  bool sends_addon;  // SaveAddon to the framework file per item
};

inline constexpr std::array<DeviceExport, 18> kDeviceExports{{
    {"add_devctl_by_type", DeviceShape::TypeBatch, "usb_disable_list", "device_class", Op::Add, true,
     {"devctl dev type", "Add"}, {"devctl", "Add"}, false},
    {"remove_devctl_by_type", DeviceShape::TypeBatch, "usb_disable_list", "device_class", Op::Remove, true,
     {"devctl dev type", "Remove"}, kNoAudit, false},
    {"add_devctl_by_pvid", DeviceShape::PvidBatch, "pvid_disable_list", "pvid", Op::Add, true,
     {"devctl pvid", "Add"}, kNoAudit, true},
    {"remove_devctl_by_pvid", DeviceShape::PvidBatch, "pvid_disable_list", "pvid", Op::Remove, true,
     {"devctl pvid", "Remove"}, kNoAudit, true},
    {"add_devctl_by_netcard_name", DeviceShape::NetcardBatch, "netcard_disable_list", "netcard", Op::Add, true,
     {"devctl netcard", "Add"}, kNoAudit, true},
    {"remove_devctl_by_netcard_name", DeviceShape::NetcardBatch, "netcard_disable_list", "netcard", Op::Remove, true,
     {"devctl netcard", "Remove"}, kNoAudit, true},
    {"get_devctl_all_types", DeviceShape::TypeGetter, "usb_disable_list", "device_class", Op::Read, false, kNoAudit,
     kNoAudit, false},
    {"get_devctl_by_type", DeviceShape::TypeGetter, "usb_disable_list", "device_class", Op::Read, false, kNoAudit,
     kNoAudit, false},
    {"get_devctl_all_pvid", DeviceShape::PvidGetter, "pvid_disable_list", "pvid", Op::Read, false, kNoAudit,
     kNoAudit, false},
    {"get_devctl_netcard", DeviceShape::NetcardGetter, "netcard_disable_list", "netcard", Op::Read, false, kNoAudit,
     kNoAudit, false},
    {"devctl_is_type_disabled", DeviceShape::Predicate, "usb_disable_list", "device_class", Op::Read, false,
     kNoAudit, kNoAudit, false},
    {"devctl_is_pvid_disabled", DeviceShape::Predicate, "pvid_disable_list", "pvid", Op::Read, false, kNoAudit,
     kNoAudit, false},
    {"devctl_is_netcard_disabled", DeviceShape::Predicate, "netcard_disable_list", "netcard", Op::Read, false,
     kNoAudit, kNoAudit, false},
    {"devctl_set_usb_group_perm", DeviceShape::Setter, "usb_group_perm", "", Op::Update, true,
     {"devctl usb group perms", "Update"}, kNoAudit, false},
    {"devctl_get_usb_group_perm", DeviceShape::Reader, "usb_group_perm", "", Op::Read, false, kNoAudit, kNoAudit,
     false},
    {"devctl_set_alarm_status", DeviceShape::Setter, "interactive", "", Op::Update, true, kNoAudit, kNoAudit, false},
    {"devctl_get_alarm_status", DeviceShape::Reader, "interactive", "", Op::Read, false, kNoAudit, kNoAudit, false},
    {"read_sys_device_info", DeviceShape::DeviceInfo, "", "", Op::Read, false, kNoAudit, kNoAudit, false},
}};

template <class Row, std::size_t N>
constexpr const Row& row(const std::array<Row, N>& table, std::string_view name) {
  for (const Row& r : table)
    if (r.name == name) return r;
  throw "no such row";
}

}  // namespace pexar::expected
