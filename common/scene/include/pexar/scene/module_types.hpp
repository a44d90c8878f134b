// The module types of a scene, numbered as the platform and the C interface count
// them: one table with each type's key in a scene file, its dotted path there,
// the number of its permission query, whether the sm state closes it to changes,
// and which of a caller's scene files holds it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace pexar::scene {

enum class ModuleType : std::uint8_t {
  Exectl = 0, Netctl = 1, Filectl = 2, Kmodctl = 3, Admctl = 4, Taskctl = 5, Devctl = 6,
  Scripts = 7, TemporaryFiles = 8, StaticMeasurement = 9, Pblkctl = 10, Boxctl = 11,
  Accessctl = 12, Kidctl = 13,
};
inline constexpr std::size_t kModuleTypeCount = 14;

// Which scene file holds a module type: the global scene, the caller's "zive"
// scene (policy_zive_path of its entry, else the default zive scene), or the
// caller's main scene (policy_path, else the default scene).
enum class SceneChoice : std::uint8_t { Global, Zive, Main };

struct ModuleTypeInfo {
  ModuleType type;
  std::string_view key;        // the module's key in a scene file
  std::string_view json_path;  // dotted key path from the scene's modules
  std::optional<std::uint32_t> permission;  // module number of the permission query
  bool sm_restricted;          // closed to changes while the sm state is on
  SceneChoice scene;
};

// clang-format off
inline constexpr std::array<ModuleTypeInfo, kModuleTypeCount> kModuleTypes = {{
    {ModuleType::Exectl,            "exectl",             "exectl",                 1,            false, SceneChoice::Main},
    {ModuleType::Netctl,            "netctl",             "netctl",                 7,            false, SceneChoice::Main},
    {ModuleType::Filectl,           "filectl",            "filectl",                4,            true,  SceneChoice::Main},
    {ModuleType::Kmodctl,           "kmodctl",            "kmodctl",                5,            true,  SceneChoice::Main},
    {ModuleType::Admctl,            "admctl",             "admctl",                 std::nullopt, false, SceneChoice::Global},
    {ModuleType::Taskctl,           "taskctl",            "taskctl",                6,            true,  SceneChoice::Main},
    {ModuleType::Devctl,            "devctl",             "devctl",                 3,            true,  SceneChoice::Main},
    {ModuleType::Scripts,           "scripts",            "exectl.scripts",         std::nullopt, false, SceneChoice::Main},
    {ModuleType::TemporaryFiles,    "temporary_files",    "exectl.temporary_files", std::nullopt, false, SceneChoice::Main},
    {ModuleType::StaticMeasurement, "static_measurement", "static_measurement",     std::nullopt, false, SceneChoice::Main},
    {ModuleType::Pblkctl,           "pblkctl",            "pblkctl",                std::nullopt, false, SceneChoice::Zive},
    {ModuleType::Boxctl,            "boxctl",             "boxctl",                 std::nullopt, false, SceneChoice::Main},
    {ModuleType::Accessctl,         "accessctl",          "accessctl",              std::nullopt, false, SceneChoice::Main},
    {ModuleType::Kidctl,            "kidctl",             "kidctl",                 std::nullopt, true,  SceneChoice::Main},
}};
// clang-format on

inline constexpr const ModuleTypeInfo& module_type_info(ModuleType type) {
  return kModuleTypes[static_cast<std::size_t>(type)];
}

// The module's key in a scene file (scripts and temporary_files are nested in exectl).
inline constexpr std::string_view module_type_key(ModuleType type) { return module_type_info(type).key; }

// The module type whose key is `key` (exact, case-sensitive), or nothing.
inline constexpr std::optional<ModuleType> module_type_of_key(std::string_view key) {
  for (const auto& info : kModuleTypes)
    if (info.key == key) return info.type;
  return std::nullopt;
}

}  // namespace pexar::scene
