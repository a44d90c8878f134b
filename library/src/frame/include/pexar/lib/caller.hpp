// Which scene file the host program may work on, and whether it may change
// protected state.
//
// A program listed in the caller policy file works on the scene file of its first
// entry; any other program works on the default scene files and, to change a
// module, needs the daemon's permission answer 1. Changing policy also needs the
// authorisation test, which depends on the three-administrator mode (the admctl
// module of the global scene). While the sm state is on, five module types cannot
// be changed through the default scene or the entry named "wyb_defender".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <pexar/error/error.hpp>
#include <pexar/scene/paths.hpp>

#include "pexar/lib/services.hpp"
#include "pexar/lib/tables.hpp"

namespace pexar::lib {

using scene::kDefaultSceneFile;
using scene::kDefaultZiveSceneFile;
using scene::kGlobalSceneFile;
inline constexpr std::string_view kCallerPolicyFile = scene::kCallerPolicyPath;
inline constexpr std::string_view kDefaultEntryName = "wyb_defender";
inline constexpr std::string_view kSmEntryName = "sm_enhancement";
// The user that the three-administrator mode authorises by its id alone.
inline constexpr uid_t kThreeAdminUid = 600;

// The module number of the permission query, for the module types that have one.
std::optional<std::uint32_t> permission_module_number(ModuleType type);
// Module types that the sm state closes to changes.
bool is_sm_restricted(ModuleType type);

// Whether the host process may change protected state.
Result<bool> is_authorized_caller(Services& s);

// The scene file the host may work on for that module type; `for_change` adds the
// authorisation test, the permission query and the sm rule.
Result<std::string> scene_file_for_caller(Services& s, ModuleType type, bool for_change);

}  // namespace pexar::lib
