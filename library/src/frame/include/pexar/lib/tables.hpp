// The fixed name tables of the library: the objects and operations named in audit
// records, the module types of a scene with their keys and key paths, and the
// check points of static measurement.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <pexar/scene/module_types.hpp>

namespace pexar::lib {

enum class LogOperation : std::uint8_t { Add, Remove, Get, Update, Auth, Save, Compile, Send };
inline constexpr std::size_t kLogOperationCount = 8;

enum class LogObject : std::uint8_t {
  Exectl, ExectlStrategy, ExectlTemporaryStrategy, ExectlPath, ExectlPackage, ExectlPathPermissive,
  ExectlPkgPermissive, ExectlExclude, ExectlExcludePath, ExectlWlist, Boxctl, Devctl, DevctlPvid,
  DevctlNetcard, DevctlDevType, DevctlUsbGroupPerms, Accessctl, AccessctlCaller, AccessctlCallee,
  Admctl, AdmctlPath, AdmctlPolicy, Filectl, FilectlPkg, FilectlPath, FilectlException, Kidctl,
  KidctlSubject, KidctlResource, KidctlPolicy, KidctlDeviceBlackList, Kmodctl, KmodctlException,
  Netctl, NetctlPath, NetctlPkg, Pblkctl, StaticMeasure, StaticMeasureCheckPoint,
  StaticMeasureKernelModule, Taskctl, TaskctlException, ZorvPolicy, ZorvDynamicVariable,
  ZorvSectionPolicy,
};
inline constexpr std::size_t kLogObjectCount = 45;

// The module kinds of a scene; the number is the one the C interface takes.
using scene::kModuleTypeCount;
using scene::ModuleType;

enum class MeasureCheckpoint : std::uint8_t { Exec = 0, Read = 1, Write = 2 };
inline constexpr std::size_t kMeasureCheckpointCount = 3;

inline constexpr std::array<std::string_view, kLogOperationCount> kLogOperationNames = {
    "Add", "Remove", "Get", "Update", "Auth", "Save", "Compile", "Send"};

inline constexpr std::array<std::string_view, kLogObjectCount> kLogObjectNames = {
    "exectl", "exectl strategy", "exectl temporary strategy", "exectl path", "exectl package",
    "exectl path permissive", "exectl pkg permissive", "exectl exclude", "exectl exclude path",
    "exectl wlist", "boxctl", "devctl", "devctl pvid", "devctl netcard", "devctl dev type",
    "devctl usb group perms", "accessctl", "accessctl caller", "accessctl callee", "admctl",
    "admctl path", "admctl policy", "filectl", "filectl pkg", "filectl path", "filectl exception",
    "kidctl", "kidctl subject", "kidctl resource", "kidctl policy", "kidctl device black list",
    "kmodctl", "kmodctl exception", "netctl", "netctl path", "netctl pkg", "pblkctl",
    "static_measure", "static_measure check point", "static_measure kernel module", "taskctl",
    "taskctl exception", "zorv policy", "zorv dynamic variable", "zorv section policy"};

inline constexpr std::array<std::string_view, kMeasureCheckpointCount> kMeasureCheckpointNames = {
    "exec", "read", "write"};

// Each returns a new copy of the fixed text.
inline std::string log_operation_name(LogOperation op) {
  return std::string(kLogOperationNames[static_cast<std::size_t>(op)]);
}
inline std::string log_object_name(LogObject obj) {
  return std::string(kLogObjectNames[static_cast<std::size_t>(obj)]);
}
inline std::string module_type_name(ModuleType type) {
  return std::string(scene::module_type_key(type));
}
inline std::string measure_checkpoint_name(MeasureCheckpoint cp) {
  return std::string(kMeasureCheckpointNames[static_cast<std::size_t>(cp)]);
}
inline std::string_view module_json_path(ModuleType type) { return scene::module_type_info(type).json_path; }

// A C module-type argument (compared as unsigned, so a negative one is out of
// range) as a ModuleType.
inline std::optional<ModuleType> module_type_from_c(int value) {
  if (static_cast<unsigned>(value) >= kModuleTypeCount) return std::nullopt;
  return static_cast<ModuleType>(value);
}

}  // namespace pexar::lib
