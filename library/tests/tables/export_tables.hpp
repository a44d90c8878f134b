// What the exports of kid mode, user boxes, user protection, migration and module
// status do, written out by hand from their descriptions: never taken from the
// library's own tables, so a wrong row of the library cannot agree with itself.
// The unit tests hold the library's tables and exports against these rows; the
// sandbox tests run the rows against the real daemon.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace pexar::exporttables {

// Which file an export works on.
enum class SceneFile {
  CallerMain,    // the caller's scene for the module type: its entry's policy_path, else the default scene
  ByModuleType,  // the caller's scene file for the module type argument
  Default,       // always /etc/pexar-scene/scene/wyb-defender.json
  Given,         // the path the caller passes
  CallerPolicy,  // /etc/pexar-scene/policy_caller.json
  None,
};

// How a folder argument is read.
enum class PathRule {
  None,
  OwnerOfNormalised,  // owner from the path with "//" folded once and trailing '/' cut; stored as given
  OwnerAsPassed,      // checked by the resource validator, owner from the text as given, stored as given
  UnderSceneRoot,     // must lie below /etc/pexar-scene/scene
};

struct Audit {
  std::string_view object;
  std::string_view operation;
};

// One export.
struct ExportRow {
  std::string_view name;      // the C export without "pexar_scene_"
  int module_type;            // the module type of the scene-file choice; -1 none
  SceneFile scene;
  std::string_view variable;  // "<module key>.<variable name>" of the value it reads or edits
  std::string_view tag;       // that variable's type tag
  std::string_view member;    // the part of the value it edits or hands out ("" the whole value)
  PathRule path;
  std::string_view methods;   // daemon methods of a successful call after the caller checks, in order
  std::optional<Audit> audit; // the record of the outcome; none: never a record
  bool audit_on_success;      // false: a record only when the call fails
  std::string_view counts;    // what a getter writes to its count ("" not a getter)
};

inline constexpr std::string_view kEdit = "LoadJson SaveJson SavePolicy";
inline constexpr std::string_view kGetterCounts =
    "entries; 0 and NULL for none; a scene-file failure's code; -100 for a failure; untouched for a refused host";

inline constexpr Audit kSubject{"kidctl subject", "Add"}, kSubjectOut{"kidctl subject", "Remove"};
inline constexpr Audit kResource{"kidctl resource", "Add"}, kResourceOut{"kidctl resource", "Remove"};
inline constexpr Audit kPolicy{"kidctl policy", "Add"}, kPolicyOut{"kidctl policy", "Remove"};
inline constexpr Audit kDevice{"kidctl device black list", "Add"}, kDeviceOut{"kidctl device black list", "Remove"};
inline constexpr Audit kBoxAdd{"boxctl", "Add"}, kBoxRemove{"boxctl", "Remove"}, kBoxGet{"boxctl", "Get"};

using S = SceneFile;
using P = PathRule;

// clang-format off
// Kid mode: module type 13, the kid value is the first variable of kidctl ("policy", tag "kid").
inline constexpr std::array<ExportRow, 13> kKidExports = {{
  {"add_kid_subject",             13, S::CallerMain, "kidctl.policy", "kid", "app",      P::None,              kEdit,      kSubject,     true, ""},
  {"remove_kid_subject",          13, S::CallerMain, "kidctl.policy", "kid", "app",      P::None,              kEdit,      kSubjectOut,  true, ""},
  {"get_kid_subject",             13, S::CallerMain, "kidctl.policy", "kid", "app",      P::None,              "LoadJson", std::nullopt, false, kGetterCounts},
  {"add_kid_resource",            13, S::CallerMain, "kidctl.policy", "kid", "resource", P::OwnerOfNormalised, kEdit,      kResource,    true, ""},
  {"remove_kid_resource",         13, S::CallerMain, "kidctl.policy", "kid", "resource", P::OwnerOfNormalised, kEdit,      kResourceOut, true, ""},
  {"get_kid_resource",            13, S::CallerMain, "kidctl.policy", "kid", "resource", P::None,              "LoadJson", std::nullopt, false, kGetterCounts},
  {"add_kid_policy",              13, S::CallerMain, "kidctl.policy", "kid", "policy",   P::OwnerAsPassed,     kEdit,      kPolicy,      true, ""},
  {"remove_kid_policy",           13, S::CallerMain, "kidctl.policy", "kid", "policy",   P::OwnerAsPassed,     kEdit,      kPolicyOut,   true, ""},
  {"get_kid_policy",              13, S::CallerMain, "kidctl.policy", "kid", "policy",   P::None,              "LoadJson", std::nullopt, false, kGetterCounts},
  {"get_kid_policy_by_subject",   13, S::CallerMain, "kidctl.policy", "kid", "policy",   P::None,              "LoadJson", std::nullopt, false, kGetterCounts},
  {"kid_add_device_blacklist",    13, S::CallerMain, "kidctl.policy", "kid", "device",   P::None,              kEdit,      kDevice,      true, ""},
  {"kid_remove_device_blacklist", 13, S::CallerMain, "kidctl.policy", "kid", "device",   P::None,              kEdit,      kDeviceOut,   true, ""},
  {"kid_get_device_blacklist",    13, S::CallerMain, "kidctl.policy", "kid", "device",   P::None,              "LoadJson", std::nullopt, false, kGetterCounts},
}};

// User boxes: the fixed default scene, no scene-file choice; get_attr audits only a list it cannot read.
inline constexpr std::array<ExportRow, 3> kBoxExports = {{
  {"box_set_attr",    -1, S::Default, "boxctl.box_list", "box", "", P::None, kEdit,      kBoxAdd,    true,  ""},
  {"box_get_attr",    -1, S::Default, "boxctl.box_list", "box", "", P::None, "LoadJson", kBoxGet,    false, ""},
  {"box_remove_box",  -1, S::Default, "boxctl.box_list", "box", "", P::None, kEdit,      kBoxRemove, true,  ""},
}};

// User protection: the fixed default scene; add and remove save also when nothing changed.
inline constexpr std::array<ExportRow, 3> kUserProtectExports = {{
  {"box_add_user_protect",    -1, S::Default, "boxctl.user_protect", "username", "", P::None, kEdit,      kBoxAdd,    true, ""},
  {"box_remove_user_protect", -1, S::Default, "boxctl.user_protect", "username", "", P::None, kEdit,      kBoxRemove, true, ""},
  {"box_is_user_protected",   -1, S::Default, "boxctl.user_protect", "username", "", P::None, "LoadJson", kBoxGet,    true, ""},
}};

// Migration: the file is read and written by the library itself; the daemon only
// answers the caller checks, and nothing is audited. The tree is built from the
// first variable of kidctl; the merge looks the kid value up by the name "policy".
inline constexpr std::array<ExportRow, 3> kMigrationExports = {{
  {"migration_load_policy", -1, S::Given, "kidctl.policy", "kid", "", P::None,           "", std::nullopt, false, ""},
  {"migration_save_policy", -1, S::Given, "kidctl.policy", "kid", "", P::UnderSceneRoot, "", std::nullopt, false, ""},
  {"migration_free_policy", -1, S::None,  "",              "",    "", P::None,           "", std::nullopt, false, ""},
}};

// Module status, framework status, the sm state, the initial policy and the sm
// callers: none of them sends an audit record.
inline constexpr std::array<ExportRow, 10> kStatusExports = {{
  {"set_module_status",           -1, S::ByModuleType, "", "", "enabled interactive", P::None, kEdit,                                 std::nullopt, false, ""},
  {"set_multi_module_status",     -1, S::ByModuleType, "", "", "enabled interactive", P::None, "LoadJson SaveJson SaveConvertPolicy", std::nullopt, false, ""},
  {"get_module_status",           -1, S::ByModuleType, "", "", "enabled interactive", P::None, "ZorvGetStatus LoadJson",              std::nullopt, false, ""},
  {"get_module_status_from_json", -1, S::ByModuleType, "", "", "enabled interactive", P::None, "LoadJson",                            std::nullopt, false, ""},
  {"get_sm_status",               -1, S::None,         "", "", "",                    P::None, "IsSmEnabled",                         std::nullopt, false, ""},
  {"setstatus",                   -1, S::None,         "", "", "",                    P::None, "ZorvSetStatusPermanent",              std::nullopt, false, ""},
  {"getstatus",                   -1, S::None,         "", "", "",                    P::None, "ZorvGetStatus",                       std::nullopt, false, ""},
  {"compile_init_policy",         -1, S::None,         "", "", "",                    P::None, "CompileInitPolicy",                   std::nullopt, false, ""},
  {"sm_add_authorized_caller",    -1, S::CallerPolicy, "sm_enhancement.programs", "", "", P::None, "LoadJson SaveJson",                std::nullopt, false, ""},
  {"sm_remove_authorized_caller", -1, S::CallerPolicy, "sm_enhancement.programs", "", "", P::None, "LoadJson SaveJson",                std::nullopt, false, ""},
}};

// The module types: key in a scene file, dotted path from the scene's modules,
// module number of the permission query (-1 none), whether the sm state closes it
// to changes, and the scene file a caller gets ('G' global, 'Z' zive, 'M' main).
struct ModuleTypeRow {
  int type;
  std::string_view key;
  std::string_view json_path;
  int permission;
  bool sm_restricted;
  char scene;
};
inline constexpr std::array<ModuleTypeRow, 14> kModuleTypes = {{
  {0, "exectl", "exectl", 1, false, 'M'},
  {1, "netctl", "netctl", 7, false, 'M'},
  {2, "filectl", "filectl", 4, true, 'M'},
  {3, "kmodctl", "kmodctl", 5, true, 'M'},
  {4, "admctl", "admctl", -1, false, 'G'},
  {5, "taskctl", "taskctl", 6, true, 'M'},
  {6, "devctl", "devctl", 3, true, 'M'},
  {7, "scripts", "exectl.scripts", -1, false, 'M'},
  {8, "temporary_files", "exectl.temporary_files", -1, false, 'M'},
  {9, "static_measurement", "static_measurement", -1, false, 'M'},
  {10, "pblkctl", "pblkctl", -1, false, 'Z'},
  {11, "boxctl", "boxctl", -1, false, 'M'},
  {12, "accessctl", "accessctl", -1, false, 'M'},
  {13, "kidctl", "kidctl", -1, true, 'M'},
}};

// The audit names by number.
inline constexpr std::array<std::string_view, 8> kLogOperations = {"Add", "Remove", "Get", "Update",
                                                                   "Auth", "Save", "Compile", "Send"};
inline constexpr std::array<std::string_view, 45> kLogObjects = {
    "exectl", "exectl strategy", "exectl temporary strategy", "exectl path", "exectl package",
    "exectl path permissive", "exectl pkg permissive", "exectl exclude", "exectl exclude path", "exectl wlist",
    "boxctl", "devctl", "devctl pvid", "devctl netcard", "devctl dev type",
    "devctl usb group perms", "accessctl", "accessctl caller", "accessctl callee", "admctl",
    "admctl path", "admctl policy", "filectl", "filectl pkg", "filectl path",
    "filectl exception", "kidctl", "kidctl subject", "kidctl resource", "kidctl policy",
    "kidctl device black list", "kmodctl", "kmodctl exception", "netctl", "netctl path",
    "netctl pkg", "pblkctl", "static_measure", "static_measure check point", "static_measure kernel module",
    "taskctl", "taskctl exception", "zorv policy", "zorv dynamic variable", "zorv section policy"};
inline constexpr std::array<std::string_view, 3> kMeasureCheckpoints = {"exec", "read", "write"};
// clang-format on

// The row of `name` in `table`; nullptr when it has none.
template <std::size_t N>
constexpr const ExportRow* row_of(const std::array<ExportRow, N>& table, std::string_view name) {
  for (const auto& row : table)
    if (row.name == name) return &row;
  return nullptr;
}

}  // namespace pexar::exporttables
