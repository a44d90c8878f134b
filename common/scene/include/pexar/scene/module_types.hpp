// The module types of a scene, numbered as the platform and the C interface count
// them, with the key each module has in a scene file.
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

// The module's key in a scene file (scripts and temporary_files are nested in exectl).
inline constexpr std::array<std::string_view, kModuleTypeCount> kModuleTypeNames = {
    "exectl", "netctl", "filectl", "kmodctl", "admctl", "taskctl", "devctl", "scripts",
    "temporary_files", "static_measurement", "pblkctl", "boxctl", "accessctl", "kidctl"};

inline constexpr std::string_view module_type_key(ModuleType type) {
  return kModuleTypeNames[static_cast<std::size_t>(type)];
}

// The module type whose key is `key` (exact, case-sensitive), or nothing.
inline constexpr std::optional<ModuleType> module_type_of_key(std::string_view key) {
  for (std::size_t i = 0; i < kModuleTypeNames.size(); ++i)
    if (kModuleTypeNames[i] == key) return static_cast<ModuleType>(i);
  return std::nullopt;
}

}  // namespace pexar::scene
